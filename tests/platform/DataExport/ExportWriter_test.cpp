// Export specifications and the files the writer makes from them; the export component's folder rule.
#include "TestSupport.h"

#include "DataExport/ExportWriter.h"
#include "TNL_frmSMEWizU.h"

#include <QDir>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnel;
using namespace tarnel::platform;
using namespace tarnel::test;

namespace {

// Feeds small tables held in memory to the export writer and compares the files it makes, mostly
// byte for byte. WriteExport takes the columns and then pulls rows from the source until it has no
// more, so a source serves one export and each further export gets a new one. The tests cover how
// a specification is read, the delimited, fixed-width, HTML and XML forms, and what happens when a
// format or a folder cannot be used. The component test checks where a bare file name ends up, and
// the last test writes as an ordinary user into a folder closed to new files.
class TableRows : public ExportRowSource {
public:
    TableRows(QList<ExportColumn> columns, QList<QStringList> rows)
        : m_columns(std::move(columns)), m_rows(std::move(rows))
    {
    }
    QList<ExportColumn> Columns() const override { return m_columns; }
    // Hands out the row at m_at and moves on. At the end it returns false and leaves values as it
    // was; nothing sets m_at back.
    bool Next(QStringList& values) override
    {
        if (m_at >= m_rows.size())
            return false;
        values = m_rows[m_at++];
        return true;
    }

private:
    QList<ExportColumn> m_columns;
    QList<QStringList> m_rows;
    qsizetype m_at = 0;
};

// Five rows for five cases of delimited text: nothing special, the separator, the qualifier, a
// line break and an empty value.
TableRows Sample()
{
    return TableRows({{"ID", "Id"}, {"HOST_NAME", "Host Name"}},
                     {{"1", "plain"}, {"2", "semi;colon"}, {"3", "say \"hi\""}, {"4", "two\r\nlines"}, {"5", ""}});
}

} // namespace

TEST(ExportSpecification, SettingsAreReadIgnoringCaseAndUnknownNamesReportedOnce)
{
    // Mixes upper and lower case, blanks around a value and characters given by their code. The
    // section line must be neither taken as a setting nor reported.
    const ExportSpecification s = ExportSpecification::Parse(
        "[Export]\r\ntabletype=teHTML\r\nFILENAME= C:\\out\\a.htm \r\nSeparator=#9\r\nRecordSeparator=#13#10\r\n"
        "TextQualifier='\r\nFixed=True\r\nAddTitle=False\r\nHeader=Top "
        "line\r\nFooter=End\r\nCharacterSet=csANSI_WINDOWS\r\n"
        "RowsPerFile=500\r\nTableName=Hosts\r\nLayout=elColor\r\nColorStyle=1\r\ncolorstyle=2\r\nSkip=3\r\n\r\n");
    EXPECT_EQ(s.TableType, QStringLiteral("teHTML"));
    // The blanks on both sides of the value are trimmed.
    EXPECT_EQ(s.FileName, QStringLiteral("C:\\out\\a.htm"));
    // A number sign with a code stands for that character: #9 is a tab, and #13#10 is a carriage
    // return with a line feed.
    EXPECT_EQ(s.Separator, QStringLiteral("\t"));
    EXPECT_EQ(s.RecordSeparator, QStringLiteral("\r\n"));
    EXPECT_EQ(s.TextQualifier, QStringLiteral("'"));
    EXPECT_TRUE(s.Fixed);
    EXPECT_FALSE(s.AddTitle);
    EXPECT_EQ(s.Header, QStringLiteral("Top line"));
    EXPECT_EQ(s.Footer, QStringLiteral("End"));
    EXPECT_EQ(s.CharacterSet, QStringLiteral("csANSI_WINDOWS"));
    EXPECT_EQ(s.RowsPerFile, 500);
    EXPECT_EQ(s.TableName, QStringLiteral("Hosts"));
    EXPECT_EQ(s.Layout, QStringLiteral("elColor"));
    // ColorStyle occurs twice in different case and is reported once, in the spelling that came
    // first.
    EXPECT_EQ(s.UnknownNames, (QStringList{QStringLiteral("ColorStyle"), QStringLiteral("Skip")}));

    // The defaults, and a designer's diagram after the settings (a length and its text) is not read.
    const ExportSpecification d = ExportSpecification::Parse(QByteArray("FileName=x.txt\r\n")
                                                             + QByteArray("\x0B\x00\x00\x00", 4) + "Kind=diagram\r\n");
    // Only the file name was given, so these are the defaults.
    EXPECT_EQ(d.TableType, QStringLiteral("teText"));
    EXPECT_EQ(d.Separator, QStringLiteral(";"));
    EXPECT_EQ(d.TextQualifier, QStringLiteral("\""));
    EXPECT_TRUE(d.AddTitle);
    EXPECT_FALSE(d.Fixed);
    EXPECT_TRUE(d.UnknownNames.isEmpty());
    // Kind comes after the binary length, where reading has stopped: it is neither a value nor an
    // unknown name.
    EXPECT_FALSE(d.Values.contains(QStringLiteral("Kind")));
}

TEST(ExportWriter, DelimitedTextQualifiesWhatWouldBreakARow)
{
    QTemporaryDir dir;
    ExportSpecification s;
    s.FileName = dir.filePath(QStringLiteral("a.csv"));
    s.Header = QStringLiteral("Hosts");
    s.Footer = QStringLiteral("-- end");
    TableRows rows = Sample();
    QList<int> progress;
    // The source cannot say how many rows it has, so the maximum is 0 and only the current count
    // moves. The third argument is left as it is.
    const ExportStatistic stat = WriteExport(s, rows, [&](int cur, int max, bool&) {
        EXPECT_EQ(max, 0);
        progress << cur;
    });
    // Counts rows only, not the header, the titles or the footer.
    EXPECT_EQ(stat.TotalRecords, 5);
    EXPECT_EQ(progress, (QList<int>{1, 2, 3, 4, 5}));
    // Only values that need it are qualified. In the third row the inner quotes are doubled and
    // the whole is quoted; in the fifth the empty value leaves nothing after the separator.
    EXPECT_EQ(ReadWholeFile(s.FileName), QByteArray("Hosts\r\nId;Host Name\r\n1;plain\r\n2;\"semi;colon\"\r\n"
                                                    "3;\"say \"\"hi\"\"\"\r\n4;\"two\r\nlines\"\r\n5;\r\n-- end\r\n"));
}

TEST(ExportWriter, FixedWidthCharacterSetsAndSplitFiles)
{
    QTemporaryDir dir;
    ExportSpecification s;
    s.FileName = dir.filePath(QStringLiteral("fixed.txt"));
    s.Fixed = true;
    s.CharacterSet = QStringLiteral("csANSI_WINDOWS");
    // The widths are 4 for "café" and 5 for "22222", with one blank between columns. The é counts
    // as one character and is one byte, E9, in this character set.
    TableRows rows({{"A", "A"}, {"B", "Bee"}}, {{"café", "1"}, {"x", "22222"}});
    WriteExport(s, rows, {});
    EXPECT_EQ(ReadWholeFile(s.FileName), QByteArray("A    Bee  \r\ncaf\xE9"
                                                    " 1    \r\nx    22222\r\n"));

    ExportSpecification split;
    split.FileName = dir.filePath(QStringLiteral("part.csv"));
    // Five rows at two per file give files of 2, 2 and 1 rows. The first keeps its name; the
    // others get their number before the extension.
    split.RowsPerFile = 2;
    split.AddTitle = false;
    TableRows five = Sample();
    const ExportStatistic stat = WriteExport(split, five, {});
    EXPECT_EQ(stat.Files,
              (QStringList{dir.filePath(QStringLiteral("part.csv")), dir.filePath(QStringLiteral("part_2.csv")),
                           dir.filePath(QStringLiteral("part_3.csv"))}));
    // The third file holds only the last row, and no title line because titles are off.
    EXPECT_EQ(ReadWholeFile(stat.Files[2]), QByteArray("5;\r\n"));
}

TEST(ExportWriter, FixedWidthKeepsEveryColumnAtItsPlaceAndOneRecordPerLine)
{
    QTemporaryDir dir;
    // Titles count for the widths only when they are written: "Host Name" makes the second column
    // 9 wide in the first case, while the second case goes by its values. There each of CR, LF and
    // tab becomes one blank, so "two  lines" is 10 wide and "tab here" gets two blanks more. In
    // the third, the character takes two units in a QString but counts as one.
    const struct {
        const char* what;
        bool addTitle;
        QList<QStringList> rows;
        QByteArray expected;
    } kCases[] = {
        {"values that fill their column touch no neighbour",
         true,
         {{"12345", "abc"}, {"1", "abcdef"}},
         "Id    Host Name\r\n12345 abc      \r\n1     abcdef   \r\n"},
        {"a line break inside a value stays inside its record",
         false,
         {{"4", "two\r\nlines"}, {"5", "tab\there"}},
         "4 two  lines\r\n5 tab here  \r\n"},
        {"a character outside the basic plane is one character wide", false, {{"1", "\U0001F600"}, {"2", "ab"}},
         "1 \xF0\x9F\x98\x80 \r\n2 ab\r\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        ExportSpecification s;
        s.FileName = dir.filePath(QStringLiteral("fixed.txt"));
        s.Fixed = true;
        s.AddTitle = c.addTitle;
        TableRows rows({{"ID", "Id"}, {"HOST_NAME", "Host Name"}}, c.rows);
        WriteExport(s, rows, {});
        const QByteArray file = ReadWholeFile(s.FileName);
        EXPECT_EQ(file, c.expected) << file.toStdString();
        // A line break that slipped through from a value would show here as one line too many.
        EXPECT_EQ(file.count('\n'), c.rows.size() + (c.addTitle ? 1 : 0));
    }
}

TEST(ExportWriter, XmlKeepsACarriageReturnOfAValue)
{
    QTemporaryDir dir;
    ExportSpecification xml;
    xml.TableType = QStringLiteral("teXML");
    xml.FileName = dir.filePath(QStringLiteral("crlf.xml"));
    // A pair, a lone carriage return, and a tab with a line feed: the three must come back
    // unchanged.
    const QStringList values = {"two\r\nlines", "lone\rreturn", "tab\tand\nfeed"};
    TableRows rows({{"NOTE", "Note"}}, {{values[0]}, {values[1]}, {values[2]}});
    WriteExport(xml, rows, {});
    const QByteArray bytes = ReadWholeFile(xml.FileName);
    // An XML parser turns a raw carriage return into a line feed, so one that is to survive has to
    // be written as a character reference. No raw one may be left in the file, not even at line
    // ends.
    EXPECT_FALSE(bytes.contains('\r')) << bytes.toStdString();
    QXmlStreamReader reader(bytes);
    QStringList read;
    // atEnd() is also true after a parse error, which is why hasError() is checked after the loop.
    while (!reader.atEnd())
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == QLatin1String("Field"))
            read << reader.readElementText();
    EXPECT_FALSE(reader.hasError()) << reader.errorString().toStdString();
    EXPECT_EQ(read, values);
}

TEST(ExportWriter, HtmlAndXmlAreWellFormedAndEscaped)
{
    QTemporaryDir dir;
    // Markup, an ampersand and a control character in one value, used for both formats.
    const QList<QStringList> hostile = {{"1", "<script>alert(1)</script> & \x01"}};
    ExportSpecification xml;
    xml.TableType = QStringLiteral("teXML");
    xml.TableName = QStringLiteral("Hosts \"all\"");
    xml.FileName = dir.filePath(QStringLiteral("a.xml"));
    TableRows rows({{"ID", "Id"}, {"NOTE", "Note"}}, hostile);
    const ExportStatistic xmlStat = WriteExport(xml, rows, {});
    const QByteArray xmlBytes = ReadWholeFile(xml.FileName);
    QXmlStreamReader reader(xmlBytes);
    // Name and value are joined, so that one comparison also covers the order of the fields.
    QStringList fields;
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == QLatin1String("Field")) {
            const QString name = reader.attributes().value(QLatin1String("name")).toString();
            fields << name + QLatin1Char('=') + reader.readElementText();
        }
    }
    EXPECT_FALSE(reader.hasError()) << reader.errorString().toStdString() << xmlBytes.toStdString();
    // A control character neither format can hold is written as U+FFFD, with one line saying where.
    EXPECT_EQ(fields.join(QLatin1Char('|')), QStringLiteral("ID=1|NOTE=<script>alert(1)</script> & \uFFFD"))
        << xmlBytes.toStdString();
    const QStringList warning = {QStringLiteral("WARNING: 1 control character(s) that HTML and XML cannot hold were "
                                                "written as U+FFFD, the first in row 1, column \"NOTE\"")};
    // Rows count from 1, and the column goes by its field name NOTE, not by its caption Note.
    EXPECT_EQ(xmlStat.Warnings, warning);

    ExportSpecification html;
    // Other capitals than in the parsing test: the table type is matched without regard to case.
    html.TableType = QStringLiteral("TEHTML");
    html.FileName = dir.filePath(QStringLiteral("a.html"));
    // The first source is used up, so the second export gets a new one.
    TableRows again({{"ID", "Id"}, {"NOTE", "Note"}}, hostile);
    const ExportStatistic htmlStat = WriteExport(html, again, {});
    EXPECT_EQ(htmlStat.Warnings, warning);
    const QByteArray page = ReadWholeFile(html.FileName);
    // The three bytes are U+FFFD in UTF-8.
    EXPECT_TRUE(page.contains("&amp; \xEF\xBF\xBD</td>")) << page.toStdString();
    EXPECT_FALSE(page.contains('\x01'));
    // HTML shows the captions as titles, whereas the XML fields carry the field names.
    EXPECT_TRUE(page.contains("<th>Id</th><th>Note</th>"));
    EXPECT_TRUE(page.contains("&lt;script&gt;alert(1)&lt;/script&gt; &amp;"));
    EXPECT_FALSE(page.contains("<script>"));
}

TEST(ExportWriter, OtherFormatsAreRefusedAndNothingIsWritten)
{
    QTemporaryDir dir;
    ExportSpecification s;
    s.TableType = QStringLiteral("teXLS");
    s.FileName = dir.filePath(QStringLiteral("a.xls"));
    TableRows rows = Sample();
    // Caught by hand to compare the message, which must name the refused format. FAIL() ends the
    // test if nothing is thrown.
    try {
        WriteExport(s, rows, {});
        FAIL();
    } catch (const EExportError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Unsupported export format teXLS"));
    }
    EXPECT_FALSE(QFile::exists(s.FileName));

    // A folder that cannot be written: the file error, no half file.
    s.TableType = QStringLiteral("teText");
    s.FileName = dir.filePath(QStringLiteral("missing/a.csv"));
    EXPECT_THROW(WriteExport(s, rows, {}), EFileError);
}

TEST(ExportComponent, AFileNameWithoutAFolderGoesBelowTheInitialOrWorkingFolder)
{
    QTemporaryDir work;
    QTemporaryDir initial;
    // The working folder belongs to the whole process, so it is put back at the end for the tests
    // that follow.
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(work.path()));
    const struct {
        const char* what;
        QString initialDir;
        QString fileName;
        QString expected;
    } kCases[] = {
        {"no folder, no initial folder: the working folder (never the root)", {}, "a.csv", work.filePath("a.csv")},
        {"no folder: the initial folder", initial.path(), "b.csv", initial.filePath("b.csv")},
        {"a folder: as it stands", initial.path(), work.filePath("c.csv"), work.filePath("c.csv")},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // A new component for each case, so that no folder or statistic is carried over.
        TTNL_SMEWizardDlg spec;
        spec.InitialDir = c.initialDir;
        spec.Specification.FileName = c.fileName;
        TableRows rows = Sample();
        ExecuteSMExport(spec, rows);
        // The component keeps the result of the run, and the path in it is the complete one, even
        // where only a bare name was given.
        EXPECT_EQ(spec.Statistic.Files, QStringList{c.expected});
        EXPECT_TRUE(QFile::exists(c.expected));
        EXPECT_EQ(spec.Statistic.TotalRecords, 5);
    }
    QDir::setCurrent(before);
}

namespace {

// File access as an ordinary user for the guard's life: the thread's file-system ids, so root's right to
// create files anywhere goes too. Outside root nothing changes (the test's own user is an ordinary one).
class AsUser {
public:
    static constexpr uid_t kNobody = 65534;
    AsUser()
    {
        if (::geteuid() != 0)
            return;
        // Remembers that the ids were changed, so that the destructor undoes only what was done
        // here.
        m_active = true;
        ::setfsgid(kNobody);
        ::setfsuid(kNobody);
    }
    ~AsUser()
    {
        if (!m_active)
            return;
        ::setfsuid(0);
        ::setfsgid(0);
    }
    // A copy would restore root's ids at its own end, while the first guard is still meant to
    // hold.
    AsUser(const AsUser&) = delete;
    AsUser& operator=(const AsUser&) = delete;

private:
    bool m_active = false;
};

} // namespace

TEST(ExportWriter, AUsersFileInAFolderWhereNoFileCanBeMadeIsWrittenInPlace)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("shared"));
    ASSERT_TRUE(QDir().mkdir(folder));
    const QString target = folder + QStringLiteral("/hosts.csv");
    WriteWholeFile(target, QByteArray(5000, 'o')); // longer than the export: nothing of it stays
    // Root's folder holding the user's file; outside root, the user's folder closed to new files.
    const bool root = ::geteuid() == 0;
    // A temporary folder is open to its owner only, and the other user has to pass through it to
    // reach the file.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    if (root) {
        ASSERT_EQ(::chown(QFile::encodeName(target).constData(), AsUser::kNobody, AsUser::kNobody), 0);
    }
    // As root, 0755 keeps other users from making files in root's folder. For an ordinary user who
    // owns the folder, 0555 takes that right from the owner too.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), root ? 0755 : 0555), 0);
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &before), 0);

    ExportSpecification s;
    s.TableType = QStringLiteral("teText");
    s.FileName = target;
    s.Separator = QStringLiteral(";");
    // Declared outside the block, because it is checked after the guard has ended and the test has
    // its own rights back.
    ExportStatistic stat;
    {
        AsUser user;
        TableRows rows = Sample();
        ASSERT_NO_THROW(stat = WriteExport(s, rows, {}));
    }
    // Writing in place is reported, since the usual way of making a new file was not open.
    EXPECT_EQ(stat.Warnings,
              QStringList{QStringLiteral("No new file can be made beside \"%1\": it was written over in place.").arg(target)});
    EXPECT_EQ(ReadWholeFile(target), QByteArray("Id;Host Name\r\n1;plain\r\n2;\"semi;colon\"\r\n3;\"say \"\"hi\"\"\"\r\n4;\"two\r\nlines\"\r\n5;\r\n"));
    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &after), 0);
    // The same inode shows that the file was written over and not replaced by another of the same
    // name; the owner stays for the same reason.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    // Hidden entries are included, so that a leftover temporary file would be seen.
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("hosts.csv")});

    // A file the user may not write either: refused as before, and left as it was.
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0444), 0);
    {
        AsUser user;
        TableRows rows = Sample();
        // ADD_FAILURE() notes the failure without leaving the test, so the folder is still opened
        // again at the end and can be removed.
        try {
            WriteExport(s, rows, {});
            ADD_FAILURE() << "written";
        } catch (const EFileError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Cannot create file \"%1\". Permission denied").arg(target));
        }
    }
    ::chmod(QFile::encodeName(folder).constData(), 0755);
}
