// The key texts of the stored-secret encodings. Each is a setting: a string value of the current
// user's registry store under "\Software\Tarnel\Keys" (the same for every program, whatever its
// RegistryRoot), with a built-in default when the value is missing or empty. A value that is present but
// cannot be read (not a string, or a line the store could not parse) raises ERegistryException naming it.
//
// The built-in defaults are our own texts. Secrets written by the Windows programs were encrypted
// under their original keys: to read them, enter those key texts as these settings.
#pragma once

#include <QString>

namespace tarnel {

// Key of the registry store that holds the settings, and the value name of each.
inline constexpr const char* kKeySettingsKey = "\\Software\\Tarnel\\Keys";

// 35 characters. Scrambles "-encpwd" and "-smtppassword" (Quennet writes, Dastrel reads) and is the
// Blowfish key of Quennet's stored SMTP password. Value "CommandLine".
QString CommandLineKey();
// 34 characters. Unscrambles "SMTPPwd" of the e-mail settings in XML documents. Value "MailSettings".
QString MailSettingsKey();
// 36 characters. Blowfish key of the login dialog's saved password ("CheckSum"). Value "Login".
QString LoginKey();
// 38 characters. Blowfish key of the SNMP agent credentials, registry and agent files. Value "SNMPSettings".
QString SNMPSettingsKey();
// 46 characters. Blowfish key of Morwick's stored SMTP password. Value "MaintenanceSMTP".
QString MaintenanceSMTPKey();
// 39 characters, three of them U+00A4. Pass phrase of the backup scripts' passwords. Value "BackupScript".
QString BackupScriptPassPhrase();

// The built-in defaults, for checks of their form.
QString DefaultCommandLineKey();
QString DefaultMailSettingsKey();
QString DefaultLoginKey();
QString DefaultSNMPSettingsKey();
QString DefaultMaintenanceSMTPKey();
QString DefaultBackupScriptPassPhrase();

} // namespace tarnel
