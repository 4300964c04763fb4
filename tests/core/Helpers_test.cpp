/*
 * Runs the text, number, file, shell, busy-cursor and version helpers on fixed inputs and compares
 * results or exception texts, mostly from tables of cases. Tests that write files do so in a
 * temporary folder of their own. Some tests change state that belongs to the whole process, namely
 * the default locale, the working folder and the two hooks. They set it back at their end, because
 * later tests in the same run would otherwise see it.
 */
#include "Tarnel.Exceptions.h"
#include "Tarnel.Files.h"
#include "Tarnel.Firebird.h"
#include "Tarnel.HourGlass.h"
#include "Tarnel.Strings.h"
#include "Tarnel.Version.h"
#include "TestSupport.h"

#include "TarnelBuildVersion.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <optional>

using namespace tarnel;
using tarnel::test::WriteWholeFile;

namespace {

void WriteFileIn(const QString& path, const QByteArray& bytes)
{
    // Parent folders are made first, so a test can name "mibs.mib/x.mib" without having created
    // "mibs.mib".
    QDir().mkpath(QFileInfo(path).absolutePath());
    WriteWholeFile(path, bytes);
}

} // namespace

TEST(StringHelpers, Texts)
{
    // The name ends at the first "=". A text that starts with one has an empty name, and a text
    // without one is all name.
    EXPECT_EQ(ExtractNamePart(QStringLiteral("=x")), QString());
    EXPECT_EQ(ExtractNamePart(QStringLiteral("abc")), QStringLiteral("abc"));
    EXPECT_EQ(ExtractNamePart(QStringLiteral("name=value=more")), QStringLiteral("name"));
    EXPECT_EQ(ZeroPad(QStringLiteral("42"), 5), QStringLiteral("00042"));
    // The width is a minimum: six characters stay whole when five are asked for.
    EXPECT_EQ(ZeroPad(QStringLiteral("123456"), 5), QStringLiteral("123456"));
    EXPECT_EQ(PluralSuffix(1, QStringLiteral("s")), QString());
    EXPECT_EQ(PluralSuffix(0, QStringLiteral("s")), QStringLiteral("s"));
    EXPECT_EQ(PluralSuffix(2, QStringLiteral("s")), QStringLiteral("s"));
    EXPECT_EQ(StripDomain(QStringLiteral("host.example.net")), QStringLiteral("host"));
    EXPECT_EQ(StripDomain(QStringLiteral("host")), QStringLiteral("host"));
    // The separator added is "/" despite the function's name. An empty path stays empty, since a
    // lone "/" would turn it into the root folder.
    EXPECT_EQ(AddTrailingBackslash(QStringLiteral("/tmp")), QStringLiteral("/tmp/"));
    EXPECT_EQ(AddTrailingBackslash(QStringLiteral("/tmp/")), QStringLiteral("/tmp/"));
    EXPECT_EQ(AddTrailingBackslash(QString()), QString());
    EXPECT_EQ(RemoveTrailingBackslash(QStringLiteral("/tmp/")), QStringLiteral("/tmp"));
    EXPECT_EQ(RemoveTrailingBackslash(QStringLiteral("/tmp")), QStringLiteral("/tmp"));

    QString all;
    // Codes 0 to 129 cover the control range, the blank, 127 and two codes above it.
    for (char16_t c = 0; c < 130; ++c)
        all += QChar(c);
    const QString spaced = ControlCharsToSpaces(all);
    EXPECT_EQ(spaced.size(), all.size());
    // The text holds one blank of its own, and 33 control characters turned into blanks bring the
    // count to 34. The replacement is one for one, so the length stays the same.
    EXPECT_EQ(spaced.count(QLatin1Char(' ')), 33 + 1);
    EXPECT_EQ(ReplaceControlChars(all), spaced);
    const QString stripped = StripControlChars(all);
    // Stripping covers fewer characters than replacing does. 31 characters go and code 31 is then
    // the first, so exactly 0 to 30 are removed, while 31 and 127 stay.
    EXPECT_EQ(stripped.size(), all.size() - 31);
    EXPECT_EQ(stripped.front(), QChar(31));
    EXPECT_TRUE(stripped.contains(QChar(127)));
}

TEST(StringHelpers, FieldNameToCaption)
{
    // An underscore becomes one blank, so two in a row give two blanks. Words get a capital first
    // letter and small letters after it, and "(" starts a word as a blank does. "IP" stays in
    // capitals only as the first word: "ip_ip_x" gives "IP Ip X".
    const struct {
        const char* name;
        const char* caption;
    } kCases[] = {
        {"IP_ADDRESS", "IP Address"},
        {"SUBNET_ID", "Subnet Id"},
        {"DNS_NAME", "Dns Name"},
        {"ip_ip_x", "IP Ip X"},
        {"COUNT(HOSTS)", "Count(Hosts)"},
        {"A-B[C]{D}", "A-B[C]{D}"},
        {"LAST__SEEN", "Last  Seen"},
        {"", ""},
        {"_X", " X"},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(FieldNameToCaption(QLatin1String(c.name)), QLatin1String(c.caption)) << c.name;
}

TEST(StringHelpers, DefaultDateTimeTextIsTheLocalesShortDateAndLongTime)
{
    // The 17 milliseconds must not show up in the text. They do count in the midnight test:
    // 00:00:00.000 drops the time, while 5 ms later it is printed as 00:00:00.
    const QDateTime afternoon(QDate(2009, 4, 1), QTime(13, 5, 22, 17));
    const struct {
        const char* locale;
        QDateTime when;
        const char* text;
    } kCases[] = {
        {"en_US", afternoon, "4/1/09 1:05:22 PM"}, // not a fixed 24-hour form
        {"fr_CA", afternoon, "2009-04-01 13 h 05 min 22 s"},
        {"de_DE", afternoon, "01.04.09 13:05:22"},
        {"de_DE", QDateTime(QDate(2009, 4, 1), QTime(0, 0)), "01.04.09"}, // no time at exactly midnight
        {"de_DE", QDateTime(QDate(2009, 4, 1), QTime(0, 0, 0, 5)), "01.04.09 00:00:00"},
    };
    for (const auto& c : kCases) {
        const QString got = DefaultDateTimeText(c.when, QLocale(QLatin1String(c.locale)));
        // Locale data differ in the kind of blank before AM/PM; compare with plain blanks.
        EXPECT_EQ(QString(got).replace(QChar(0x202F), QLatin1Char(' ')), QString::fromUtf8(c.text)) << c.locale;
    }
    // The default locale unless one is given.
    QLocale::setDefault(QLocale(QStringLiteral("de_DE")));
    EXPECT_EQ(DefaultDateTimeText(afternoon), QStringLiteral("01.04.09 13:05:22"));
    QLocale::setDefault(QLocale::system());
}

TEST(StringHelpers, IntegerAndPortConversions)
{
    // One table serves both functions, because a text can be a valid integer and still no port:
    // 65536 parses but is refused as a port. A leading blank is skipped and "$" marks hexadecimal,
    // so "$BEA" is 11*256 + 14*16 + 10 = 3050. 2147483648 is one more than an int32_t holds, so it
    // gives no integer at all.
    const struct {
        const char* text;
        std::optional<int32_t> integer;
        const char* portError; // nullptr: a valid port
    } kCases[] = {
        {"1", 1, nullptr},
        {"65535", 65535, nullptr},
        {" 3050", 3050, nullptr},
        {"$BEA", 3050, nullptr},
        {"0", 0, "'0' is not a valid integer value"},
        {"65536", 65536, "'65536' is not a valid integer value"},
        {"70000", 70000, "'70000' is not a valid integer value"},
        {"-1", -1, "'-1' is not a valid integer value"},
        {"2147483647", 2147483647, "'2147483647' is not a valid integer value"},
        {"2147483648", std::nullopt, "'2147483648' is not a valid integer value"},
        {"4295567296", std::nullopt, "'4295567296' is not a valid integer value"},
        {"abc", std::nullopt, "'abc' is not a valid integer value"},
        {"", std::nullopt, "'' is not a valid integer value"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TryStrToInt(QLatin1String(c.text)), c.integer);
        if (!c.portError) {
            // A row without a port error must have an integer, since it is dereferenced here.
            EXPECT_EQ(StrToPort(QLatin1String(c.text)), *c.integer);
            continue;
        }
        // A throwing call jumps straight to the catch, so the failure line is reached only if the
        // text was accepted. The message must quote the input as given.
        try {
            StrToPort(QLatin1String(c.text));
            ADD_FAILURE() << "accepted";
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.message(), QLatin1String(c.portError));
        }
    }
    // With a fallback for a text that is no integer; an integer that is no port is refused all the same.
    const struct {
        // The fallback is for text that is no number, not for a number out of range. 4294967321 is
        // 2^32 + 25: cut to 32 bits it would pass as port 25, so the range must be checked on the
        // full value. The last row does not fit in 64 bits either, and it must still count as a
        // number that is refused rather than give 25.
        const char* text;
        int32_t port; // 0: refused
    } kWithFallback[] = {
        {"2525", 2525},         {"abc", 25},      {"", 25},          {"25x", 25},        {"$9DD", 2525},
        {"70000", 0},           {"0", 0},         {"-1", 0},         {"4294967321", 0},  {"4294967296", 0},
        {"99999999999999999999999", 0},
    };
    for (const auto& c : kWithFallback) {
        SCOPED_TRACE(c.text);
        if (c.port) {
            EXPECT_EQ(StrToPortDef(QLatin1String(c.text), 25), c.port);
            continue;
        }
        try {
            StrToPortDef(QLatin1String(c.text), 25);
            ADD_FAILURE() << "accepted";
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("'%1' is not a valid integer value").arg(QLatin1String(c.text)));
        }
    }
    // Both ends of the range, 1 and 65535, are valid, and their outer neighbours throw.
    EXPECT_NO_THROW(CheckPort(1));
    EXPECT_NO_THROW(CheckPort(65535));
    EXPECT_THROW(CheckPort(0), EConvertError);
    EXPECT_THROW(CheckPort(65536), EConvertError);
}

TEST(StringHelpers, NewGUIDStringHasTheRegistryForm)
{
    // Small hexadecimal letters or missing braces fail this match.
    const QRegularExpression form(
        QStringLiteral("^\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}$"));
    const QString a = NewGUIDString();
    EXPECT_TRUE(form.match(a).hasMatch()) << a.toStdString();
    EXPECT_NE(a, NewGUIDString());
}

TEST(FileHelpers, Names)
{
    // The extension starts at the last dot of the file name, and dots in folder names do not
    // count, so "/db.d/report" has none. "archive.tar.gz" loses just ".gz", and ".hidden" is all
    // extension with an empty name. The folder without its "/" is still "/" for a file in the
    // root, where nothing would be left otherwise. Changing the extension gives the stripped path
    // plus the new one, which is why "a/b/" becomes "a/b/.fbk".
    const struct {
        const char* path;
        const char* name;
        const char* folder; // with its "/"
        const char* dir;    // without it
        const char* ext;
        const char* nameOnly;
        const char* stripped;
        const char* changed; // extension ".fbk"
    } kCases[] = {
        {"/db/report.pdf", "report.pdf", "/db/", "/db", ".pdf", "report", "/db/report", "/db/report.fbk"},
        {"/db.d/report", "report", "/db.d/", "/db.d", "", "report", "/db.d/report", "/db.d/report.fbk"},
        {"archive.tar.gz", "archive.tar.gz", "", "", ".gz", "archive.tar", "archive.tar", "archive.tar.fbk"},
        {"/db/.hidden", ".hidden", "/db/", "/db", ".hidden", "", "/db/", "/db/.fbk"},
        {"/x.log", "x.log", "/", "/", ".log", "x", "/x", "/x.fbk"},
        {"a/b/", "", "a/b/", "a/b", "", "", "a/b/", "a/b/.fbk"},
        {"name.", "name.", "", "", ".", "name", "name", "name.fbk"},
        {"", "", "", "", "", "", "", ".fbk"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        const QString path = QLatin1String(c.path);
        EXPECT_EQ(ExtractFileName(path), QLatin1String(c.name));
        EXPECT_EQ(ExtractFilePath(path), QLatin1String(c.folder));
        EXPECT_EQ(ExtractFileDir(path), QLatin1String(c.dir));
        EXPECT_EQ(ExtractFileExt(path), QLatin1String(c.ext));
        EXPECT_EQ(ExtractFileNameOnly(path), QLatin1String(c.nameOnly));
        EXPECT_EQ(StripFileExt(path), QLatin1String(c.stripped));
        EXPECT_EQ(ChangeFileExt(path, QStringLiteral(".fbk")), QLatin1String(c.changed));
    }
    // An empty extension removes the old one together with its dot.
    EXPECT_EQ(ChangeFileExt(QStringLiteral("/db/report.pdf"), QString()), QStringLiteral("/db/report"));
    // The number goes directly before the extension, or at the end if there is none.
    EXPECT_EQ(NumberedFileName(QStringLiteral("/t/report.pdf"), 2), QStringLiteral("/t/report2.pdf"));
    EXPECT_EQ(NumberedFileName(QStringLiteral("report"), 10), QStringLiteral("report10"));

    EXPECT_EQ(DefaultDatabaseExt(), QStringLiteral("fdb"));
    // The default extension is returned without a dot, and the dot is put in when it is added. A
    // file name that has an extension keeps it, but the ".v2" of a folder does not count as one.
    EXPECT_EQ(AddDefaultDatabaseExt(QStringLiteral("/db/NET")), QStringLiteral("/db/NET.fdb"));
    EXPECT_EQ(AddDefaultDatabaseExt(QStringLiteral("/db/NET.gdb")), QStringLiteral("/db/NET.gdb"));
    EXPECT_EQ(AddDefaultDatabaseExt(QStringLiteral("/db.v2/NET")), QStringLiteral("/db.v2/NET.fdb"));
}

TEST(FileHelpers, UniqueFileName)
{
    QTemporaryDir dir;
    const QString report = dir.filePath(QStringLiteral("report.pdf"));
    // Nothing exists at this path yet, so the name comes back unchanged.
    EXPECT_EQ(UniqueFileName(report), report);
    WriteWholeFile(report, "x");
    WriteWholeFile(dir.filePath(QStringLiteral("report1.pdf")), "x");
    // Numbers are tried from 1 upwards: report.pdf and report1.pdf are taken, so report2.pdf is
    // the first free name.
    EXPECT_EQ(UniqueFileName(report), dir.filePath(QStringLiteral("report2.pdf")));

    // A bare name stays bare: it is looked up in the working folder.
    const QString old = QDir::currentPath();
    QDir::setCurrent(dir.path());
    EXPECT_EQ(UniqueFileName(QStringLiteral("report.pdf")), QStringLiteral("report2.pdf"));
    // This has to come before dir goes out of scope, because its destructor removes the folder
    // that is still the working folder here.
    QDir::setCurrent(old);
}

TEST(FileHelpers, TempNamesAndFolders)
{
    const QString temp = GetTempDirectory();
    EXPECT_TRUE(temp.endsWith(QLatin1Char('/')));
    EXPECT_TRUE(QDir(temp).exists());
    const QString name = NewTempFileName();
    EXPECT_TRUE(name.startsWith(temp));
    // Only a name is handed out and no file is created. The next call must still give another
    // name, so looking for existing files would not be enough to keep names apart.
    EXPECT_FALSE(QFile::exists(name));
    EXPECT_NE(name, NewTempFileName());

    EXPECT_EQ(GetExeFolder(), QCoreApplication::applicationDirPath() + QLatin1Char('/'));
    // A path that exists comes back unchanged, and one that does not gives an empty text.
    EXPECT_EQ(ShortPathOf(temp), temp);
    EXPECT_EQ(ShortPathOf(temp + QStringLiteral("no-such-file")), QString());
}

TEST(FileHelpers, FindFilesMatchesMasksIgnoringCase)
{
    QTemporaryDir dir;
    const QString d = dir.path() + QLatin1Char('/');
    // The top level holds six entries: a.mib, B.MIB, c.txt, noext and the folders mibs.mib and
    // sub. The counts below follow from this.
    for (const char* f :
         {"a.mib", "B.MIB", "c.txt", "mibs.mib/x.mib", "mibs.mib/Y.Mib", "mibs.mib/z.txt", "sub/deep.mib", "noext"})
        WriteFileIn(d + QLatin1String(f), "x");
    // QTemporaryDir's path has no trailing "/"; FindFiles adds it.
    QStringList found;
    // Without recursion a folder whose name matches is listed like a file, so mibs.mib is the
    // third hit.
    EXPECT_EQ(FindFiles(found, dir.path(), QStringLiteral("*.mib"), false), 3);
    EXPECT_EQ(found, QStringList({d + "a.mib", d + "B.MIB", d + "mibs.mib"}));

    // With recursion only folders matching the mask are entered, and they are not listed themselves.
    found.clear();
    EXPECT_EQ(FindFiles(found, d, QStringLiteral("*.MIB"), true), 4);
    // sub/deep.mib matches the mask but is not found, because the folder "sub" does not match and
    // is not entered.
    EXPECT_EQ(found, QStringList({d + "a.mib", d + "B.MIB", d + "mibs.mib/x.mib", d + "mibs.mib/Y.Mib"}));

    found.clear();
    // "?" stands for exactly one character, which leaves a.mib, B.MIB and c.txt.
    EXPECT_EQ(FindFiles(found, d, QStringLiteral("?.*"), false), 3);
    found.clear();
    EXPECT_EQ(FindFiles(found, d, QStringLiteral("*.*"), false), 6) << "*.* matches names without a dot";
    // A folder that does not exist gives no hits and no exception.
    EXPECT_EQ(FindFiles(found, d + QStringLiteral("missing"), QStringLiteral("*"), true), 0);
}

TEST(FileHelpers, FindFilesDoesNotFollowAFolderLinkBackUp)
{
    QTemporaryDir dir;
    const QString d = dir.path() + QLatin1Char('/');
    WriteFileIn(d + QStringLiteral("inner/a.mib"), "x");
    // The link leads from inner back to the top folder, so a search that followed it would come
    // round to inner again and again.
    ASSERT_TRUE(QFile::link(dir.path(), d + QStringLiteral("inner/loop")));
    QStringList found;
    // The link is listed as an entry of its own, although real folders are not listed when
    // searching with recursion. Together with a.mib that makes two.
    EXPECT_EQ(FindFiles(found, d, QStringLiteral("*"), true), 2);
    EXPECT_EQ(found, QStringList({d + "inner/a.mib", d + "inner/loop"}));
}

TEST(FileHelpers, ShellOpenFileFailuresCarryTheShellTexts)
{
    QTemporaryDir dir;
    // Both files are missing, but the first lies in a folder that exists and the second does not.
    // The error text has to tell the two apart.
    const struct {
        QString file;
        const char* text;
    } kCases[] = {
        {dir.filePath(QStringLiteral("missing.pdf")), "The specified file was not found."},
        {dir.filePath(QStringLiteral("no/such/folder/x.pdf")), "The specified path was not found."},
    };
    for (const auto& c : kCases) {
        try {
            ShellOpenFile(c.file, QStringLiteral("-x"), 1);
            ADD_FAILURE() << "opened " << c.file.toStdString();
        } catch (const ETarnelError& e) {
            EXPECT_EQ(e.message(),
                      QStringLiteral("Could not execute the command:\n%1 -x\n\n%2").arg(c.file, QLatin1String(c.text)));
        }
    }
    EXPECT_EQ(ShellErrorText(31),
              QStringLiteral("There is no application associated with the given filename extension."));
    // Codes above 32 mean success, as with the Windows shell call, so they have no error text.
    EXPECT_EQ(ShellErrorText(33), QString());
}

TEST(FileHelpers, ShellOpenFileStartsAProgramWithAnArgumentList)
{
    QTemporaryDir dir;
    const QString script = dir.filePath(QStringLiteral("record"));
    const QString out = dir.filePath(QStringLiteral("args.txt"));
    // The script puts each argument in brackets, so the boundaries between arguments can be seen.
    // It writes to a ".tmp" file and renames it at the end, so that the wait below cannot find a
    // half-written result.
    WriteWholeFile(script, QStringLiteral("#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"%1.tmp\"\n"
                                          "mv \"%1.tmp\" \"%1\"\n")
                               .arg(out)
                               .toUtf8());
    // Without the execute permission the script could not be started as a program.
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // Shell syntax in the parameters stays text: no command is run from it.
    const int code = ShellOpenFile(script, QStringLiteral("one \"two words\" ;touch $HOME/x"), 1);
    EXPECT_GT(code, 32);
    // The call does not wait for the program to finish, so the result is polled for up to 30
    // seconds. The limit keeps a script that writes nothing from hanging the test.
    QDeadlineTimer deadline(30000);
    while (!QFile::exists(out) && !deadline.hasExpired())
        QThread::msleep(20);
    // Blanks separate the arguments. Double quotes hold words together and are then dropped, while
    // ";" and "$HOME" arrive as typed.
    EXPECT_EQ(tarnel::test::ReadWholeFile(out), QByteArray("[one][two words][;touch][$HOME/x]"));
}

TEST(FileHelpers, ShellOpenHookIsReplaceable)
{
    QString seen;
    // The hook stands in for the real opening and its result is treated like a shell code: 42 is
    // above 32 and goes back to the caller, 5 is a failure and becomes an exception.
    SetShellOpenHook([&](const QString& file, const QString& params) {
        seen = file + QLatin1Char('|') + params;
        return file.endsWith(QLatin1String("denied")) ? 5 : 42;
    });
    EXPECT_EQ(ShellOpenFile(QStringLiteral("https://example.invalid/help"), QString(), 1), 42);
    EXPECT_EQ(seen, QStringLiteral("https://example.invalid/help|"));
    EXPECT_THROW(ShellOpenFile(QStringLiteral("/x/denied"), QString(), 1), ETarnelError);
    // The hook holds a reference to the local variable seen, so it must be removed before the test
    // ends.
    SetShellOpenHook({});
}

TEST(HourGlass, NestsAndNeverGoesBelowZero)
{
    std::vector<bool> calls;
    SetHourGlassHook([&](bool busy) { calls.push_back(busy); });
    // The count is shared by the whole process, so it is set to zero first. What the reset reports
    // to the hook is then thrown away, so that calls holds just the steps below.
    ResetHourGlass();
    calls.clear();

    // A hide without a show before it must leave the count at zero; at -1 the next show would not
    // make the program busy.
    HideHourGlass();
    EXPECT_EQ(HourGlassCount(), 0);
    ShowHourGlass();
    ShowHourGlass();
    HideHourGlass();
    EXPECT_EQ(HourGlassCount(), 1);
    // Four calls lead to three reports, so the hook need not run for each call. What matters is
    // that no false arrives while the count is above zero.
    EXPECT_EQ(calls, (std::vector<bool>{false, true, true})); // still busy after the inner hide
    HideHourGlass();
    EXPECT_EQ(HourGlassCount(), 0);
    EXPECT_EQ(calls.back(), false);

    ShowHourGlass();
    ShowHourGlass();
    // The reset ends both open levels at once and reports false, without a hide for each show.
    ResetHourGlass();
    EXPECT_EQ(HourGlassCount(), 0);
    EXPECT_EQ(calls.back(), false);
    SetHourGlassHook({});
}

TEST(Version, FileVersionText)
{
    EXPECT_EQ(FileVersionInfoToText(std::nullopt), QStringLiteral("Unknown"));
    // Each of the two words holds two 16-bit numbers, the higher one first. 3 << 16 | 1 gives
    // "3.1", and 4 << 16 | 1207 gives release 4 and build 1207.
    EXPECT_EQ(FileVersionInfoToText(TFileVersionInfo{3u << 16 | 1u, 4u << 16 | 1207u}),
              QStringLiteral("3.1.4 (Build 1207)"));
    const QString expected = QStringLiteral("%1.%2.%3 (Build %4)")
                                 .arg(TARNEL_VERSION_MAJOR)
                                 .arg(TARNEL_VERSION_MINOR)
                                 .arg(TARNEL_VERSION_RELEASE)
                                 .arg(TARNEL_VERSION_BUILD);
    EXPECT_EQ(GetFileVersionText(QCoreApplication::applicationFilePath()), expected);
    EXPECT_EQ(GetFileVersionText(GetExeFolder() + QStringLiteral("no-such-program")), QStringLiteral("Unknown"));
    // A program that exists but has no version to read gives the same text as a missing one.
    EXPECT_EQ(GetFileVersionText(QStringLiteral("/bin/sh")), QStringLiteral("Unknown"));
}
