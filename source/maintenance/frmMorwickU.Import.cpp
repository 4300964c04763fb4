// The page that imports the users of an old security database into the local server. The import itself,
// with its roll-back, is the library's; the page collects what it needs and reports how it ended.
#include "frmMorwickU.h"

#include "Morwick.Controls.h"

#include "Tarnel.Database.SecurityImport.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.HourGlass.h"
#include "Tarnel.Registry.h"
#include "Tarnel.StopSignals.h"
#include "Tarnel.UI.BusyCall.h"
#include "Tarnel.UI.ErrorRouter.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

namespace tarnel {

namespace {

const QColor kInvalidInputColour(255, 225, 225);

// The edit's background: the window colour while its input holds, light red while it does not.
void PaintInput(QLineEdit* edit, bool valid)
{
    QPalette palette = edit->palette();
    palette.setColor(QPalette::Base, valid ? QApplication::palette(edit).color(QPalette::Base) : kInvalidInputColour);
    edit->setPalette(palette);
}

bool OldDatabaseExists(const QString& path)
{
    return !path.isEmpty() && QFileInfo(path).isFile();
}

bool DirectoryExists(const QString& path)
{
    return !path.isEmpty() && QFileInfo(path).isDir();
}

} // namespace

platform::TServiceControlSettings StoredFirebirdService()
{
    const QString name = RegReadString(QStringLiteral("Firebird Service"), QStringLiteral("Name"),
                                       QString::fromLatin1(platform::kFirebirdServiceUnit));
    return platform::TServiceControlSettings::forThisMachine(name);
}

QWidget* TfrmMorwick::CreateImportUsersPage()
{
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("wtabImportUsers"));

    edtUsername = NamedEdit(page, "edtUsername", QStringLiteral("SYSDBA"));
    edtUsername->setEnabled(false);
    edtPassword = NamedEdit(page, "edtPassword", QString());
    edtPassword->setEchoMode(QLineEdit::Password);
    edtServer = NamedEdit(page, "edtServer", QStringLiteral("localhost"));
    edtServer->setEnabled(false);
    edtPort = new QSpinBox(page);
    edtPort->setObjectName(QStringLiteral("edtPort"));
    edtPort->setRange(0, std::numeric_limits<int>::max());
    edtPort->setValue(3050);
    // The server's configuration folder here, where firebird.conf lives.
    edtFB2Dir = NamedEdit(page, "edtFB2Dir", QFileInfo(DefaultFirebirdConf()).absolutePath());
    btnFB2DirBrowse = BrowseButton(page, "btnFB2DirBrowse");
    edtFB1SecurityDB = NamedEdit(page, "edtFB1SecurityDB", QString());
    btnFB1SecurityDBBrowse = BrowseButton(page, "btnFB1SecurityDBBrowse");

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Username:"), edtUsername);
    form->addRow(QStringLiteral("Password:"), edtPassword);
    form->addRow(QStringLiteral("Server:"), edtServer);
    form->addRow(QStringLiteral("Port:"), edtPort);
    form->addRow(QStringLiteral("Firebird 2.x directory"), EditWithBrowse(page, edtFB2Dir, btnFB2DirBrowse));
    form->addRow(QStringLiteral("Firebird 1.x security database:"),
                 EditWithBrowse(page, edtFB1SecurityDB, btnFB1SecurityDBBrowse));
    auto* layout = new QVBoxLayout(page);
    layout->addLayout(form);
    layout->addStretch();

    // The buttons do not exist yet: the edits are painted now, the buttons follow once the page is shown.
    edtUsernameChange();
    for (QLineEdit* edit : {edtUsername, edtPassword, edtFB2Dir, edtFB1SecurityDB})
        connect(edit, &QLineEdit::textChanged, this, [this] {
            edtUsernameChange();
            UpdateButtons();
        });
    connect(btnFB2DirBrowse, &QPushButton::clicked, this,
            [this] { RouteErrors(this, [&] { BrowseInto(this, TMorwickFileDialog::FirebirdDirectory, edtFB2Dir); }); });
    connect(btnFB1SecurityDBBrowse, &QPushButton::clicked, this, [this] {
        RouteErrors(this, [&] { BrowseInto(this, TMorwickFileDialog::OldSecurityDatabase, edtFB1SecurityDB); });
    });
    return page;
}

void TfrmMorwick::edtUsernameChange()
{
    PaintInput(edtPassword, !edtPassword->text().isEmpty());
    PaintInput(edtFB1SecurityDB, OldDatabaseExists(edtFB1SecurityDB->text()));
    PaintInput(edtFB2Dir, DirectoryExists(edtFB2Dir->text()));
}

bool TfrmMorwick::ImportInputsValid() const
{
    return !edtPassword->text().isEmpty() && OldDatabaseExists(edtFB1SecurityDB->text())
           && DirectoryExists(edtFB2Dir->text());
}

QString TfrmMorwick::ImportLogSubtitle(const QString& securityDatabase) const
{
    // Until the server has named its security database, its folder stands for it.
    const QString target =
        securityDatabase.isEmpty() ? QDir::cleanPath(edtFB2Dir->text()) + QLatin1Char('/') : securityDatabase;
    return QStringLiteral("%1 ---> %2").arg(edtFB1SecurityDB->text(), target);
}

void TfrmMorwick::ImportFB1Users()
{
    // Refused before any service is touched.
    if (!m_serviceSettingError.isEmpty())
        throw ETarnelError(m_serviceSettingError);
    TSecurityImportSettings settings = ImportDefaults;
    settings.Password = edtPassword->text();
    settings.Server = edtServer->text();
    settings.Port = edtPort->value();
    settings.OldSecurityDatabase = edtFB1SecurityDB->text();
    settings.FirebirdDirectory = edtFB2Dir->text();

    // The import runs on a thread of its own and reaches the window only through what it posts here; once
    // the window has given up on it, it posts nothing more (the window may be gone by then).
    struct Shared {
        std::mutex lock;
        std::condition_variable answered;
        bool givenUp = false;
        std::optional<bool> answer;
    };
    const auto shared = std::make_shared<Shared>();
    const auto post = [this, shared](std::function<void()> onWindowThread) {
        const std::lock_guard guard(shared->lock);
        if (!shared->givenUp)
            QMetaObject::invokeMethod(this, std::move(onWindowThread), Qt::QueuedConnection);
    };
    settings.Log = [this, post](const QString& line) {
        post([this, text = LogLineText(QDateTime::currentDateTime(), line)] { memOutput->appendPlainText(text); });
    };
    settings.Target = [this, post](const QString& securityDatabase) {
        post([this, securityDatabase] {
            m_pages[wtabLog].Subtitle = ImportLogSubtitle(securityDatabase);
            lblSubtitle->setText(m_pages[wtabLog].Subtitle);
        });
    };
    // Asked on the window's thread; the import waits for the answer.
    settings.Confirm = [this, post, shared] {
        post([this, shared] {
            bool ok = false;
            if (!shared->givenUp)
                ok = MorwickDialogs().Confirm(this, QString::fromLatin1(kSecurityImportSuccessText));
            const std::lock_guard guard(shared->lock);
            shared->answer = ok;
            shared->answered.notify_all();
        });
        std::unique_lock guard(shared->lock);
        shared->answered.wait(guard, [&] { return shared->answer.has_value() || shared->givenUp; });
        return shared->answer.value_or(false);
    };

    const auto run = std::make_shared<TSecurityImport>(settings);
    const auto result = std::make_shared<std::optional<QString>>();
    // A Cancel stops the import at its next step, and its roll-back is waited for; an import that does not
    // take up the Cancel within a moment waits on a server that holds it up, and is given up on.
    constexpr auto kTakeUpCancel = std::chrono::milliseconds(1500);
    QElapsedTimer sinceCancel;
    bool givingUp = false;
    std::optional<QString> error;
    {
        THourGlassGuard hourGlass;
        try {
            RunOffWindowThread([run, result] { *result = run->Run(); },
                               [&] {
                                   if (m_cancelRequested && !sinceCancel.isValid()) {
                                       run->Cancel();
                                       sinceCancel.start();
                                   }
                                   givingUp = givingUp
                                              || (sinceCancel.isValid() && !run->RollingBack()
                                                  && sinceCancel.elapsed() > kTakeUpCancel.count());
                                   return givingUp;
                               },
                               std::chrono::milliseconds(500));
            QCoreApplication::sendPostedEvents(this, QEvent::MetaCall); // its last lines
            error = *result;
        } catch (const EAbort&) {
            {
                const std::lock_guard guard(shared->lock);
                shared->givenUp = true;
                shared->answered.notify_all();
            }
            QCoreApplication::sendPostedEvents(this, QEvent::MetaCall); // its lines so far
            // Cancelled, or the program is told to stop: either way nothing waits on the server any longer,
            // and the files are put back here and now.
            const int signal = StopSignal();
            const QString reason = signal != 0
                                       ? QStringLiteral("The import was stopped by %1.").arg(StopSignalName(signal))
                                       : QStringLiteral("The changes have been cancelled.");
            run->GiveUp(reason, [this, signal](const QString& line) {
                LogLine(line);
                if (signal != 0)
                    std::fprintf(stderr, "%s\n", qPrintable(line));
            });
            if (signal == 0)
                error = reason;
        }
    }
    if (error)
        MorwickDialogs().Error(this, *error);
    FinishOperation();
}

} // namespace tarnel
