// What the GUI suites check of a window they draw: every label and button shows its whole text, every field
// has the room it needs, nothing overlaps or is cut off, at the window's minimum size as at its default one, and
// the picture saved for a person to look at is not blank. Screenshots go to the build's folder, never the sources.
#pragma once

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QImage>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollArea>
#include <QSet>
#include <QSlider>
#include <QString>
#include <QTabBar>
#include <QTextEdit>
#include <QWidget>
#include <functional>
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

// No two visible controls of a window (or of the page it shows) answer one Alt+key: Qt would only move the focus
// between them, so the key neither presses the button nor reaches the field a person meant. Counted are buttons,
// labels that lead to a field, group box titles and tab captions.
inline void ExpectDistinctMnemonics(QWidget& window, const std::string& where)
{
    QMap<QKeySequence, QStringList> owners;
    const auto add = [&](const QWidget* w, const QString& text) {
        const QKeySequence key = QKeySequence::mnemonic(text);
        if (!key.isEmpty())
            owners[key] << QStringLiteral("%1 %2 \"%3\"").arg(QLatin1String(w->metaObject()->className()),
                                                                w->objectName(), text);
    };
    for (QWidget* w : window.findChildren<QWidget*>()) {
        if (!w->isVisibleTo(&window))
            continue;
        if (const auto* button = qobject_cast<QAbstractButton*>(w))
            add(w, button->text());
        else if (const auto* label = qobject_cast<QLabel*>(w); label && label->buddy())
            add(w, label->text());
        else if (const auto* box = qobject_cast<QGroupBox*>(w))
            add(w, box->title());
        else if (const auto* tabs = qobject_cast<QTabBar*>(w))
            for (int i = 0; i < tabs->count(); ++i)
                if (tabs->isTabVisible(i))
                    add(w, tabs->tabText(i));
    }
    for (auto it = owners.cbegin(); it != owners.cend(); ++it) {
        EXPECT_EQ(it->size(), 1) << where << ": " << it.key().toString().toStdString() << " is shared by "
                                 << it->join(QStringLiteral(", ")).toStdString();
    }
}

namespace detail {

// The widgets a person reads or uses; the parts of one (a combo box's edit, a view's scroll bars) are not counted
// apart from it.
inline bool IsControl(const QWidget* w)
{
    // A picture alone is ground that texts may be drawn on, not a control.
    if (const auto* label = qobject_cast<const QLabel*>(w))
        return !label->text().isEmpty();
    return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QLineEdit*>(w)
           || qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractSpinBox*>(w)
           || qobject_cast<const QAbstractItemView*>(w) || qobject_cast<const QTextEdit*>(w)
           || qobject_cast<const QPlainTextEdit*>(w) || qobject_cast<const QProgressBar*>(w)
           || qobject_cast<const QSlider*>(w) || qobject_cast<const QTabBar*>(w);
}

inline bool InsideControl(const QWidget* w, const QWidget* window)
{
    for (const QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget())
        if (IsControl(p))
            return true;
    return false;
}

// The part of the window a widget may use: its ancestors' rectangles up to the window, or up to the viewport of a
// scroll area, which brings what it holds into view.
inline QRect RoomOf(const QWidget* w, const QWidget* window, bool* scrolled)
{
    QRect room = window->rect();
    *scrolled = false;
    for (const QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget()) {
        if (qobject_cast<const QAbstractScrollArea*>(p->parentWidget())
            && static_cast<const QAbstractScrollArea*>(p->parentWidget())->viewport() == p) {
            *scrolled = true;
            return QRect(p->mapTo(window, QPoint(0, 0)), p->size()) & room;
        }
        room &= QRect(p->mapTo(window, QPoint(0, 0)), p->size());
    }
    return room;
}

inline std::string Describe(const QWidget* w)
{
    QString text;
    if (const auto* label = qobject_cast<const QLabel*>(w))
        text = label->text();
    else if (const auto* button = qobject_cast<const QAbstractButton*>(w))
        text = button->text();
    return (w->metaObject()->className() + QStringLiteral(" ") + w->objectName() + QStringLiteral(" \"") + text
            + QStringLiteral("\""))
        .toStdString();
}

} // namespace detail

// Every visible control has the room it asks for (a wrapped label its lines, a field its height and width), lies
// inside the window and its parents (or inside a scroll area), and overlaps no other control; no two share a
// mnemonic.
inline void ExpectLaidOut(QWidget& window, const std::string& where)
{
    ExpectDistinctMnemonics(window, where);
    QList<QWidget*> controls;
    for (QWidget* w : window.findChildren<QWidget*>())
        if (w->isVisibleTo(&window) && detail::IsControl(w) && !detail::InsideControl(w, &window))
            controls << w;
    QList<QRect> rects; // what shows of each: inside a scroll area, only the part in its viewport
    for (QWidget* w : controls) {
        const QRect r(w->mapTo(&window, QPoint(0, 0)), w->size());
        const auto* label = qobject_cast<QLabel*>(w);
        if (label && label->wordWrap()) {
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << where << ": " << detail::Describe(w);
        } else if (label) {
            EXPECT_GE(label->height(), label->fontMetrics().height()) << where << ": " << detail::Describe(w);
        } else if (qobject_cast<QTabBar*>(w)) {
            // Tabs that do not fit scroll.
            EXPECT_GE(w->height(), w->minimumSizeHint().height()) << where << ": " << detail::Describe(w);
        } else {
            // What a layout may give it at least: its size hint's minimum unless a size it was fixed to is smaller
            // (a "..." browse button made narrow on purpose).
            const QSize least = QWidgetItem(w).minimumSize();
            EXPECT_TRUE(w->height() >= least.height() && w->width() >= least.width())
                << where << ": " << detail::Describe(w) << " is " << w->width() << "x" << w->height() << ", needs "
                << least.width() << "x" << least.height();
        }
        bool scrolled = false;
        const QRect room = detail::RoomOf(w, &window, &scrolled);
        if (!scrolled) {
            EXPECT_TRUE(room.contains(r)) << where << ": " << detail::Describe(w) << " is cut off";
        }
        rects << (scrolled ? r & room : r);
    }
    for (qsizetype i = 0; i < controls.size(); ++i) {
        for (qsizetype j = i + 1; j < controls.size(); ++j) {
            EXPECT_FALSE(rects[i].intersects(rects[j]))
                << where << ": " << detail::Describe(controls[i]) << " overlaps " << detail::Describe(controls[j]);
        }
    }
}

// The window (or dialog) as it renders offscreen, saved as a PNG in the build folder, at its present size and,
// when it can be made smaller, at its minimum size too ("-min" before the extension); anything cut or
// overlapping and a blank picture fail the test.
inline void SaveShot(QWidget& window, const QString& name, const char* page)
{
    const auto shoot = [&](const QString& file, const std::string& what) {
        for (int pass = 0; pass < 3; ++pass) // a wrapped text takes its height on a later layout pass
            QApplication::processEvents();
        ExpectWholeTexts(window, what.c_str());
        ExpectLaidOut(window, what);
        const QImage shot = window.grab().toImage();
        ASSERT_TRUE(shot.save(ShotDir() + '/' + file)) << file.toStdString();
        EXPECT_GT(Colours(shot), 8) << file.toStdString();
    };
    const QSize size = window.size();
    if (window.minimumSize() != size && window.minimumSize().isValid() && !window.minimumSize().isEmpty()) {
        window.resize(window.minimumSize());
        QString small = name;
        small.insert(small.lastIndexOf('.'), QStringLiteral("-min"));
        shoot(small, std::string(page) + " (minimum size)");
        window.resize(size);
    }
    shoot(name, page);
}

// The window's smallest size: the one it was given, else the one its layout needs.
inline QSize MinimumSizeOf(QWidget& window)
{
    if (window.layout())
        window.layout()->activate();
    return window.minimumSize().isEmpty() ? window.minimumSizeHint() : window.minimumSize();
}

// The size a window opens at: the one it was given, else the one its layout asks for.
inline QSize DefaultSizeOf(QWidget& window)
{
    if (!window.testAttribute(Qt::WA_Resized))
        window.adjustSize();
    return window.size();
}

// Checks the window as it renders now (whole texts, the laid-out check) and saves it as <name>.png.
inline void CheckShot(QWidget& window, const QString& name)
{
    QApplication::processEvents();
    ExpectWholeTexts(window, name.toUtf8().constData());
    ExpectLaidOut(window, name.toStdString());
    const QImage shot = window.grab().toImage();
    ASSERT_TRUE(shot.save(ShotDir() + '/' + name + QStringLiteral(".png"))) << name.toStdString();
    EXPECT_GT(Colours(shot), 8) << name.toStdString();
}

// The window at its minimum size and at defaultSize: for each, showPages shows every page or state in turn,
// calling shoot(part) for each, which checks it and saves <name>-<part>-min.png or -default.png.
inline void CheckAtMinimumAndDefault(QWidget& window, const QSize& defaultSize, const QString& name,
                                     const std::function<void(const std::function<void(const QString&)>&)>& showPages)
{
    window.show();
    const QSize minimum = MinimumSizeOf(window);
    for (const auto& [size, suffix] : {std::pair{minimum, "min"}, std::pair{defaultSize, "default"}}) {
        window.resize(size);
        QApplication::processEvents();
        EXPECT_EQ(window.size(), size.expandedTo(minimum)) << name.toStdString() << " " << suffix;
        showPages([&, suffix = suffix](const QString& part) {
            SCOPED_TRACE(part.toStdString() + " " + suffix);
            CheckShot(window, name + '-' + part + '-' + QLatin1String(suffix));
        });
    }
}

} // namespace tarnel::test
