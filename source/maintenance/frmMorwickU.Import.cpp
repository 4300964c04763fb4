// The page that imports the users of an old security database into the local server. The import itself,
// with its roll-back, is the library's; the page collects what it needs and reports how it ended.
#include "frmMorwickU.h"

#include "Morwick.Controls.h"

#include "Tarnel.Database.SecurityImport.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.HourGlass.h"
#include "Tarnel.Registry.h"
#include "Tarnel.UI.ErrorRouter.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <limits>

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
    settings.Log = [this](const QString& line) { LogLine(line); };
    settings.Target = [this](const QString& securityDatabase) {
        m_pages[wtabLog].Subtitle = ImportLogSubtitle(securityDatabase);
        lblSubtitle->setText(m_pages[wtabLog].Subtitle);
    };
    settings.Idle = [] { QApplication::processEvents(); };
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
