// Import of the users of an old (Firebird 1.x style) security database into the local Firebird 3 server.
// The old database, or a backup of it, is restored by the server into a private work copy and analysed;
// its users and their old password hashes are written into the legacy user table (PLG$USERS) of a copy of
// the server's security database; then, with the server stopped, that copy replaces the security database
// (the original kept as a time-stamped backup beside it) and firebird.conf (also kept as a backup) gets the
// legacy authentication and user manager and LegacyHash the old hashes need. The server is started again
// and the caller confirms; any error or a refusal puts the original files back and the server in the state
// it had. Needs root: it replaces files of the server.
#pragma once

#include "ServiceControl/ServiceControl.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace tarnel {

struct TSecurityImportSettings {
    QString Password; // SYSDBA's on the local server
    QString Server = QStringLiteral("localhost");
    int Port = 3050;
    // The old security database, or a backup of it (a file ending in ".fbk" or ".gbk").
    QString OldSecurityDatabase;
    // The server's files; DefaultSecurityDatabase() and DefaultFirebirdConf() when empty.
    QString SecurityDatabase;
    QString FirebirdConf;
    QString ServiceUnit = QString::fromLatin1(platform::kFirebirdServiceUnit);
    platform::TServiceControlSettings ServiceControl =
        platform::TServiceControlSettings::forThisMachine(QString::fromLatin1(platform::kFirebirdServiceUnit));
    // Every log line.
    std::function<void(const QString&)> Log;
    // Asked once the server runs with the new files (the success text in an OK/Cancel box): true keeps them.
    std::function<bool()> Confirm;
};

// The success text the confirmation box shows.
extern const char* const kSecurityImportSuccessText;

// security3.fdb in the security folder, firebird.conf in the configuration folder, as the client library
// reports them.
QString DefaultSecurityDatabase();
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
