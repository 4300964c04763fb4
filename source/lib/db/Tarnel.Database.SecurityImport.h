// Import of the users of an old (Firebird 1.x style) security database into one local Firebird 3 server:
// the server whose folder holds the firebird.conf named, and which answers at the port named; a folder and
// port of two different servers are refused before anything changes. The server names its own security
// database. The old database, or a backup of it, is restored by the server into a private work copy beside
// that security database and analysed; the users and their old password hashes are written into the legacy
// user table (PLG$USERS) of a copy of the security database, built beside it with the server stopped; the
// original is kept under a time-stamped name and the copy put in its place by one rename, so the server is
// never without a security database. firebird.conf (also kept as a backup) gets the legacy authentication
// and user manager and LegacyHash the old hashes need. The server is started again and the caller confirms;
// any error or a refusal puts the original files back, whatever else failed, and the server in the state it
// had. Needs root: it replaces files of the server.
//
// Every change to the server's files is one rename or link, made beside the file and synced, and recorded as
// it is made: at any moment putting the originals back is a short local file operation, so a run that waits
// on a server that stopped answering can be given up on (Cancel, a stop signal) without half-replaced files.
#pragma once

#include "ServiceControl/ServiceControl.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace tarnel {

struct TSecurityImportSettings {
    QString Password; // SYSDBA's on the server
    QString Server = QStringLiteral("localhost");
    int Port = 3050;
    // The old security database, or a backup of it (a file ending in ".fbk" or ".gbk").
    QString OldSecurityDatabase;
    // The server's folder, where its firebird.conf is.
    QString FirebirdDirectory;
    // How the server's service is started and stopped, and its name.
    platform::TServiceControlSettings ServiceControl =
        platform::TServiceControlSettings::forThisMachine(QString::fromLatin1(platform::kFirebirdServiceUnit));
    // Every log line.
    std::function<void(const QString&)> Log;
    // Asked once the server runs with the new files (the success text in an OK/Cancel box): true keeps them.
    std::function<bool()> Confirm;
    // Told the security database that will be replaced, once the server has named it.
    std::function<void(const QString&)> Target;
};

// The success text the confirmation box shows.
extern const char* const kSecurityImportSuccessText;

// firebird.conf in the configuration folder the client library reports.
QString DefaultFirebirdConf();

// firebird.conf lines with Legacy_Auth added to AuthServer, Legacy_UserManager to UserManager (each after
// what the list held, Srp when it was not set) and LegacyHash = 1. A setting is changed on its active line,
// else on its commented-out line, else appended; all other lines stay.
QStringList EnableLegacyAuthentication(const QStringList& lines);

// One user of the old table.
struct TOldSecurityUser {
    QString UserName, GroupName, FirstName, MiddleName, LastName;
    QByteArray PasswordHash;
    int Uid = 0, Gid = 0;
};

// Runs the import. Returns nothing on success; on failure (after the roll-back) the first error's text, which
// the caller shows in an error box. Raises nothing.
std::optional<QString> ImportOldSecurityUsers(const TSecurityImportSettings& settings);

// One import that another thread may stop: Run on a thread of its own, Cancel and GiveUp from any other.
class TSecurityImport {
public:
    explicit TSecurityImport(TSecurityImportSettings settings);
    ~TSecurityImport();
    TSecurityImport(const TSecurityImport&) = delete;
    TSecurityImport& operator=(const TSecurityImport&) = delete;

    // As ImportOldSecurityUsers.
    std::optional<QString> Run();
    // Run stops at its next step with "The changes have been cancelled." and rolls back as after any failure.
    void Cancel();
    // Whether Run has started its own roll-back (it is not held up by a server).
    bool RollingBack() const;
    // For a Run that is held up and will not be waited for: puts the original files back and removes the work
    // folder with local file operations only, logging as a roll-back does (to log, not to the settings' Log),
    // error first. Run then changes no file: it stops at its next step, and its own roll-back only starts the
    // server again when it stopped it.
    void GiveUp(const QString& error, const std::function<void(const QString&)>& log);

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace tarnel
