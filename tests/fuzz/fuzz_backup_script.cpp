// Backup script ".ebs": a script read, written and read again gives the same settings, passwords included.
// A value that a write and a read change (line breaks flattened) is compared as it would read back.
#include "FuzzSupport.h"
#include "Registry/RegistryStore.h"
#include "Tarnel.Database.Firebird.BackupRestore.h"
#include "Tarnel.Exceptions.h"

using namespace tarnel;

namespace {

// What a value written as text reads back as: the INI writer flattens line breaks (a lone CR can sit inside
// a line read from a file) so that no value starts a line of its own; all else comes back as it was.
QString Reread(QString value)
{
    return value.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
}

#define SAME_TEXT(a, b) FUZZ_CHECK(Reread(a) == (b), fuzz::Show(a) + " then " + fuzz::Show(b))
#define SAME(a, b) FUZZ_CHECK((a) == (b), #a)

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The pass phrase is a registry setting: keep the fuzz runs off the user's own store.
    platform::RegistryStore::SetCurrentUserPath(fuzz::Scratch().file(QStringLiteral("registry.reg")));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString input = fuzz::Scratch().file(QStringLiteral("input.ebs"));
    const QString output = fuzz::Scratch().file(QStringLiteral("written.ebs"));
    fuzz::WriteScratchFile(input, fuzz::Bytes(data, size));

    TTNLDBBackup first;
    try {
        first.LoadFromFile(input);
    } catch (const Exception&) {
        return 0;
    }
    QFile::remove(output);
    first.SaveToFile(output);
    TTNLDBBackup second;
    try {
        second.LoadFromFile(output);
    } catch (const Exception& e) {
        fuzz::Fail(__FILE__, __LINE__, "a written script reads again", fuzz::Show(e.message()));
    }

    SAME_TEXT(first.Login.Database, second.Login.Database);
    SAME_TEXT(first.Login.Server, second.Login.Server);
    SAME(first.Login.Port, second.Login.Port);
    SAME_TEXT(first.Login.Username, second.Login.Username);
    SAME(first.Login.Password, second.Login.Password);
    SAME(first.ZipBackup, second.ZipBackup);
    SAME(first.UseDateTimeAsFilename, second.UseDateTimeAsFilename);
    SAME(first.TestBackup, second.TestBackup);
    SAME_TEXT(first.TestRestoreFilename, second.TestRestoreFilename);
    SAME(first.BackupOptions, second.BackupOptions);
    SAME(first.BackupFiles.size(), second.BackupFiles.size());
    for (qsizetype i = 0; i < first.BackupFiles.size(); ++i)
        SAME_TEXT(first.BackupFiles[i], second.BackupFiles[i]);
    SAME(first.SMTPSendEmailOnCompletion, second.SMTPSendEmailOnCompletion);
    SAME(first.SMTPIncludeLog, second.SMTPIncludeLog);
    const TSendMail& a = *first.MailSettings();
    const TSendMail& b = *second.MailSettings();
    SAME_TEXT(a.From(), b.From());
    SAME_TEXT(a.Recipients(), b.Recipients());
    SAME_TEXT(a.SMTPServer(), b.SMTPServer());
    SAME_TEXT(a.SMTPUser(), b.SMTPUser());
    SAME(a.SMTPPassword(), b.SMTPPassword());
    SAME(a.SMTPPort(), b.SMTPPort());
    return 0;
}
