#include "DastrelSession.h"

#include "DastrelConsole.h"
#include "Tarnel.Database.Session.h"
#include "Tarnel.Keys.h"
#include "Tarnel.Strings.Encryption.h"
#include "Tarnel.Strings.h"

namespace tarnel::dastrel {

QString ReadSecretSwitch(const Parameters& params, const QString& name, const char* environmentVariable)
{
    const QString value = ReadSwitchValue(params, name);
    return value.isEmpty() ? qEnvironmentVariable(environmentVariable) : value;
}

SessionSettings ReadSessionSettings(const Parameters& params)
{
    SessionSettings s;
    s.Servername = ReadSwitchValue(params, QStringLiteral("server"));
    s.Databasename = ReadSwitchValue(params, QStringLiteral("database"));
    const QString port = ReadSwitchValue(params, QStringLiteral("port"));
    s.Port = port.isEmpty() ? 3050 : StrToInt(port);
    if (HasWindowsAuthSwitch(params))
        return s;
    s.Username = ReadSwitchValue(params, QStringLiteral("username"));
    const QString scrambled = ReadSecretSwitch(params, QStringLiteral("encpwd"), "DASTREL_ENCPWD");
    s.Password = !scrambled.isEmpty() ? HexXorDecode(scrambled, CommandLineKey())
                                      : ReadSecretSwitch(params, QStringLiteral("password"), "DASTREL_PASSWORD");
    return s;
}

void PrepareSession(TTarnelDB& session, const Parameters& params)
{
    session.LoadUserSettings = false;
    session.SaveSettings = false;
    session.LoginPrompt = false;
    const SessionSettings s = ReadSessionSettings(params);
    session.Servername = s.Servername;
    session.SetDatabasename(s.Databasename);
    session.Port = s.Port;
    session.Username = s.Username;
    session.SetPassword(s.Password);
}

void ConnectSession(TTarnelDB& session)
{
    WriteConsoleLog(QStringLiteral("Connecting to database."));
    session.Connect(QString());
    WriteConsoleLog(QStringLiteral("Connected to database."));
}

} // namespace tarnel::dastrel
