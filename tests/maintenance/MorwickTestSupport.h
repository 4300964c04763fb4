// What the maintenance suite shares: the window's boxes and file choosers answered by the test, and a
// window whose session opens local databases without the login dialog.
#pragma once

#include "Tarnel.Database.Session.h"
#include "UiTestSupport.h"
#include "frmMorwickU.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QSet>
#include <QStringList>
#include <deque>
#include <functional>
#include <memory>

namespace tarnel::test {

// Answers the window's questions and file choosers from queues and records every text it shows.
class MorwickDialogRecorder {
public:
    MorwickDialogRecorder()
    {
        InstallUIHooks();
        SetDatabaseErrorHook(
            [this](QWidget*, const std::exception& e) { databaseErrors << QString::fromUtf8(e.what()); });
        m_saved = MorwickDialogs();
        MorwickDialogs().Ask = [this](QWidget*, const QString& text, bool) {
            questions << text;
            if (answers.empty()) {
                ADD_FAILURE() << "unexpected question: " << text.toStdString();
                return false;
            }
            const bool yes = answers.front();
            answers.pop_front();
            return yes;
        };
        MorwickDialogs().Message = [this](QWidget*, const QString& text) { messages << text; };
        MorwickDialogs().ChooseFiles = [this](QWidget*, TMorwickFileDialog kind, const QString&) {
            kinds.push_back(kind);
            if (files.empty()) {
                ADD_FAILURE() << "unexpected file chooser";
                return QStringList();
            }
            const QStringList chosen = files.front();
            files.pop_front();
            return chosen;
        };
        // OK/Cancel boxes, answered from confirmAnswers; error boxes.
        MorwickDialogs().Confirm = [this](QWidget*, const QString& text) {
            confirmations << text;
            if (confirmAnswers.empty()) {
                ADD_FAILURE() << "unexpected OK/Cancel box: " << text.toStdString();
                return false;
            }
            const bool ok = confirmAnswers.front();
            confirmAnswers.pop_front();
            return ok;
        };
        MorwickDialogs().Error = [this](QWidget*, const QString& text) { errorBoxes << text; };
        MorwickDialogs().Exec = [this](QDialog* dialog) {
            dialogTitles << dialog->windowTitle();
            if (dialogAnswers.empty()) {
                ADD_FAILURE() << "unexpected dialog: " << dialog->windowTitle().toStdString();
                return int(QDialog::Rejected);
            }
            const auto answer = std::move(dialogAnswers.front());
            dialogAnswers.pop_front();
            return answer(dialog);
        };
    }
    ~MorwickDialogRecorder()
    {
        MorwickDialogs() = m_saved;
        SetDatabaseErrorHook(nullptr);
    }
    MorwickDialogRecorder(const MorwickDialogRecorder&) = delete;
    MorwickDialogRecorder& operator=(const MorwickDialogRecorder&) = delete;

    QStringList questions;
    QStringList messages;
    QStringList databaseErrors;
    std::deque<bool> answers;
    std::deque<QStringList> files;
    std::vector<TMorwickFileDialog> kinds;
    QStringList confirmations;
    std::deque<bool> confirmAnswers; // true: OK
    QStringList errorBoxes;
    // The window's own dialogs, answered in turn: each fills the dialog in and gives its result code.
    QStringList dialogTitles;
    std::deque<std::function<int(QDialog*)>> dialogAnswers;

private:
    TMorwickDialogs m_saved;
};

// A window whose session opens database files through the embedded engine without asking.
inline std::unique_ptr<TfrmMorwick> LocalWindow(const QString& database)
{
    auto window = std::make_unique<TfrmMorwick>();
    TTarnelDB& db = window->TarnelDB1();
    db.Servername.clear();
    db.Databasename = database;
    db.LoginPrompt = false;
    return window;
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

// Whether a layout of the widget's parent places it (the parts of composite widgets are placed by their owner).
inline bool IsLaidOut(const QWidget* widget)
{
    const QWidget* parent = widget->parentWidget();
    if (!parent || !parent->layout())
        return false;
    const std::function<bool(QLayout*)> holds = [&](QLayout* layout) {
        for (int i = 0; i < layout->count(); ++i) {
            QLayoutItem* item = layout->itemAt(i);
            if (item->widget() == widget || (item->layout() && holds(item->layout())))
                return true;
        }
        return false;
    };
    return holds(parent->layout());
}

// Nothing of the window is cut at its present size: texts are whole, and every widget its layout places has
// the room its layout would give it at least, lies inside its parent and overlaps none of its siblings.
inline void ExpectNothingClipped(QWidget& window, const char* page)
{
    ExpectWholeTexts(window, page);
    const auto name = [](const QWidget* w) {
        return (w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName())
            .toStdString();
    };
    for (QWidget* widget : window.findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(&window) || !IsLaidOut(widget))
            continue;
        const QSize least = QWidgetItem(widget).minimumSize();
        EXPECT_GE(widget->width(), least.width()) << page << ": " << name(widget) << " is too narrow";
        const int height = widget->hasHeightForWidth() ? widget->heightForWidth(widget->width()) : least.height();
        EXPECT_GE(widget->height(), qMin(height, widget->maximumHeight()))
            << page << ": " << name(widget) << " is too low";
        const QWidget* parent = widget->parentWidget();
        EXPECT_TRUE(parent->rect().contains(widget->geometry()))
            << page << ": " << name(widget) << " reaches out of " << name(parent);
        for (const QWidget* sibling : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (sibling != widget && sibling->isVisibleTo(&window) && IsLaidOut(sibling)
                && widget->geometry().intersects(sibling->geometry()))
                ADD_FAILURE() << page << ": " << name(widget) << " overlaps " << name(sibling);
        }
    }
}

// The window (or dialog) as it renders offscreen, saved as a PNG in the build folder, at its present size and,
// when it can be made smaller, at its minimum size too ("-min" before the extension); anything cut and a blank
// picture fail the test.
inline void SaveShot(QWidget& window, const QString& name, const char* page)
{
    const auto shoot = [&](const QString& file, const std::string& what) {
        for (int pass = 0; pass < 3; ++pass) // a wrapped text takes its height on a later layout pass
            QApplication::processEvents();
        ExpectNothingClipped(window, what.c_str());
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

} // namespace tarnel::test
