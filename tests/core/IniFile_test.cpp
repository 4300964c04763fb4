#include "Tarnel.Exceptions.h"
#include "Tarnel.IniFile.h"
#include "TestSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace tarnel;
using tarnel::test::ReadWholeFile;
using tarnel::test::WriteWholeFile;

class IniFileTest : public testing::Test {
protected:
    QString Path(const QString& name = QStringLiteral("a.ini")) const { return m_dir.filePath(name); }
    QTemporaryDir m_dir;
};

TEST_F(IniFileTest, ReadsAsTheProfileApiDoes)
{
    WriteWholeFile(Path(), "; comment\r\n"
                           "[Settings]\r\n"
                           "  Name  =  padded value  \r\n"
                           "Quoted=\"  kept blanks \"\r\n"
                           "Single='x'\r\n"
                           "Inner=a \"b\" c\r\n"
                           "Half=\"open\n"
                           "Empty=\r\n"
                           "Number= 42 \n"
                           "Bad=4x\n"
                           "Dup=first\n"
                           "dup=second\n"
                           "no equals sign\n"
                           "\n"
                           "[ Other ]\n"
                           "Name=other\n"
                           "[settings]\n"
                           "Late=ignored, the first section of a name is the one read\n");
    const TIniFile ini(Path());
    const struct {
        const char* section;
        const char* key;
        const char* value;
    } kCases[] = {
        {"Settings", "Name", "padded value"},
        {"SETTINGS", "name", "padded value"},
        {"Settings", "Quoted", "  kept blanks "},
        {"Settings", "Single", "x"},
        {"Settings", "Inner", "a \"b\" c"},
        {"Settings", "Half", "\"open"},
        {"Settings", "Empty", ""},
        {"Settings", "DUP", "first"},
        {"Other", "Name", "other"},
        {"Settings", "Missing", "<default>"},
        {"Nowhere", "Name", "<default>"},
        {"Settings", "Late", "<default>"},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(ini.ReadString(QLatin1String(c.section), QLatin1String(c.key), QStringLiteral("<default>")),
                  QString::fromUtf8(c.value))
            << c.section << "/" << c.key;
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("settings"), QStringLiteral("Number"), -1), 42);
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("settings"), QStringLiteral("Bad"), -1), -1);
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("settings"), QStringLiteral("Empty"), -1), -1);
    EXPECT_TRUE(ini.ReadBool(QStringLiteral("settings"), QStringLiteral("Number"), false));
    EXPECT_TRUE(ini.SectionExists(QStringLiteral("other")));
    EXPECT_TRUE(ini.ValueExists(QStringLiteral("Settings"), QStringLiteral("EMPTY")));
    EXPECT_EQ(ini.ReadSections(), QStringList({"Settings", "Other"}));
    EXPECT_EQ(ini.ReadSection(QStringLiteral("settings")),
              QStringList({"Name", "Quoted", "Single", "Inner", "Half", "Empty", "Number", "Bad", "Dup"}));
}

TEST_F(IniFileTest, WritingKeepsEverythingElse)
{
    WriteWholeFile(Path(), "; keep me\n"
                           "[First]\n"
                           "MixedCase=1\n"
                           "B=2\n"
                           "\n"
                           "[Second]\n"
                           "C=3\n");
    {
        TIniFile ini(Path());
        ini.WriteString(QStringLiteral("first"), QStringLiteral("MIXEDCASE"), QStringLiteral("changed"));
        ini.WriteString(QStringLiteral("FIRST"), QStringLiteral("New"), QStringLiteral("x y"));
        ini.WriteInteger(QStringLiteral("Third"), QStringLiteral("N"), -7);
        ini.WriteBool(QStringLiteral("Second"), QStringLiteral("Flag"), true);
    }
    EXPECT_EQ(ReadWholeFile(Path()), QByteArray("; keep me\r\n"
                                                "[First]\r\n"
                                                "MixedCase=changed\r\n"
                                                "B=2\r\n"
                                                "New=x y\r\n"
                                                "\r\n"
                                                "[Second]\r\n"
                                                "C=3\r\n"
                                                "Flag=1\r\n"
                                                "\r\n"
                                                "[Third]\r\n"
                                                "N=-7\r\n"));

    TIniFile ini(Path());
    ini.DeleteKey(QStringLiteral("first"), QStringLiteral("b"));
    ini.EraseSection(QStringLiteral("second"));
    EXPECT_EQ(TIniFile(Path()).ReadSections(), QStringList({"First", "Third"}));
    EXPECT_FALSE(TIniFile(Path()).ValueExists(QStringLiteral("First"), QStringLiteral("B")));
}

TEST_F(IniFileTest, DeferredWritesWaitForUpdateFile)
{
    TIniFile ini(Path(), TIniFile::TWriteMode::Deferred);
    ini.WriteString(QStringLiteral("S"), QStringLiteral("K"), QStringLiteral("V"));
    EXPECT_FALSE(QFile::exists(Path()));
    EXPECT_EQ(ini.ReadString(QStringLiteral("s"), QStringLiteral("k"), QString()), QStringLiteral("V"));
    ini.UpdateFile();
    EXPECT_EQ(ReadWholeFile(Path()), QByteArray("[S]\r\nK=V\r\n"));
}

TEST_F(IniFileTest, ALineBreakInAValueCannotForgeAKey)
{
    TIniFile ini(Path());
    ini.WriteString(QStringLiteral("S"), QStringLiteral("Name"), QStringLiteral("a\r\n[Evil]\nKey=1"));
    const TIniFile back(Path());
    EXPECT_FALSE(back.SectionExists(QStringLiteral("Evil")));
    EXPECT_EQ(back.ReadString(QStringLiteral("S"), QStringLiteral("Name"), QString()),
              QStringLiteral("a  [Evil] Key=1"));
}

TEST_F(IniFileTest, TextIsUtf8WithAWindows1252Fallback)
{
    WriteWholeFile(Path(QStringLiteral("old.ini")), "[S]\r\nName=Caf\xE9\r\n");
    WriteWholeFile(Path(QStringLiteral("new.ini")), "\xEF\xBB\xBF[S]\nName=Caf\xC3\xA9\n");
    for (const QString& name : {QStringLiteral("old.ini"), QStringLiteral("new.ini")})
        EXPECT_EQ(TIniFile(Path(name)).ReadString(QStringLiteral("S"), QStringLiteral("Name"), QString()),
                  QString::fromUtf8("Caf\u00E9"))
            << name.toStdString();
    TIniFile ini(Path(QStringLiteral("old.ini")));
    ini.WriteString(QStringLiteral("S"), QStringLiteral("Other"), QStringLiteral("x"));
    EXPECT_EQ(ReadWholeFile(Path(QStringLiteral("old.ini"))), QByteArray("[S]\r\nName=Caf\xC3\xA9\r\nOther=x\r\n"));
}

TEST_F(IniFileTest, MissingFileIsEmptyAndOversizedFileIsRefused)
{
    const TIniFile missing(Path(QStringLiteral("none.ini")));
    EXPECT_TRUE(missing.ReadSections().isEmpty());
    EXPECT_FALSE(QFile::exists(Path(QStringLiteral("none.ini"))));

    QFile big(Path(QStringLiteral("big.ini")));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    ASSERT_TRUE(big.resize(TIniFile::kMaxFileBytes + 1));
    big.close();
    EXPECT_THROW(TIniFile{Path(QStringLiteral("big.ini"))}, EFileError);
}

TEST_F(IniFileTest, OnlyRegularFilesAreReadAndNeverBlock)
{
    const QString fifo = Path(QStringLiteral("fifo.ini"));
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    const QString zero = Path(QStringLiteral("zero.ini"));
    ASSERT_EQ(::symlink("/dev/zero", zero.toLocal8Bit().constData()), 0);
    for (const QString& path : {fifo, zero, m_dir.path()}) {
        try {
            TIniFile ini(path);
            ADD_FAILURE() << "read " << qPrintable(path);
        } catch (const EFileError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Cannot open file \"%1\". \"%1\" is not a regular file.").arg(path));
        }
    }
}
