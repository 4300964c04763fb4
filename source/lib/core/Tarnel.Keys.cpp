/*
 * Supplies the key texts under which stored secrets are encoded. Each key function without
 * "Default" in its name hands KeySetting a value name and the matching built-in text. KeySetting
 * then asks the current user's registry store and returns either the stored text or the built-in
 * one. Nothing is cached here, so the store is asked again on each call.
 */
#include "Tarnel.Keys.h"

#include "Registry/RegistryStore.h"
#include "Tarnel.Exceptions.h"

namespace tarnel {

namespace {

QString KeySetting(const char* valueName, const QString& builtIn)
{
    const QString name = QString::fromLatin1(valueName);
    const QString key = QString::fromLatin1(kKeySettingsKey);
    auto& store = platform::RegistryStore::CurrentUser();
    const auto v = store.readValue(key, name);
    // A setting that is there but cannot be read must not turn into the built-in key: secrets would then
    // decode to other text with no hint why.
    const auto unreadable = [&](const QString& why) {
        return ERegistryException(
            QStringLiteral("The key setting \"%1\" in %2 of %3 cannot be read: %4").arg(name, key, store.path(), why));
    };
    if (!v) {
        // readValue yields nothing both for a missing value and for a line it could not parse.
        // This second question tells them apart, so that only a value that is really missing falls
        // through to builtIn.
        if (store.hasUnreadableValue(key, name))
            throw unreadable(QStringLiteral("its line is not a valid value"));
        return builtIn;
    }
    if (v->type != platform::RegValueType::String)
        throw unreadable(QStringLiteral("it is not a string value"));
    // Both encodings need a key: an empty setting means the built-in one.
    return v->text.isEmpty() ? builtIn : v->text;
}

} // namespace

// The text takes part in the encoding: after a change to it, secrets stored under the old default
// no longer decode unless the old text is entered as the setting.
QString DefaultCommandLineKey()
{
    return QStringLiteral("#-dQwzr2ITmaaVq8eQZJpAHUR9SBrotpEKk");
}
QString DefaultMailSettingsKey()
{
    return QStringLiteral("JwGHcNJaa!dON4ft4e%j8Fp0nG0Qy5WeM_");
}
QString DefaultLoginKey()
{
    return QStringLiteral("kDzUNxB.vd93IWb5BB+UhKFi..FJR*Pd.44k");
}
QString DefaultSNMPSettingsKey()
{
    return QStringLiteral("13DYeJ@itvXsYPp=w2PnvY1O9qABqbLlYIJtat");
}
QString DefaultMaintenanceSMTPKey()
{
    return QStringLiteral("/69U7Zu3eDoyPGS$lWi/4/;SkU6eGD?lk/5bpV;V7KvKON");
}
QString DefaultBackupScriptPassPhrase()
{
    return QStringLiteral("Iso1q\u00A4VzdQjL~HIKi:0\u00A4OLoTGsK5J8\u00A4qVSik8wq");
}

QString CommandLineKey()
{
    return KeySetting("CommandLine", DefaultCommandLineKey());
}
QString MailSettingsKey()
{
    return KeySetting("MailSettings", DefaultMailSettingsKey());
}
QString LoginKey()
{
    return KeySetting("Login", DefaultLoginKey());
}
QString SNMPSettingsKey()
{
    return KeySetting("SNMPSettings", DefaultSNMPSettingsKey());
}
QString MaintenanceSMTPKey()
{
    return KeySetting("MaintenanceSMTP", DefaultMaintenanceSMTPKey());
}
QString BackupScriptPassPhrase()
{
    return KeySetting("BackupScript", DefaultBackupScriptPassPhrase());
}

} // namespace tarnel
