// The test restore of a finished backup into a database made for it and removed after.
#include "Tarnel.Database.Firebird.BackupRestore.h"

#include "Tarnel.Database.Firebird.BackupRestore.Server.h"
#include "FirebirdClient/FbAttachment.h"
#include "Tarnel.Strings.h"

#include <QFile>
#include <QFileInfo>

#include <optional>

namespace tarnel {

namespace {

void DropDatabase(const QString& server, int port, const QString& user, const QString& password, const QString& path)
{
    platform::FbLoginParams login;
    login.server = server;
    login.port = port;
    login.database = path;
    login.user = user;
    login.password = password;
    platform::FbAttachment db;
    db.attach(login);
    db.dropDatabase();
}

} // namespace

bool TTNLDBBackup::TestRestore(QString& errorMessage)
{
    TTNLDBRestore restore;
    DoStatus(QStringLiteral("Beginning test restore"));

    // The server creates the test database; without a name of the script's own it goes into a private
    // folder of ours rather than under a guessed name in the shared temporary folder.
    std::optional<ServerWorkFolder> folder;
    QString testDatabase;
    if (!TestRestoreFilename.isEmpty()) {
        for (int n = 0;; ++n) {
            testDatabase = QStringLiteral("%1%2.tmp").arg(TestRestoreFilename, QString::number(n));
            if (!QFileInfo::exists(testDatabase))
                break;
        }
    } else {
        folder.emplace(QStringLiteral("~tnlrst"));
        testDatabase = folder->filePath(QStringLiteral("~tnlrst0.tmp"));
    }

    restore.OnStatus = OnStatus;
    restore.OnProgress = OnProgress;
    restore.Login = Login;
    restore.Login.Database.clear(); // the restore writes only the test database it is given
    restore.WriteLogFile = WriteLogFile;
    restore.LibraryName = LibraryName;
    restore.RestoreOptions.add(TRestoreOption::Replace);
    restore.CancelWith(CancelFlag());
    if (ZipBackup) {
        restore.BackupFiles = QStringList{m_archiveFileName};
    } else {
        for (const TBackupFileEntry& volume : m_volumes)
            restore.BackupFiles << volume.text();
    }
    restore.RestoreFiles = QStringList{testDatabase};

    bool restored = false;
    bool created = false;
    std::exception_ptr aborted;
    try {
        restore.Execute(LogFileName);
        created = true;
        DoStatus(QStringLiteral("Test restore completed successfully"));
        restored = true;
    } catch (const EAbort&) {
        aborted = std::current_exception();
        created = QFileInfo::exists(testDatabase);
    } catch (const std::exception& e) {
        errorMessage = ErrorStatus(ExceptionMessage(e));
        created = QFileInfo::exists(testDatabase);
    }

    DoStatus(QStringLiteral("Removing temporary files."));
    if (created) {
        const QString path = IsLocalServer() ? QFileInfo(testDatabase).absoluteFilePath() : testDatabase;
        try {
            // The embedded engine's database is a file of ours that nothing holds once the restore has
            // ended; a server's is dropped through the server, which owns it.
            if (Login.Server.isEmpty()) {
                if (!QFile::remove(path))
                    throw ETarnelError(QStringLiteral("Cannot delete the test database %1").arg(path));
            } else {
                DropDatabase(Login.Server, Login.Port, Login.Username, Login.Password, path);
            }
        } catch (const std::exception& e) {
            ErrorStatus(ExceptionMessage(e));
            // What a failed restore left may be no database the server opens; the name was a new one.
            if (IsLocalServer())
                QFile::remove(path);
        }
    }
    // The unpacked archive went with the restore's own private folder.
    if (aborted)
        std::rethrow_exception(aborted);
    return restored;
}

} // namespace tarnel
