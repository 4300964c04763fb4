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
#pragma once

#include "ServiceControl/ServiceControl.h"

#include <QString>
#include <QStringList>
#include <functional>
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
    // Runs every 50 ms while the server backs up and restores the old database, so a window stays alive.
    std::function<void()> Idle;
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

} // namespace tarnel
