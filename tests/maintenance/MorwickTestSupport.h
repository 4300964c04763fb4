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
    db.Login.Server.clear();
    db.Login.Database = database;
    db.LoginPrompt = false;
    return window;
}

} // namespace tarnel::test
