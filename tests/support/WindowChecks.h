// What the GUI suites check of a window they draw: every label and button shows its whole text, and the
// picture saved for a person to look at is not blank. Screenshots go to the build's folder, never the sources.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QSet>
#include <QString>
#include <QWidget>
#include <gtest/gtest.h>

namespace tarnel::test {

// The build's screenshots folder (made when missing); screenshots never go into the sources.
inline QString ShotDir()
{
    QDir().mkpath(QStringLiteral(TARNEL_SCREENSHOT_DIR));
    return QStringLiteral(TARNEL_SCREENSHOT_DIR);
}

// Distinct colours in an image: a blank or one-colour picture has very few.
inline int Colours(const QImage& image)
{
    QSet<QRgb> seen;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            seen.insert(image.pixel(x, y));
    return int(seen.size());
}

// Every visible label and button shows its whole text.
inline void ExpectWholeTexts(QWidget& window, const char* page)
{
    for (auto* label : window.findChildren<QLabel*>())
        if (label->isVisibleTo(&window) && !label->wordWrap() && label->textFormat() != Qt::RichText
            && !label->text().contains('<')) {
            EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()) - 1)
                << page << ": " << label->text().toStdString();
        }
    for (auto* button : window.findChildren<QAbstractButton*>())
        if (button->isVisibleTo(&window) && !button->text().isEmpty()) {
            QString text = button->text();
            text.remove('&');
            EXPECT_GE(button->width(), button->fontMetrics().horizontalAdvance(text))
                << page << ": " << text.toStdString();
        }
}

// The window (or dialog) as it renders offscreen, saved as a PNG in the build folder; clipped texts and a
// blank picture fail the test.
inline void SaveShot(QWidget& window, const QString& name, const char* page)
{
    QApplication::processEvents();
    ExpectWholeTexts(window, page);
    const QImage shot = window.grab().toImage();
    ASSERT_TRUE(shot.save(ShotDir() + '/' + name)) << name.toStdString();
    EXPECT_GT(Colours(shot), 8) << name.toStdString();
}

} // namespace tarnel::test
