/*
 * Tests TIniFile by writing bytes to a temporary directory, loading them, and comparing lookups or
 * the saved bytes with fixed expectations. It covers reading rules, edits that keep the other
 * lines, deferred saving, quoting, text encodings, refused files, memory use on large files and a
 * long random run against a model. Objects in the default mode save as they are changed, while
 * Deferred ones hold changes in memory until UpdateFile. Memory is measured in one of two ways,
 * chosen at compile time, and both need ResetPeakMemory before PeakMemory.
 */
#include "Tarnel.Exceptions.h"
#include "Tarnel.IniFile.h"
#include "TestSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <malloc.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnel;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Under AddressSanitizer (and ThreadSanitizer) the resident size holds the sanitizer's shadow, redzones and
// quarantine of freed blocks (or its shadow and access history), which grow with every allocation and free: the
// heap's live bytes are counted instead, through the allocator's hooks, and their peak taken.
extern "C" int __sanitizer_get_ownership(const volatile void* p);
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);

namespace {
// Heap bytes now in use. It is atomic because the hooks run on whichever thread allocates or
// frees.
std::atomic<qint64> g_liveBytes{0};
// The highest value of g_liveBytes since the last reset.
std::atomic<qint64> g_peakBytes{0};
} // namespace

// Adds the block and raises the peak if the new total exceeds it. A failed exchange reloads peak,
// so with live at 100 and a peak of 80 that another thread lifts to 120, the loop ends and keeps
// 120.
extern "C" void __sanitizer_malloc_hook(const volatile void*, size_t size)
{
    const qint64 live = g_liveBytes += qint64(size);
    qint64 peak = g_peakBytes;
    while (live > peak && !g_peakBytes.compare_exchange_weak(peak, live)) {
    }
}

// Subtracts a block while the allocator still knows its size. The ownership test comes first so
// that pointers it did not hand out, null among them, leave the count alone.
extern "C" void __sanitizer_free_hook(const volatile void* p)
{
    if (__sanitizer_get_ownership(p))
        g_liveBytes -= qint64(__sanitizer_get_allocated_size(p));
}
#endif

using tarnel::test::ReadWholeFile;
using tarnel::test::WriteWholeFile;

// Googletest builds a new fixture for each test, so each gets its own directory and the same file
// name can be reused. The directory is deleted with the fixture.
class IniFileTest : public testing::Test {
protected:
    // Builds the path without creating the file, which lets tests name a file that must not exist.
    QString Path(const QString& name = QStringLiteral("a.ini")) const { return m_dir.filePath(name); }
    QTemporaryDir m_dir;
};

TEST_F(IniFileTest, ReadsAsTheProfileApiDoes)
{
    // Mixes both line endings, stray blanks, quotes, repeated keys, a repeated section and a line
    // without an equals sign, so one file exercises the reading rules together.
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
    // Names match without regard to case, and the first of two equal keys or sections wins. One
    // matching pair of quotes is removed and the blanks inside it stay, while a lone quote is kept
    // as text. The default marks what is absent, which tells it apart from the empty value of
    // Empty.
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
    // A value that is not wholly a number gives the default instead of its leading digits, so 4x
    // yields -1 and not 4. An empty value does the same.
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("settings"), QStringLiteral("Bad"), -1), -1);
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("settings"), QStringLiteral("Empty"), -1), -1);
    // A number other than 1 also counts as true; here it is 42.
    EXPECT_TRUE(ini.ReadBool(QStringLiteral("settings"), QStringLiteral("Number"), false));
    EXPECT_TRUE(ini.SectionExists(QStringLiteral("other")));
    EXPECT_TRUE(ini.ValueExists(QStringLiteral("Settings"), QStringLiteral("EMPTY")));
    // The repeated section and the repeated key are each listed once, in the spelling that came
    // first.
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
    // The key keeps its own spelling although the write used another. New goes above the blank
    // line that closes its section, and a new section is set off by a blank line. Lines that were
    // not edited also get the CR LF ending.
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
    // The first object is still alive, yet fresh ones see both removals, so in the default mode
    // the changes are already on disk.
    EXPECT_EQ(TIniFile(Path()).ReadSections(), QStringList({"First", "Third"}));
    EXPECT_FALSE(TIniFile(Path()).ValueExists(QStringLiteral("First"), QStringLiteral("B")));
}

TEST_F(IniFileTest, DeferredWritesWaitForUpdateFile)
{
    TIniFile ini(Path(), TIniFile::TWriteMode::Deferred);
    ini.WriteString(QStringLiteral("S"), QStringLiteral("K"), QStringLiteral("V"));
    // Nothing reaches the disk before UpdateFile, not even an empty file, while a read from the
    // same object already sees the pending value.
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
    // Each CR and each LF turns into one blank, so CR LF leaves two blanks before [Evil] and the
    // single LF leaves one. The value stays on its line and cannot open a section.
    EXPECT_EQ(back.ReadString(QStringLiteral("S"), QStringLiteral("Name"), QString()),
              QStringLiteral("a  [Evil] Key=1"));
}

TEST_F(IniFileTest, AValueReadsBackAsItWasWritten)
{
    // Values a read would trim or unquote: each is written so that it comes back whole.
    const QString values[] = {
        QStringLiteral(" leading"),      QStringLiteral("trailing "),      QStringLiteral("\"quoted\""),
        QStringLiteral("'single'"),      QStringLiteral("\"\""),           QStringLiteral("   "),
        QStringLiteral("\"/x/q.fb\0\""),  QStringLiteral("\t tab"),         QStringLiteral("half\""),
        QStringLiteral("plain value"),   QString(),
    };
    {
        TIniFile ini(Path(), TIniFile::TWriteMode::Deferred);
        // The index serves as the key, so a value is matched with its own line on reading and the
        // plain value ends up under key 9.
        for (qsizetype i = 0; i < qsizetype(std::size(values)); ++i)
            ini.WriteString(QStringLiteral("S"), QString::number(i), values[i]);
        ini.UpdateFile();
    }
    const TIniFile back(Path());
    // The default differs from all the values, so an empty value that was stored is not confused
    // with a key that went missing.
    for (qsizetype i = 0; i < qsizetype(std::size(values)); ++i)
        EXPECT_EQ(back.ReadString(QStringLiteral("S"), QString::number(i), QStringLiteral("<absent>")), values[i])
            << values[i].toStdString();
    // Only what needs quotes gets them, so files stay as other programs write them.
    EXPECT_TRUE(ReadWholeFile(Path()).contains("9=plain value\r\n"));
}

TEST_F(IniFileTest, TextIsUtf8WithAWindows1252Fallback)
{
    // The lone byte E9 is not valid UTF-8, so the first file is read as Windows-1252; the second
    // has a byte order mark and the two-byte form. Both must give the same text.
    WriteWholeFile(Path(QStringLiteral("old.ini")), "[S]\r\nName=Caf\xE9\r\n");
    WriteWholeFile(Path(QStringLiteral("new.ini")), "\xEF\xBB\xBF[S]\nName=Caf\xC3\xA9\n");
    for (const QString& name : {QStringLiteral("old.ini"), QStringLiteral("new.ini")})
        EXPECT_EQ(TIniFile(Path(name)).ReadString(QStringLiteral("S"), QStringLiteral("Name"), QString()),
                  QString::fromUtf8("Caf\u00E9"))
            << name.toStdString();
    TIniFile ini(Path(QStringLiteral("old.ini")));
    ini.WriteString(QStringLiteral("S"), QStringLiteral("Other"), QStringLiteral("x"));
    // Saving converts the whole file to UTF-8, including lines that were not touched: E9 becomes
    // C3 A9.
    EXPECT_EQ(ReadWholeFile(Path(QStringLiteral("old.ini"))), QByteArray("[S]\r\nName=Caf\xC3\xA9\r\nOther=x\r\n"));

    // A UTF-16 file whose mark is doubled: the section is there from the first read, and saves agree.
    const QString wide = Path(QStringLiteral("wide.ini"));
    // The length is passed explicitly because the text contains zero bytes, at which a plain C
    // string would end: 4 bytes of marks and 16 of UTF-16 text.
    WriteWholeFile(wide, QByteArray("\xFF\xFE\xFF\xFE[\0S\0]\0\r\0\n\0k\0=\0v\0", 20));
    TIniFile first(wide, TIniFile::TWriteMode::Deferred);
    EXPECT_EQ(first.ReadString(QStringLiteral("S"), QStringLiteral("k"), QString()), QStringLiteral("v"));
    // Saves although nothing was changed, and the file comes out as UTF-8 without marks. The
    // second load and save below must then leave the bytes as they are.
    first.UpdateFile();
    const QByteArray saved = ReadWholeFile(wide);
    EXPECT_EQ(saved, QByteArray("[S]\r\nk=v\r\n"));
    TIniFile(wide, TIniFile::TWriteMode::Deferred).UpdateFile();
    EXPECT_EQ(ReadWholeFile(wide), saved);
}

TEST_F(IniFileTest, MissingFileIsEmptyAndOversizedFileIsRefused)
{
    const TIniFile missing(Path(QStringLiteral("none.ini")));
    EXPECT_TRUE(missing.ReadSections().isEmpty());
    // Opening a missing file for reading must not create it.
    EXPECT_FALSE(QFile::exists(Path(QStringLiteral("none.ini"))));

    QFile big(Path(QStringLiteral("big.ini")));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    // Sets the length to one byte over the limit without writing that much data. The constructor
    // itself has to refuse it.
    ASSERT_TRUE(big.resize(TIniFile::kMaxFileBytes + 1));
    big.close();
    EXPECT_THROW(TIniFile{Path(QStringLiteral("big.ini"))}, EFileError);
}

TEST_F(IniFileTest, OnlyRegularFilesAreReadAndNeverBlock)
{
    const QString fifo = Path(QStringLiteral("fifo.ini"));
    // Opening a FIFO for reading normally waits for a writer, so a plain open would hang the test
    // here.
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    const QString zero = Path(QStringLiteral("zero.ini"));
    // The link leads to a device whose data has no end, so reading to the end would not return.
    // The error names the path that was passed, not the target of the link.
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

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Peak heap bytes in use since the last ResetPeakMemory.
qint64 PeakMemory()
{
    return g_peakBytes;
}

bool ResetPeakMemory()
{
    // Restarts from the bytes in use now, not from zero, so that a later difference shows growth
    // since this point.
    g_peakBytes = qint64(g_liveBytes);
    return true;
}
#else
// Peak resident memory of this process in bytes since the last ResetPeakMemory.
qint64 PeakMemory()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // VmHWM is the peak resident size in kB: mid(6) drops the label, and "1234 kB" becomes 1234 *
    // 1024 = 1263616 bytes. A result of -1 means the value could not be read.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').front().toLongLong() * 1024;
    return -1;
}

bool ResetPeakMemory()
{
    ::malloc_trim(0); // memory freed before must not hide what the load takes
    // Writing 5 to clear_refs makes the kernel reset the peak to the current resident size. The
    // result is false if that is not possible, and the test stops, since an old peak would hide
    // the growth.
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}
#endif

} // namespace

TEST_F(IniFileTest, ALargeFileTakesASmallMultipleOfItsSize)
{
    // Shapes a file can take, each filling the same size; the ratio holds for any size up to the limit.
    constexpr qsizetype kSize = 16 * 1024 * 1024;
    // line produces the i-th piece of a file, and section and key name something that must be
    // found in it after loading.
    const struct {
        const char* shape;
        std::function<QByteArray(int)> line;
        const char* section;
        const char* key;
    } kShapes[] = {
        {"keys with values",
         [](int i) { return "Key" + QByteArray::number(i) + "=value number " + QByteArray::number(i) + "\r\n"; }, "S",
         "Key1000"},
        {"short distinct keys", [](int i) { return "k" + QByteArray::number(i) + "=\r\n"; }, "S", "k1000"},
        {"one repeated key", [](int) { return QByteArray("a=b\r\n"); }, "S", "a"},
        {"sections only", [](int i) { return "[s" + QByteArray::number(i) + "]\r\n"; }, "s1000", "x"},
        {"one long line", [](int) { return QByteArray(1 << 20, 'v'); }, "S", "Long"},
    };
    for (const auto& shape : kShapes) {
        const QString path = Path(QStringLiteral("large.ini"));
        {
            // The inner scope frees the text before measuring starts. The first piece joins the
            // value of Long, so the shape made of v characters becomes a single line of almost 16
            // MB, as it has no line breaks.
            QByteArray text("[S]\r\nLong=");
            for (int i = 0; text.size() < kSize; ++i)
                text += shape.line(i);
            // Cuts to the exact size, possibly in the middle of the last line, so one limit fits
            // all shapes.
            text.truncate(kSize);
            WriteWholeFile(path, text);
        }
        ASSERT_TRUE(ResetPeakMemory());
        const qint64 before = PeakMemory();
        {
            // Deferred mode keeps the write below in memory, so the figure covers loading, lookups
            // and an edit, but not a save.
            TIniFile ini(path, TIniFile::TWriteMode::Deferred);
            EXPECT_TRUE(ini.SectionExists(QLatin1String(shape.section))) << shape.shape;
            ini.WriteString(QStringLiteral("S"), QStringLiteral("Added"), QStringLiteral("1"));
            // The file made of sections has no key x to look up.
            if (std::string(shape.shape) != "sections only") {
                EXPECT_TRUE(ini.ValueExists(QStringLiteral("S"), QLatin1String(shape.key))) << shape.shape;
                EXPECT_EQ(ini.ReadString(QStringLiteral("s"), QStringLiteral("added"), QString()), QStringLiteral("1"));
            }
            const qint64 used = PeakMemory() - before;
            // The text itself is two bytes a character in memory, and a line of five bytes takes twelve more
            // to find; one line per string made this 14 to 26 times the file.
            EXPECT_LT(used, 6 * kSize) << shape.shape << ": " << used / (1024 * 1024) << " MB";
        }
        QFile::remove(path);
    }
}

TEST_F(IniFileTest, ManyWritesDeletesAndErasesKeepEveryLookupRight)
{
    // Keys go into sections in the middle of the file as well as the last one; a model of what each
    // key holds is checked against the file in memory and as read again.
    WriteWholeFile(Path(), "; head\r\n[S0]\r\nk0=start\r\n\r\n[S1]\r\n\r\n[S2]\r\nk1=x\r\n");
    TIniFile ini(Path(), TIniFile::TWriteMode::Deferred);
    // Maps section and key numbers to the expected value; a missing pair means the key must not
    // exist. It starts with the two keys already in the file.
    std::map<std::pair<int, int>, QString> model = {{{0, 0}, QStringLiteral("start")}, {{2, 1}, QStringLiteral("x")}};
    uint32_t seed = 12345;
    // A small generator with a fixed seed, so the same edits run each time. The product wraps at
    // 32 bits, and the upper half is used because the low bits of such a generator repeat quickly.
    const auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    // Looks up all 60 pairs, absent ones included, with the letter case swapped from the one used
    // for writing. A failed ASSERT leaves just this lambda, so the caller carries on.
    const auto check = [&](const TIniFile& f, int step) {
        for (int s = 0; s < 5; ++s)
            for (int k = 0; k < 12; ++k) {
                const auto it = model.find({s, k});
                const QString expected = it == model.end() ? QStringLiteral("<none>") : it->second;
                ASSERT_EQ(
                    f.ReadString(QStringLiteral("s%1").arg(s), QStringLiteral("K%1").arg(k), QStringLiteral("<none>")),
                    expected)
                    << "step " << step << " S" << s << " k" << k;
            }
    };
    for (int step = 0; step < 1500; ++step) {
        const int s = int(next(5));
        const int k = int(next(12));
        // Out of 20 values, 0 erases a section, 1 to 3 delete a key and the other 16 write, so the
        // file keeps filling up between removals. Section or key may be absent, in which case the
        // model does not change and neither may the lookups.
        const uint32_t op = next(20);
        if (op == 0) {
            ini.EraseSection(QStringLiteral("S%1").arg(s));
            std::erase_if(model, [s](const auto& e) { return e.first.first == s; });
        } else if (op < 4) {
            ini.DeleteKey(QStringLiteral("S%1").arg(s), QStringLiteral("k%1").arg(k));
            model.erase({s, k});
        } else {
            // The step number makes the value unique, so a lookup that still finds an older line
            // shows up as a mismatch.
            const QString value = QStringLiteral("v%1").arg(step);
            ini.WriteString(QStringLiteral("S%1").arg(s), QStringLiteral("k%1").arg(k), value);
            model[{s, k}] = value;
        }
        if (step % 50 == 0)
            check(ini, step);
    }
    check(ini, -1);
    // The lookups in memory were checked just before saving, so a mismatch after this points to
    // the save or the reload. The negative steps -1 and -2 tell the two checks apart in a failure
    // message.
    ini.UpdateFile();
    check(TIniFile(Path()), -2);
    EXPECT_TRUE(ReadWholeFile(Path()).startsWith("; head\r\n"));
}
