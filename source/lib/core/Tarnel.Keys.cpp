#include "Tarnel.Keys.h"

#include "Registry/RegistryStore.h"
#include "Tarnel.Exceptions.h"

namespace tarnel {

namespace {

QString KeySetting(const char* valueName, const QString& builtIn)
{
    const QString name = QString::fromLatin1(valueName);
    const auto v = platform::RegistryStore::CurrentUser().readValue(QString::fromLatin1(kKeySettingsKey), name);
    if (!v)
        return builtIn;
    if (v->type != platform::RegValueType::String)
        throw ERegistryException(QStringLiteral("Invalid data type for '%1'").arg(name));
    // Both encodings need a key: an empty setting means the built-in one.
    return v->text.isEmpty() ? builtIn : v->text;
}

}  // namespace

QString DefaultCommandLineKey() { return QStringLiteral("#-dQwzr2ITmaaVq8eQZJpAHUR9SBrotpEKk"); }
QString DefaultMailSettingsKey() { return QStringLiteral("JwGHcNJaa!dON4ft4e%j8Fp0nG0Qy5WeM_"); }
QString DefaultLoginKey() { return QStringLiteral("kDzUNxB.vd93IWb5BB+UhKFi..FJR*Pd.44k"); }
QString DefaultSNMPSettingsKey() { return QStringLiteral("13DYeJ@itvXsYPp=w2PnvY1O9qABqbLlYIJtat"); }
QString DefaultMaintenanceSMTPKey() { return QStringLiteral("/69U7Zu3eDoyPGS$lWi/4/;SkU6eGD?lk/5bpV;V7KvKON"); }
QString DefaultBackupScriptPassPhrase()
{
    return QStringLiteral("Iso1q\u00A4VzdQjL~HIKi:0\u00A4OLoTGsK5J8\u00A4qVSik8wq");
}

QString CommandLineKey() { return KeySetting("CommandLine", DefaultCommandLineKey()); }
QString MailSettingsKey() { return KeySetting("MailSettings", DefaultMailSettingsKey()); }
QString LoginKey() { return KeySetting("Login", DefaultLoginKey()); }
QString SNMPSettingsKey() { return KeySetting("SNMPSettings", DefaultSNMPSettingsKey()); }
QString MaintenanceSMTPKey() { return KeySetting("MaintenanceSMTP", DefaultMaintenanceSMTPKey()); }
QString BackupScriptPassPhrase() { return KeySetting("BackupScript", DefaultBackupScriptPassPhrase()); }

}  // namespace tarnel
