// The run's database session: filled from the database switches, connected for the kinds that need it.
#pragma once

#include "DastrelSwitches.h"

namespace tarnel {
class TTarnelDB;
}

namespace tarnel::dastrel {

// A secret switch ("password", "encpwd", "smtppassword"): its value, or, when the switch is absent, the
// environment variable of the same meaning, so a scheduled run need not show it in the process list.
QString ReadSecretSwitch(const Parameters& params, const QString& name, const char* environmentVariable);

// What the database switches give the session.
struct SessionSettings {
    QString Servername;
    QString Databasename;
    int Port = 3050;
    QString Username;
    QString Password;
};

// Raises the conversion error for a port that is not an integer or not in 1 to 65535. The password comes
// from "-encpwd", else "-password", else DASTREL_ENCPWD, else DASTREL_PASSWORD; the Windows-authentication
// switch empties both user name and password.
SessionSettings ReadSessionSettings(const Parameters& params);

// The main block's set-up: no user settings loaded or saved, no login dialog, then the switches.
void PrepareSession(TTarnelDB& session, const Parameters& params);

// "Connecting to database.", the session's connect (a failure raises), "Connected to database.".
void ConnectSession(TTarnelDB& session);

} // namespace tarnel::dastrel
