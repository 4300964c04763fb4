// The backup script ".ebs": an INI file whose layout, key order, defaults and password form the Windows
// programs share.
#include "Tarnel.Database.Firebird.BackupRestore.h"

#include "Tarnel.HourGlass.h"
#include "Tarnel.IniFile.h"
#include "Tarnel.Keys.h"
#include "Tarnel.Strings.Encryption.h"

#include "Tarnel.ReadFile.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

namespace tarnel {

namespace {

// Moves a backup's settings between the job object and an INI script. LoadFromFile checks the
// file, then fills login, options, file list and mail settings; SaveToFile writes the same keys
// back. Both walk one option table and use the same password pair, so a change to a key or to the
// encoding must suit both directions. The mail settings live in the object MailSettings() returns,
// not in fields of the backup itself.
const QString kSettings = QStringLiteral("Settings");
const QString kOptions = QStringLiteral("Options");
const QString kBackupFiles = QStringLiteral("BackupFiles");
const QString kSMTP = QStringLiteral("SMTP");

struct OptionKey {
    const char* key;
    TBackupOption option;
};
// Loading and saving both loop over this table, so an option added here is handled by both. The
// key text is what the script contains and may differ from the enumerator, as in OldMetaDataDesc.
constexpr OptionKey kOptionKeys[] = {
    {"IgnoreChecksums", TBackupOption::IgnoreChecksums},   {"IgnoreLimbo", TBackupOption::IgnoreLimbo},
    {"MetadataOnly", TBackupOption::MetadataOnly},         {"NoGarbageCollection", TBackupOption::NoGarbageCollection},
    {"OldMetaDataDesc", TBackupOption::OldMetadataDesc},   {"NonTransportable", TBackupOption::NonTransportable},
    {"ConvertExtTables", TBackupOption::ConvertExtTables},
};

// Decrypted only when the value differs from the default, so an empty value stays empty.
QString ReadEncryptedIniString(const TIniFile& ini, const QString& section, const QString& key, const QString& fallback)
{
    // The fallback is plain text. A missing key returns it unchanged, and decrypting it would fail
    // or garble it.
    const QString value = ini.ReadString(section, key, fallback);
    return value == fallback ? value : DecryptScriptPassword(value);
}

// How many lines the text has, whatever its line ends: no key list of the file can be longer.
qsizetype LineCount(const QByteArray& bytes)
{
    // Starts at one for a last line without an end. A CR directly before an LF is skipped so the
    // pair counts once: "a\r\nb\rc" gives 1 + 1 + 1 = 3.
    qsizetype lines = 1;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\n' || (bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n')))
            ++lines;
    }
    return lines;
}

} // namespace

// Encrypts the text's bytes with a key derived from the script pass phrase, then encodes them as
// Base64 so that they fit on one INI line. Empty text stays empty, which DecryptScriptPassword
// mirrors.
QString EncryptScriptPassword(const QString& plain)
{
    if (plain.isEmpty())
        return {};
    const QByteArray cipher =
        BlowfishChainEncrypt(SecretTextToBytes(plain), BlowfishKeyFromText(BackupScriptPassPhrase()));
    return QString::fromLatin1(cipher.toBase64());
}

// Reverses EncryptScriptPassword step by step. Malformed Base64 throws, because lenient decoding
// would skip the bad characters and decrypt different bytes.
QString DecryptScriptPassword(const QString& base64)
{
    if (base64.isEmpty())
        return {};
    const auto decoded = QByteArray::fromBase64Encoding(base64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw ETarnelError(QStringLiteral("Invalid encrypted password in the backup script"));
    return SecretBytesToText(BlowfishChainDecrypt(*decoded, BlowfishKeyFromText(BackupScriptPassPhrase())));
}

// A missing or unreadable file throws before a setting changes. Later values are assigned as they
// are read, so a bad port or password throws with the earlier ones already replaced.
void TTNLDBBackup::LoadFromFile(const QString& fileName)
{
    if (!QFileInfo::exists(fileName))
        throw ETarnelError(QStringLiteral("File not found (%1)").arg(fileName));
    // Regular files only, and within the INI reader's limit: a FIFO would block the run.
    const qsizetype lines = LineCount(ReadLimitedFile(fileName, TIniFile::kMaxFileBytes));
    const TIniFile ini(fileName);
    THourGlassGuard hourGlass;

    Login.Database = ini.ReadString(kSettings, QStringLiteral("Databasename"), QString());
    Login.Server = ini.ReadString(kSettings, QStringLiteral("Servername"), QString());
    Login.Port = ini.ReadInteger(kSettings, QStringLiteral("Port"), 3050);
    // A port only a server uses; an embedded run never reads it.
    if (!Login.Server.isEmpty())
        CheckPort(Login.Port);
    Login.Username = ini.ReadString(kSettings, QStringLiteral("Username"), QString());
    Login.Password = ReadEncryptedIniString(ini, kSettings, QStringLiteral("Password"), QString());
    ZipBackup = ini.ReadBool(kSettings, QStringLiteral("ZipBackup"), true);
    UseDateTimeAsFilename = ini.ReadBool(kSettings, QStringLiteral("UseDateTimeAsFilename"), true);
    // Falls back to the current value, unlike the keys around it, so a script without this key
    // leaves the setting as it was.
    TestBackup = ini.ReadBool(kSettings, QStringLiteral("TestBackup"), TestBackup);
    TestRestoreFilename = ini.ReadString(kSettings, QStringLiteral("TestRestoreFilename"), QString());

    // Cleared first because the loop only adds: an option whose key is missing or false ends up
    // off, whatever was set before.
    BackupOptions = {};
    for (const OptionKey& o : kOptionKeys) {
        if (ini.ReadBool(kOptions, QLatin1String(o.key), false))
            BackupOptions.add(o.option);
    }

    BackupFiles.clear();
    // A missing key is an empty entry, so a Count beyond the lines of the file would only add empty ones.
    const qsizetype count = std::min<qsizetype>(ini.ReadInteger(kBackupFiles, QStringLiteral("Count"), 0), lines);
    // With 12 lines in the file and a Count of 1000000, this runs 12 times; a zero or negative
    // Count gives an empty list.
    for (qsizetype i = 0; i < count; ++i)
        BackupFiles << ini.ReadString(kBackupFiles, QString::number(i), QString());

    SMTPSendEmailOnCompletion = ini.ReadBool(kSMTP, QStringLiteral("SendEmailOnCompletion"), SMTPSendEmailOnCompletion);
    SMTPIncludeLog = ini.ReadBool(kSMTP, QStringLiteral("IncludeLog"), SMTPIncludeLog);
    TSendMail& mail = *MailSettings();
    // Each mail key falls back to the value already set, so a script without an SMTP section keeps
    // the present mail settings.
    mail.SetFrom(ini.ReadString(kSMTP, QStringLiteral("From"), mail.From()));
    mail.SetRecipients(ini.ReadString(kSMTP, QStringLiteral("Recipients"), mail.Recipients()));
    mail.SetSMTPServer(ini.ReadString(kSMTP, QStringLiteral("Server"), mail.SMTPServer()));
    mail.SetSMTPUser(ini.ReadString(kSMTP, QStringLiteral("User"), mail.SMTPUser()));
    mail.SetSMTPPassword(ReadEncryptedIniString(ini, kSMTP, QStringLiteral("Password"), mail.SMTPPassword()));
    mail.SetSMTPPort(ini.ReadInteger(kSMTP, QStringLiteral("Port"), mail.SMTPPort()));
}

void TTNLDBBackup::SaveToFile(const QString& fileName) const
{
    // The script holds passwords: a new one is ours alone from its first byte, whatever the umask.
    const QByteArray native = QFile::encodeName(fileName);
    // O_EXCL makes this fail for an existing script, which is left untouched here. The descriptor
    // is closed at once, as the INI object works by file name.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    TIniFile ini(fileName);
    THourGlassGuard hourGlass;

    ini.WriteString(kSettings, QStringLiteral("Databasename"), Login.Database);
    ini.WriteString(kSettings, QStringLiteral("Servername"), Login.Server);
    ini.WriteInteger(kSettings, QStringLiteral("Port"), Login.Port);
    ini.WriteString(kSettings, QStringLiteral("Username"), Login.Username);
    ini.WriteString(kSettings, QStringLiteral("Password"), EncryptScriptPassword(Login.Password));
    ini.WriteBool(kSettings, QStringLiteral("ZipBackup"), ZipBackup);
    ini.WriteBool(kSettings, QStringLiteral("UseDateTimeAsFilename"), UseDateTimeAsFilename);
    ini.WriteBool(kSettings, QStringLiteral("TestBackup"), TestBackup);
    ini.WriteString(kSettings, QStringLiteral("TestRestoreFilename"), TestRestoreFilename);

    // Options that are off are written as well, so a saved false replaces an earlier true.
    for (const OptionKey& o : kOptionKeys)
        ini.WriteBool(kOptions, QLatin1String(o.key), BackupOptions.has(o.option));

    // Removes the numbered keys of an earlier, longer list: after a save of five files, one of two
    // would otherwise leave keys 2 to 4 behind.
    ini.EraseSection(kBackupFiles);
    for (qsizetype i = 0; i < BackupFiles.size(); ++i)
        ini.WriteString(kBackupFiles, QString::number(i), BackupFiles[i]);
    // Loading depends on this key: without it the count reads as 0 and the numbered entries are
    // ignored.
    ini.WriteInteger(kBackupFiles, QStringLiteral("Count"), static_cast<int>(BackupFiles.size()));

    ini.WriteBool(kSMTP, QStringLiteral("SendEmailOnCompletion"), SMTPSendEmailOnCompletion);
    ini.WriteBool(kSMTP, QStringLiteral("IncludeLog"), SMTPIncludeLog);
    const TSendMail& mail = *MailSettings();
    ini.WriteString(kSMTP, QStringLiteral("From"), mail.From());
    ini.WriteString(kSMTP, QStringLiteral("Recipients"), mail.Recipients());
    ini.WriteString(kSMTP, QStringLiteral("Server"), mail.SMTPServer());
    ini.WriteString(kSMTP, QStringLiteral("User"), mail.SMTPUser());
    ini.WriteString(kSMTP, QStringLiteral("Password"), EncryptScriptPassword(mail.SMTPPassword()));
    ini.WriteInteger(kSMTP, QStringLiteral("Port"), mail.SMTPPort());
    ini.UpdateFile();
    // An older script may have been readable by others.
    QFile::setPermissions(fileName, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace tarnel
