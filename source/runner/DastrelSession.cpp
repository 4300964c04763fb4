/*
 * Turns the command line and the environment into login settings, copies them into the run's
 * session and connects it. PrepareSession gets the settings from ReadSessionSettings and has to
 * run before ConnectSession, which passes no login data itself. For the port and the password an
 * empty switch value counts as absent, so the next source or the default applies.
 */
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
    s.Port = port.isEmpty() ? 3050 : StrToPort(port);
    // The port is converted before this return, so a bad one raises even with Windows
    // authentication; no password source is read.
    if (HasWindowsAuthSwitch(params))
        return s;
    s.Username = ReadSwitchValue(params, QStringLiteral("username"));
    // What the command line says wins over the environment; in each, the scrambled form wins.
    const QString scrambled = ReadSwitchValue(params, QStringLiteral("encpwd"));
    const QString plain = ReadSwitchValue(params, QStringLiteral("password"));
    // With both "-password" and DASTREL_ENCPWD given, the second branch takes the switch as it
    // stands, undecoded.
    if (!scrambled.isEmpty())
        s.Password = HexXorDecode(scrambled, CommandLineKey());
    else if (!plain.isEmpty())
        s.Password = plain;
    else if (const QString fromEnv = qEnvironmentVariable("DASTREL_ENCPWD"); !fromEnv.isEmpty())
        s.Password = HexXorDecode(fromEnv, CommandLineKey());
    else
        s.Password = qEnvironmentVariable("DASTREL_PASSWORD");
    return s;
}

void PrepareSession(TTarnelDB& session, const Parameters& params)
{
    session.LoadUserSettings = false;
    session.SaveSettings = false;
    session.LoginPrompt = false;
    // A bad port raises here, before any login field is written.
    const SessionSettings s = ReadSessionSettings(params);
    session.Login.Server = s.Servername;
    session.SetDatabasename(s.Databasename);
    session.Login.Port = s.Port;
    session.Login.Username = s.Username;
    session.SetPassword(s.Password);
}

void ConnectSession(TTarnelDB& session)
{
    WriteConsoleLog(QStringLiteral("Connecting to database."));
    session.Connect(QString());
    WriteConsoleLog(QStringLiteral("Connected to database."));
}

} // namespace tarnel::dastrel
