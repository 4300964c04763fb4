// databases.conf: reading, editing alias by alias with everything else kept, writing through a symbolic
// link, refusing what would break the file, and the run's server accepting what was written.
#include "MaintenanceSupport.h"
#include "TestSupport.h"
#include "Tarnel.Database.AliasIncludes.h"
#include "Tarnel.Database.Aliases.h"
#include "Tarnel.Database.ServerFiles.h"
#include "Tarnel.Exceptions.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnel;

namespace {

const char* const kConf = "# Aliases of this server\n"
                          "employee = /data/employee.fdb   # the sample\n"
                          "  # commented = /not/an/alias.fdb\n"
                          "noPath =\n"
                          "text # with = after the comment\n"
                          "\n"
                          "tuned = /data/tuned.fdb\n"
                          "{\n"
                          "    DefaultDbCachePages = 512\n"
                          "}\n"
                          "include more.conf\n"
                          "last = /data/last.fdb\n";

class AliasesFile : public ::testing::Test {
protected:
    QString write(const QByteArray& text, const char* name = "databases.conf")
    {
        QFile f(m_dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        return f.fileName();
    }
    QByteArray read(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static QStringList Names(const TDatabasesConf& conf)
    {
        QStringList n;
        for (const auto& a : conf.Aliases())
            n << a.Name + "=" + a.Path;
        return n;
    }
    QTemporaryDir m_dir;
};

TEST_F(AliasesFile, ListsOnlyAliasLinesOutsideBlocks)
{
    TDatabasesConf conf(write(kConf));
    conf.Load();
    EXPECT_EQ(Names(conf),
              (QStringList{"employee=/data/employee.fdb", "tuned=/data/tuned.fdb", "last=/data/last.fdb"}));
    EXPECT_EQ(conf.Aliases()[1].Line, 6);
}

TEST_F(AliasesFile, EditKeepsTheCommentAndEverythingElse)
{
    const QString path = write(kConf);
    TDatabasesConf conf(path);
    conf.Load();
    conf.EditAlias("EMPLOYEE", "/data/new.fdb");
    conf.EditAlias("tuned", "/data/tuned2.fdb");
    EXPECT_EQ(read(path), "# Aliases of this server\n"
                          "employee = /data/new.fdb # the sample\n"
                          "  # commented = /not/an/alias.fdb\n"
                          "\n"
                          "tuned = /data/tuned2.fdb\n"
                          "{\n"
                          "    DefaultDbCachePages = 512\n"
                          "}\n"
                          "include more.conf\n"
                          "last = /data/last.fdb\n");
}

TEST_F(AliasesFile, AddAppendsAndRefusesDuplicatesAndBreakingTexts)
{
    const QString path = write("a = /x.fdb\n");
    TDatabasesConf conf(path);
    conf.Load();
    try {
        conf.AddAlias("A", "/y.fdb");
        ADD_FAILURE();
    } catch (const ETarnelError& e) {
        EXPECT_EQ(e.message(), "The alias \"A\" already exists.");
    }
    const struct {
        const char* name;
        const char* path;
    } kRefused[] = {
        {"", "/y.fdb"},
        {"two words", "/y.fdb"},
        {"b=c", "/y.fdb"},
        {"b#", "/y.fdb"},
        {"{b", "/y.fdb"},
        {"b", ""},
        {"b", "/y\n.fdb"},
        {"b", "/y#.fdb"},
        {"b", " /y.fdb"},
        {"b", "{"},
        {"b\nc = /z.fdb", "/y.fdb"},
    };
    for (const auto& c : kRefused) {
        EXPECT_THROW(conf.AddAlias(c.name, c.path), ETarnelError) << c.name << " " << c.path;
    }
    EXPECT_EQ(read(path), "a = /x.fdb\n");
    conf.AddAlias("b", "/data/b.fdb");
    EXPECT_EQ(read(path), "a = /x.fdb\nb = /data/b.fdb\n");
}

// An alias named like the include keyword stays an alias when written: a blank after the name would make the
// line an include.
TEST_F(AliasesFile, AnAliasNamedIncludeStaysAnAlias)
{
    const QString path = write("Include=/data/old.fdb\n");
    TDatabasesConf conf(path);
    conf.Load();
    conf.EditAlias("include", "/data/new.fdb");
    conf.AddAlias("INCLUDE2", "/data/two.fdb");
    EXPECT_EQ(read(path), "Include= /data/new.fdb\nINCLUDE2 = /data/two.fdb\n");
    TDatabasesConf again(path);
    again.Load();
    EXPECT_EQ(Names(again), (QStringList{"Include=/data/new.fdb", "INCLUDE2=/data/two.fdb"}));
    EXPECT_TRUE(again.Includes().isEmpty());
}

TEST_F(AliasesFile, DeleteTakesTheAliasBlockWithIt)
{
    const QString path = write(kConf);
    TDatabasesConf conf(path);
    conf.Load();
    conf.DeleteAlias("tuned");
    EXPECT_EQ(read(path), "# Aliases of this server\n"
                          "employee = /data/employee.fdb   # the sample\n"
                          "  # commented = /not/an/alias.fdb\n"
                          "\n"
                          "include more.conf\n"
                          "last = /data/last.fdb\n");
    EXPECT_THROW(conf.DeleteAlias("tuned"), ETarnelError);
}

TEST_F(AliasesFile, WrittenThroughTheLinkKeepingTheMode)
{
    const QString real = write("a = /x.fdb\n", "real.conf");
    ASSERT_EQ(::chmod(QFile::encodeName(real).constData(), 0640), 0);
    const QString link = m_dir.filePath("databases.conf");
    ASSERT_TRUE(QFile::link(real, link));
    TDatabasesConf conf(link);
    conf.Load();
    conf.AddAlias("b", "/y.fdb");
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(read(real), "a = /x.fdb\nb = /y.fdb\n");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(real).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(AliasesFile, EveryWriteMovesTheModificationTimeOnByWholeSeconds)
{
    // The server re-reads the file when its time in seconds changes; two edits in one second must both count.
    const QString path = write("a = /x.fdb\n");
    TDatabasesConf conf(path);
    conf.Load();
    const auto seconds = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
        return st.st_mtim.tv_sec;
    };
    const time_t first = seconds();
    conf.AddAlias("b", "/y.fdb");
    const time_t second = seconds();
    conf.EditAlias("b", "/z.fdb");
    EXPECT_GT(second, first);
    EXPECT_GT(seconds(), second);
}

TEST_F(AliasesFile, AMissingFileIsEmptyAndCreatedByTheFirstSave)
{
    TDatabasesConf conf(m_dir.filePath("none.conf"));
    conf.Load();
    EXPECT_TRUE(conf.Aliases().isEmpty());
    conf.AddAlias("a", "/x.fdb");
    EXPECT_EQ(read(m_dir.filePath("none.conf")), "a = /x.fdb\n");
    EXPECT_TRUE(TDatabasesConf::DefaultFileName().endsWith("/databases.conf"));
}

TEST_F(AliasesFile, LinesNotEditedKeepTheirBytes)
{
    // A Windows-1252 file with CR LF ends and a last line without one, and a UTF-8 file with a mark: each
    // edit, add and delete leaves every other line's bytes alone and writes its own line in the file's encoding.
    const struct {
        QByteArray in;
        QByteArray out;
    } kCases[] = {
        {"# caf\xE9 databases\r\n"
         "latin =\t/data/caf\xE9.fdb\r\n"
         "edited = /data/old.fdb   # r\xE9sum\xE9\r\n"
         "gone = /data/gone.fdb\r\n"
         "last = /data/last.fdb",
         "# caf\xE9 databases\r\n"
         "latin =\t/data/caf\xE9.fdb\r\n"
         "edited = /data/cr\xE8me.fdb # r\xE9sum\xE9\r\n"
         "last = /data/last.fdb\r\n"
         "added = /data/\xFC.fdb\r\n"},
        {"\xEF\xBB\xBF"
         "edited = /data/old.fdb\n"
         "utf8   =   /data/caf\xC3\xA9.fdb\n"
         "gone = /data/gone.fdb\n",
         "\xEF\xBB\xBF"
         "edited = /data/cr\xC3\xA8me.fdb\n"
         "utf8   =   /data/caf\xC3\xA9.fdb\n"
         "added = /data/\xC3\xBC.fdb\n"},
    };
    for (const auto& c : kCases) {
        const QString path = write(c.in);
        TDatabasesConf conf(path);
        conf.Load();
        conf.EditAlias("edited", QString::fromUtf8("/data/cr\u00E8me.fdb"));
        conf.DeleteAlias("gone");
        conf.AddAlias("added", QString::fromUtf8("/data/\u00FC.fdb"));
        EXPECT_EQ(read(path), c.out) << c.in.toStdString();
    }

    // A mark after a blank is part of the line's text, read before and after an edit of its alias, also on
    // the first line, where a mark at the very start would be the file's.
    for (const QByteArray& in : {QByteArray("a = /x.fdb\n\r\xEF\xBB\xBF" "b = /y.fdb\n"),
                                QByteArray(" \xEF\xBB\xBF" "b = /y.fdb\na = /x.fdb\n")}) {
        const QString marked = write(in);
        const QString name = QString(QChar(0xFEFF)) + QLatin1Char('b');
        TDatabasesConf conf(marked);
        conf.Load();
        ASSERT_TRUE(conf.Contains(name)) << in.toStdString();
        conf.EditAlias(name, "/z.fdb");
        TDatabasesConf again(marked);
        again.Load();
        EXPECT_EQ(again.Aliases().size(), 2);
        EXPECT_TRUE(again.Contains(name)) << read(marked).toStdString();
        EXPECT_TRUE(again.Contains("a"));
    }

    // A path the file's encoding cannot hold is refused; the file stays as it was.
    const QByteArray latin = "a = /data/caf\xE9.fdb\n";
    const QString path = write(latin);
    TDatabasesConf conf(path);
    conf.Load();
    EXPECT_EQ(conf.Aliases().first().Path, QString::fromUtf8("/data/caf\u00E9.fdb"));
    EXPECT_THROW(conf.EditAlias("a", QString::fromUtf8("/data/\u65E5\u672C.fdb")), ETarnelError);
    EXPECT_THROW(conf.AddAlias("b", QString::fromUtf8("/data/\u65E5\u672C.fdb")), ETarnelError);
    EXPECT_EQ(read(path), latin);
}

// The run's server keeps its own databases.conf in its root folder, the parent of its data folder.
TEST_F(AliasesFile, AFifoIsNeitherReadNorCopied)
{
    // The aliases file and a server file to be copied aside (the import's security database), each a FIFO.
    const QString copy = m_dir.filePath("copy");
    const auto refused = [](const QString& fifo) {
        return QStringLiteral("Cannot open file \"%1\". \"%1\" is not a regular file.").arg(fifo);
    };
    const struct {
        const char* name;
        std::function<void(const QString& fifo)> read;
        std::function<QString(const QString& fifo)> expected;
    } kCases[] = {
        {"databases.conf", [](const QString& fifo) { TDatabasesConf(fifo).Load(); }, refused},
        {"security.fdb", [&](const QString& fifo) { CopyFileExclusive(fifo, copy, getuid(), getgid(), 0600); },
         [&](const QString& fifo) {
             return QStringLiteral("Could not copy the file \"%1\" to \"%2\": %3").arg(fifo, copy, refused(fifo));
         }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const QString fifo = m_dir.filePath(QLatin1String(c.name));
        EXPECT_EQ(test::ErrorOfReadingFifo(fifo, [&] { c.read(fifo); }), c.expected(fifo));
        EXPECT_FALSE(QFileInfo::exists(copy));
    }
}

TEST(AliasesServer, TheServerOpensADatabaseByTheAliasWritten)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    test::ServerAliasesLock lock(server);
    auto db = test::FbTestDatabase::createOnServer(server);
    const QString confPath = QFileInfo(server.dataDir).dir().filePath("databases.conf");
    ASSERT_TRUE(QFileInfo::exists(confPath)) << confPath.toStdString();
    const QString alias = QStringLiteral("tnl_alias_%1").arg(getpid());

    TDatabasesConf conf(confPath);
    conf.Load();
    const QStringList before = conf.Lines();
    conf.AddAlias(alias, db->path());
    platform::FbLoginParams login = db->login();
    login.database = alias;
    {
        platform::FbAttachment a;
        EXPECT_NO_THROW(a.attach(login));
    }
    // An edited path is followed; a deleted alias no longer opens.
    conf.EditAlias(alias, db->dir() + "/missing.fdb");
    {
        platform::FbAttachment a;
        EXPECT_THROW(a.attach(login), platform::EFIBError);
    }
    conf.EditAlias(alias, db->path());
    conf.DeleteAlias(alias);
    EXPECT_EQ(conf.Lines(), before);
    platform::FbAttachment a;
    EXPECT_THROW(a.attach(login), platform::EFIBError);
}

// The server reads a path's bytes as they stand: an edit of one alias must not re-encode another's.
TEST(AliasesServer, AnotherAliasWithALatin1PathStillOpensAfterAnEdit)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    test::ServerAliasesLock lock(server);
    auto db = test::FbTestDatabase::createOnServer(server);
    const QString confPath = test::ServerAliasesLock::ConfPath(server);
    QFile confFile(confPath);
    ASSERT_TRUE(confFile.open(QIODevice::ReadOnly));
    const QByteArray before = confFile.readAll();
    confFile.close();

    // The database under a name holding the byte 0xE9, as a Windows machine's file would be named.
    const QByteArray plain = QFile::encodeName(db->path());
    const QByteArray latin = QFile::encodeName(db->dir()) + "/caf\xE9.fdb";
    ASSERT_EQ(::rename(plain.constData(), latin.constData()), 0);
    struct PutBack {
        QString conf;
        QByteArray bytes, plain, latin;
        ~PutBack()
        {
            ::rename(latin.constData(), plain.constData());
            try {
                ReplaceServerFile(conf, bytes);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        }
    } putBack{confPath, before, plain, latin};
    const QByteArray tag = QByteArray::number(getpid());
    // Written as a person's editor would; the time moves on so the server reads it again.
    ReplaceServerFile(confPath,
                      before + "tnl_latin_" + tag + " = " + latin + "\ntnl_other_" + tag + " = " + plain + "\n");
    platform::FbLoginParams login = db->login();
    login.database = QStringLiteral("tnl_latin_%1").arg(getpid());
    const auto opens = [&] {
        try {
            platform::FbAttachment a;
            a.attach(login);
            return true;
        } catch (const platform::EFIBError& e) {
            ADD_FAILURE() << e.message().toStdString();
            return false;
        }
    };
    ASSERT_TRUE(opens()) << "the server reads the alias as written";

    TDatabasesConf conf(confPath);
    conf.Load();
    conf.EditAlias(QStringLiteral("tnl_other_%1").arg(getpid()), db->dir() + "/other.fdb");
    EXPECT_TRUE(opens());
    QFile after(confPath);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_TRUE(after.readAll().startsWith(before));
}

} // namespace

namespace {

// What a list of included aliases reads as: "name=path@file relative to the folder".
QStringList Listed(const TIncludedAliases& found, const QDir& dir)
{
    QStringList out;
    for (const TIncludedAlias& a : found.Aliases)
        out << a.Name + QLatin1Char('=') + a.Path + QLatin1Char('@') + dir.relativeFilePath(a.File);
    return out;
}

void Put(const QDir& dir, const QString& name, const QByteArray& text)
{
    ASSERT_TRUE(QDir().mkpath(QFileInfo(dir.filePath(name)).absolutePath()));
    QFile f(dir.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

} // namespace

// Files a databases.conf includes, as the server reads them: relative to the including file, wildcards in any
// part, $(this), nested includes, each file once; the include lines themselves are no aliases and stay.
TEST_F(AliasesFile, IncludedFilesAreReadAsTheServerReadsThem)
{
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    Put(dir, "databases.conf",
        "own = /data/own.fdb\n"
        "include conf.d/*.conf   # the packages' aliases\n"
        "INCLUDE\textra.conf\n"
        "include $(this)/extra.conf\n"
        "include */nested.conf\n"
        "{\n"
        "  include block.conf\n"
        "}\n");
    Put(dir, "conf.d/10-b.conf", "b = /data/b.fdb\n# c = /data/commented.fdb\n");
    Put(dir, "conf.d/20-c.conf", "c = /data/c.fdb\ninclude ../loop.conf\n");
    Put(dir, "conf.d/.hidden.conf", "hidden = /data/hidden.fdb\n");
    Put(dir, "conf.d/notes.txt", "notes = /data/notes.fdb\n");
    ASSERT_TRUE(QDir().mkpath(dir.filePath("conf.d/folder.conf")));
    Put(dir, "extra.conf", "extra = /data/extra.fdb\n");
    Put(dir, "loop.conf", "loop = /data/loop.fdb\ninclude databases.conf\ninclude loop.conf\n");
    Put(dir, "sub/nested.conf", "nested = /data/nested.fdb\n");
    Put(dir, "block.conf", "block = /data/block.fdb\n");

    TDatabasesConf conf(dir.filePath("databases.conf"));
    conf.Load();
    EXPECT_EQ(conf.Includes(), (QStringList{"conf.d/*.conf", "extra.conf", "$(this)/extra.conf", "*/nested.conf"}));
    EXPECT_EQ(Names(conf), QStringList{"own=/data/own.fdb"});
    const TIncludedAliases found = ReadIncludedAliases(conf);
    EXPECT_EQ(Listed(found, dir), (QStringList{"b=/data/b.fdb@conf.d/10-b.conf", "c=/data/c.fdb@conf.d/20-c.conf",
                                               "loop=/data/loop.fdb@loop.conf", "extra=/data/extra.fdb@extra.conf",
                                               "nested=/data/nested.fdb@sub/nested.conf"}));
    EXPECT_TRUE(found.Problems.isEmpty()) << found.Problems.join('\n').toStdString();

    // An edit keeps the include lines, and the included files are never written.
    conf.EditAlias("own", "/data/own2.fdb");
    EXPECT_TRUE(test::ReadWholeFile(dir.filePath("databases.conf")).startsWith("own = /data/own2.fdb\n"
                                                                              "include conf.d/*.conf"));
    EXPECT_EQ(test::ReadWholeFile(dir.filePath("extra.conf")), "extra = /data/extra.fdb\n");
}

// What cannot be read is said, include by include, and the rest is still listed; nothing past the bounds is read.
TEST_F(AliasesFile, IncludeProblemsAndBoundsAreReported)
{
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    QByteArray main = "include missing.conf\n"
                      "include fifo.conf\n"
                      "include big.conf\n"
                      "include $(nowhere)/x.conf\n"
                      "include chain0.conf\n"
                      "include ok.conf\n"
                      "include many/*.conf\n";
    Put(dir, "databases.conf", main);
    ASSERT_EQ(mkfifo(QFile::encodeName(dir.filePath("fifo.conf")).constData(), 0600), 0);
    Put(dir, "big.conf", QByteArray(4 * 1024 * 1024 + 1, '#'));
    for (int i = 0; i < kMaxIncludeDepth + 2; ++i)
        Put(dir, QStringLiteral("chain%1.conf").arg(i),
            QStringLiteral("chain%1 = /data/%1.fdb\ninclude chain%2.conf\n").arg(i).arg(i + 1).toUtf8());
    Put(dir, "ok.conf", "ok = /data/ok.fdb\n");
    for (int i = 0; i < kMaxIncludedFiles + 5; ++i)
        Put(dir, QStringLiteral("many/%1.conf").arg(i, 3, 10, QLatin1Char('0')),
            QStringLiteral("m%1 = /data/m.fdb\n").arg(i).toUtf8());

    TDatabasesConf conf(dir.filePath("databases.conf"));
    conf.Load();
    const TIncludedAliases found = ReadIncludedAliases(conf);
    const QStringList listed = Listed(found, dir);
    // The chain is read to the depth bound, the file after it still.
    for (int i = 0; i < kMaxIncludeDepth; ++i)
        EXPECT_TRUE(listed.contains(QStringLiteral("chain%1=/data/%1.fdb@chain%1.conf").arg(i))) << i;
    EXPECT_FALSE(listed.contains(QStringLiteral("chain%1=/data/%1.fdb@chain%1.conf").arg(kMaxIncludeDepth)));
    EXPECT_TRUE(listed.contains("ok=/data/ok.fdb@ok.conf"));
    // Never more files than the bound, all included ones counted.
    EXPECT_LE(found.Aliases.size(), kMaxIncludedFiles);
    const QString problems = found.Problems.join('\n');
    for (const char* expected : {"\"include missing.conf\" in ", "missing.conf does not exist",
                                 "\"include fifo.conf\" in ", "is not a regular file", "\"include big.conf\" in ",
                                 "larger than", "$(nowhere) names no folder known here",
                                 "includes nest deeper than 8 files", "more than 64 files are included"})
        EXPECT_TRUE(problems.contains(QLatin1String(expected))) << expected << "\n" << problems.toStdString();
}
