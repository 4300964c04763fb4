// The page that imports the users of an old security database into the local server. The import itself,
// with its roll-back, is the library's; the page collects what it needs and reports how it ended.
#include "frmMorwickU.h"

#include "Tarnel.Database.SecurityImport.h"
#include "Tarnel.HourGlass.h"
#include "Tarnel.UI.ErrorRouter.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <limits>

namespace tarnel {

namespace {

const QColor kInvalidInputColour(255, 225, 225);

QLineEdit* ImportEdit(QWidget* parent, const char* name, const QString& text)
{
    auto* edit = new QLineEdit(text, parent);
    edit->setObjectName(QString::fromLatin1(name));
    return edit;
}

QWidget* ImportEditWithBrowse(QWidget* parent, QLineEdit* edit, QPushButton* browse)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(edit, 1);
    layout->addWidget(browse);
    return row;
}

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

// The one name a chooser gave, or nothing when it was cancelled.
QString ChooseOne(QWidget* parent, TMorwickFileDialog kind, const QString& start)
{
    QStringList chosen = MorwickDialogs().ChooseFiles(parent, kind, start);
    chosen.removeAll(QString());
    return chosen.isEmpty() ? QString() : chosen.first();
}

} // namespace

QWidget* TfrmMorwick::CreateImportUsersPage()
{
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("wtabImportUsers"));

    edtUsername = ImportEdit(page, "edtUsername", QStringLiteral("SYSDBA"));
    edtUsername->setEnabled(false);
    edtPassword = ImportEdit(page, "edtPassword", QString());
    edtPassword->setEchoMode(QLineEdit::Password);
    edtServer = ImportEdit(page, "edtServer", QStringLiteral("localhost"));
    edtServer->setEnabled(false);
    edtPort = new QSpinBox(page);
    edtPort->setObjectName(QStringLiteral("edtPort"));
    edtPort->setRange(0, std::numeric_limits<int>::max());
    edtPort->setValue(3050);
    // The server's configuration folder here, where firebird.conf lives.
    edtFB2Dir = ImportEdit(page, "edtFB2Dir", QFileInfo(DefaultFirebirdConf()).absolutePath());
    btnFB2DirBrowse = new QPushButton(QStringLiteral("..."), page);
    btnFB2DirBrowse->setObjectName(QStringLiteral("btnFB2DirBrowse"));
    btnFB2DirBrowse->setFixedWidth(32);
    edtFB1SecurityDB = ImportEdit(page, "edtFB1SecurityDB", QString());
    btnFB1SecurityDBBrowse = new QPushButton(QStringLiteral("..."), page);
    btnFB1SecurityDBBrowse->setObjectName(QStringLiteral("btnFB1SecurityDBBrowse"));
    btnFB1SecurityDBBrowse->setFixedWidth(32);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Username:"), edtUsername);
    form->addRow(QStringLiteral("Password:"), edtPassword);
    form->addRow(QStringLiteral("Server:"), edtServer);
    form->addRow(QStringLiteral("Port:"), edtPort);
    form->addRow(QStringLiteral("Firebird 2.x directory"), ImportEditWithBrowse(page, edtFB2Dir, btnFB2DirBrowse));
    form->addRow(QStringLiteral("Firebird 1.x security database:"),
                 ImportEditWithBrowse(page, edtFB1SecurityDB, btnFB1SecurityDBBrowse));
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
    connect(btnFB2DirBrowse, &QPushButton::clicked, this, [this] {
        RouteErrors(this, [&] {
            const QString dir = ChooseOne(this, TMorwickFileDialog::FirebirdDirectory, edtFB2Dir->text());
            if (!dir.isEmpty())
                edtFB2Dir->setText(dir);
        });
    });
    connect(btnFB1SecurityDBBrowse, &QPushButton::clicked, this, [this] {
        RouteErrors(this, [&] {
            const QString file = ChooseOne(this, TMorwickFileDialog::OldSecurityDatabase, edtFB1SecurityDB->text());
            if (!file.isEmpty())
                edtFB1SecurityDB->setText(file);
        });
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

QString TfrmMorwick::ImportLogSubtitle() const
{
    const QString replaced =
        ImportDefaults.SecurityDatabase.isEmpty() ? DefaultSecurityDatabase() : ImportDefaults.SecurityDatabase;
    return QStringLiteral("%1 ---> %2").arg(edtFB1SecurityDB->text(), replaced);
}

void TfrmMorwick::ImportFB1Users()
{
    TSecurityImportSettings settings = ImportDefaults;
    settings.Password = edtPassword->text();
    settings.Server = edtServer->text();
    settings.Port = edtPort->value();
    settings.OldSecurityDatabase = edtFB1SecurityDB->text();
    settings.FirebirdConf = QDir(edtFB2Dir->text()).filePath(QStringLiteral("firebird.conf"));
    settings.Log = [this](const QString& line) { LogLine(line); };
    settings.Confirm = [this] {
        return MorwickDialogs().Confirm(this, QString::fromLatin1(kSecurityImportSuccessText));
    };
    std::optional<QString> error;
    {
        THourGlassGuard hourGlass;
        // Reports its failure itself (log lines, the roll-back) and raises nothing.
        error = ImportOldSecurityUsers(settings);
    }
    if (error)
        MorwickDialogs().Error(this, *error);
    FinishOperation();
}

} // namespace tarnel
