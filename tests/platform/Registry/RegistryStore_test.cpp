/*
 * Drives RegistryStore through .reg files in temporary folders, mostly by writing with one store
 * and reading with another, so that what is checked is what reached the file. Hand-written input
 * covers registry editor text, UTF-16 exports and lines the store cannot interpret. Forked
 * children cover failing and simultaneous writes and report by exit code, since a test failure
 * recorded in a child does not reach the parent. Watches on the file and processor times show how
 * often and how fast it is read.
 */
#include "Registry/RegistryStore.h"

#include "Tarnel.Exceptions.h"
#include "TestSupport.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <functional>
#include <tuple>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tarnel;
using namespace tarnel::platform;

namespace {

RegValue Str(const QString& s)
{
    RegValue v;
    v.type = RegValueType::String;
    v.text = s;
    return v;
}

RegValue DWord(uint32_t d)
{
    RegValue v;
    v.type = RegValueType::DWord;
    v.dword = d;
    return v;
}

// When stat fails, the failure is recorded and the zeroed structure gives mode 0, which matches
// none of the modes the tests expect.
mode_t ModeOf(const QString& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 0777;
}

} // namespace

TEST(RegistryStore, FileAndFolderAreCreatedPrivate)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cfg/tarnel/registry.reg"));
    RegistryStore store(path, QStringLiteral("HKEY_CURRENT_USER"), false);
    // Neither the file nor its folders exist yet: a question about a key is answered with no, not
    // with an exception.
    EXPECT_FALSE(store.keyExists(QStringLiteral("Software")));
    store.writeValue(QStringLiteral("Software\\Tarnel"), QStringLiteral("A"), Str(QStringLiteral("1")));
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(ModeOf(dir.filePath(QStringLiteral("cfg/tarnel"))), 0700u);
    // No temporary file is left beside it.
    EXPECT_EQ(QDir(dir.filePath(QStringLiteral("cfg/tarnel"))).entryList(QDir::Files),
              QStringList({"registry.reg", "registry.reg.lock"}));
}

TEST(RegistryStore, ReadsRegeditTextOfEveryKind)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("r.reg"));
    test::WriteWholeFile(path, "REGEDIT4\r\n"
                               "\r\n"
                               "; a comment\r\n"
                               "[HKEY_CURRENT_USER\\Software\\Tarnel\\V3\\Common]\r\n"
                               "@=\"default value\"\r\n"
                               "\"Quoted \\\"name\\\"\"=\"C:\\\\Path\\\\\"\r\n"
                               "\"Count\"=dword:0000000A\r\n"
                               "\"Block\"=hex:01,02,\\\r\n"
                               "  03,ff\r\n"
                               "\"Lines\"=hex(1):6c,69,6e,65,31,0d,0a,6c,69,6e,65,32,00\r\n"
                               "\"Expand\"=hex(2):25,50,41,54,48,25,00\r\n"
                               "\"Multi\"=hex(7):61,00,62,00,00\r\n"
                               "\"Broken line without equals\r\n"
                               "\"BadNumber\"=dword:xyz\r\n"
                               "[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n"
                               "\"Foreign\"=\"not ours\"\r\n"
                               "[HKEY_CURRENT_USER\\Software\\Tarnel\\V3\\Common\\Caf\xC3\xA9]\r\n"
                               "\"Name\"=\"\xC3\xA9t\xC3\xA9\"\r\n");
    RegistryStore store(path, QStringLiteral("HKEY_CURRENT_USER"), false);
    // The leading backslash is accepted here and is not part of the key's name; other tests leave
    // it out.
    const QString key = QStringLiteral("\\Software\\Tarnel\\V3\\Common");
    EXPECT_EQ(store.readValue(key, QString())->text, QStringLiteral("default value"));
    EXPECT_EQ(store.readValue(key, QStringLiteral("quoted \"NAME\""))->text, QStringLiteral("C:\\Path\\"));
    // The digits after dword: are hexadecimal, so 0000000A is 10.
    EXPECT_EQ(store.readValue(key, QStringLiteral("Count"))->dword, 10u);
    // The backslash at the end of the first line joins the next one, whose indent is skipped.
    EXPECT_EQ(store.readValue(key, QStringLiteral("Block"))->bytes, QByteArray("\x01\x02\x03\xFF"));
    // hex(1) is a string given as bytes: 0d,0a becomes the line break inside it, and the closing
    // 00 is dropped.
    EXPECT_EQ(store.readValue(key, QStringLiteral("Lines"))->text, QStringLiteral("line1\r\nline2"));
    EXPECT_EQ(store.readValue(key, QStringLiteral("Expand"))->type, RegValueType::ExpandString);
    // The length 5 is needed because the data holds zero bytes, and a plain literal would end at
    // the first. Unlike the strings above, this type keeps its closing zeros.
    EXPECT_EQ(store.readValue(key, QStringLiteral("Multi"))->bytes, QByteArray("a\0b\0\0", 5));
    // A number that cannot be read gives no value at all, not 0.
    EXPECT_FALSE(store.readValue(key, QStringLiteral("BadNumber")));
    EXPECT_FALSE(store.keyExists(QStringLiteral("\\Software\\Other")));
    // The file spells the key with a small accented letter and the lookup with a capital one, so
    // ignoring case has to work beyond ASCII.
    EXPECT_EQ(store.readValue(key + QStringLiteral("\\CAF\u00C9"), QStringLiteral("Name"))->text,
              QStringLiteral("\u00E9t\u00E9"));
    // Everything it understood survives a rewrite; what we do not interpret keeps its bytes.
    store.writeValue(key, QStringLiteral("New"), DWord(1));
    RegistryStore again(path, QStringLiteral("HKEY_CURRENT_USER"), false);
    // The empty name is the key's default value, written as @ in the file. BadNumber is not listed
    // because reading it gives nothing.
    for (const char* name : {"", "Quoted \"name\"", "Count", "Block", "Lines", "Expand", "Multi", "New"}) {
        const auto a = store.readValue(key, QLatin1String(name));
        const auto b = again.readValue(key, QLatin1String(name));
        ASSERT_TRUE(a && b) << name;
        EXPECT_EQ(a->type, b->type) << name;
        EXPECT_EQ(a->text, b->text) << name;
        EXPECT_EQ(a->bytes, b->bytes) << name;
        EXPECT_EQ(a->dword, b->dword) << name;
    }
    // Values keep the order they had in the file, and a new one goes to the end.
    EXPECT_EQ(again.valueNames(key),
              QStringList({"", "Quoted \"name\"", "Count", "Block", "Lines", "Expand", "Multi", "New"}));
}

TEST(RegistryStore, TextWithLineBreaksStaysOneValue)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("r.reg"));
    RegistryStore store(path, QStringLiteral("HKEY_CURRENT_USER"), false);
    // Written between quotes as it stands, this text would break into three lines, and the second
    // would be read as the start of another key.
    const QString text = QStringLiteral("first\r\n[HKEY_CURRENT_USER\\Evil]\n\"x\"=\"y\"");
    store.writeValue(QStringLiteral("K"), QStringLiteral("V"), Str(text));
    RegistryStore other(path, QStringLiteral("HKEY_CURRENT_USER"), false);
    EXPECT_EQ(other.readValue(QStringLiteral("K"), QStringLiteral("V"))->text, text);
    EXPECT_FALSE(other.keyExists(QStringLiteral("Evil")));
}

TEST(RegistryStore, SeesChangesOfAnotherWriterAtOnce)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("r.reg"));
    // Both stores are opened before the file exists, so anything one sees of the other must come
    // from looking at the file again.
    RegistryStore a(path, QStringLiteral("HKEY_CURRENT_USER"), false);
    RegistryStore b(path, QStringLiteral("HKEY_CURRENT_USER"), false);
    a.writeValue(QStringLiteral("K"), QStringLiteral("V"), DWord(1));
    EXPECT_EQ(b.readValue(QStringLiteral("k"), QStringLiteral("v"))->dword, 1u);
    b.writeValue(QStringLiteral("K"), QStringLiteral("V"), DWord(2));
    b.writeValue(QStringLiteral("K2"), QStringLiteral("W"), DWord(3));
    EXPECT_EQ(a.readValue(QStringLiteral("K"), QStringLiteral("V"))->dword, 2u);
    // a's next change starts from b's file, so b's value survives it.
    a.writeValue(QStringLiteral("K3"), QStringLiteral("X"), DWord(4));
    EXPECT_EQ(b.readValue(QStringLiteral("K2"), QStringLiteral("W"))->dword, 3u);
    EXPECT_TRUE(b.deleteValue(QStringLiteral("k"), QStringLiteral("V")));
    EXPECT_FALSE(a.readValue(QStringLiteral("K"), QStringLiteral("V")));
    // Removing the last value of a key leaves the key itself in place.
    EXPECT_TRUE(a.keyExists(QStringLiteral("K")));
}

namespace {

// Opens and reads of the file now at path, from the moment of construction.
class FileReads {
public:
    // Without IN_NONBLOCK the read in count() would wait for ever once the queue is empty; with it
    // the read returns -1 and the loop ends.
    explicit FileReads(const QString& path) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        // The watch follows the file itself, not its name, so the file must exist by now, and one
        // renamed into its place later is not watched.
        EXPECT_GE(::inotify_add_watch(m_fd, QFile::encodeName(path).constData(), IN_OPEN | IN_ACCESS), 0);
    }
    ~FileReads() { ::close(m_fd); }
    FileReads(const FileReads&) = delete;
    FileReads& operator=(const FileReads&) = delete;
    // Takes the events off the queue, so a second call would count just what came after the first.
    int count() const
    {
        int events = 0;
        // The buffer is aligned because the events are read in place through an inotify_event
        // pointer. One read can return several of them.
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(m_fd, buffer, sizeof buffer)) > 0;)
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                // Not the watch's end (IN_IGNORED) when a rename puts another file in its place.
                events += (e->mask & (IN_OPEN | IN_ACCESS)) != 0;
                // An event is its header followed by len bytes of name, so the next one starts
                // after both.
                at += ssize_t(sizeof(inotify_event) + e->len);
            }
        return events;
    }

private:
    int m_fd;
};

} // namespace

TEST(RegistryStore, AChangeReadsTheFileOnlyWhenAnotherWriterChangedIt)
{
    // A store of many keys takes long to parse: a change to the file this store read or wrote last is applied
    // to what it holds, and only another writer's file is read again.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("r.reg"));
    RegistryStore a(path, QStringLiteral("HKEY_CURRENT_USER"), false);
    RegistryStore b(path, QStringLiteral("HKEY_CURRENT_USER"), false);
    a.writeValue(QStringLiteral("K"), QStringLiteral("V"), DWord(1));
    {
        // The watch starts right before the write and ends with the block, so it counts nothing
        // from the reads of b further down.
        const FileReads reads(path);
        a.writeValue(QStringLiteral("K"), QStringLiteral("W"), DWord(2));
        // Opening for writing would count as well, so zero also means that the old file was not
        // opened to be overwritten in place.
        EXPECT_EQ(reads.count(), 0);
    }
    // This read also brings b up to date with a's last two changes before b writes.
    EXPECT_EQ(b.readValue(QStringLiteral("K"), QStringLiteral("W"))->dword, 2u);
    {
        const FileReads reads(path);
        a.writeValue(QStringLiteral("K"), QStringLiteral("X"), DWord(3));
        EXPECT_EQ(reads.count(), 0);
    }
    // From here the file is no longer the one a wrote last, so a must read it before its next
    // change or Y would be lost.
    b.writeValue(QStringLiteral("K2"), QStringLiteral("Y"), DWord(4));
    {
        const FileReads reads(path);
        a.writeValue(QStringLiteral("K3"), QStringLiteral("Z"), DWord(5));
        EXPECT_GT(reads.count(), 0);
    }
    // Nothing was lost on either side.
    RegistryStore c(path, QStringLiteral("HKEY_CURRENT_USER"), false);
    // Each of the five writes above is looked up in a store that has seen nothing but the file.
    for (const auto& [key, name, value] : {std::tuple{"K", "V", 1u}, {"K", "W", 2u}, {"K", "X", 3u}, {"K2", "Y", 4u}, {"K3", "Z", 5u}})
        EXPECT_EQ(c.readValue(QLatin1String(key), QLatin1String(name))->dword, value) << key << name;
}

TEST(RegistryStore, SubKeysInStableCaseInsensitiveOrder)
{
    QTemporaryDir dir;
    RegistryStore store(dir.filePath(QStringLiteral("r.reg")), QStringLiteral("HKEY_CURRENT_USER"), false);
    for (const char* k : {"b", "A", "c", "B2", "a1"})
        store.createKey(QStringLiteral("Root\\") + QLatin1String(k));
    store.createKey(QStringLiteral("root\\C")); // same key as "c"
    // Plain byte order would put the capitals first: A, B2, a1, b, c. The key created as "c" also
    // keeps that spelling after it was created again as "C".
    EXPECT_EQ(store.subKeyNames(QStringLiteral("ROOT")), QStringList({"A", "a1", "b", "B2", "c"}));
    // A missing key gives no list at all, which a caller can tell from the empty list of a key
    // without subkeys.
    EXPECT_FALSE(store.subKeyNames(QStringLiteral("None")));
    // A lone backslash names the root itself, and deleting that is refused.
    EXPECT_THROW(store.deleteKey(QStringLiteral("\\")), ERegistryException);
}

TEST(RegistryStore, FailedWriteRaisesAndKeepsTheOldFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("r.reg"));
    RegistryStore(path, QStringLiteral("HKEY_CURRENT_USER"), false)
        .writeValue(QStringLiteral("K"), QStringLiteral("V"), DWord(1));
    // A child whose file-size limit makes the next write fail part way.
    const pid_t pid = ::fork();
    // The file with V=1 was written before the fork, so parent and child start from the same state
    // on disk.
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // No file this child writes may grow past 4096 bytes. With SIGXFSZ ignored, crossing the
        // limit makes the write fail with an error instead of killing the process. The limit
        // cannot be raised again by an ordinary user, which is one more reason to set it in a
        // child.
        struct rlimit lim {
            4096, 4096
        };
        ::setrlimit(RLIMIT_FSIZE, &lim);
        RegistryStore store(path, QStringLiteral("HKEY_CURRENT_USER"), false);
        // Exit code 0 means the write failed as it should, 1 that it raised nothing, 2 that the
        // store's memory no longer matches the old file. The child leaves through _exit, so its
        // copy of dir is not destroyed and the parent keeps its folder.
        int rc = 0;
        try {
            // 10000 characters are well over the 4096 bytes allowed, while the rest of the file is
            // far below.
            store.writeValue(QStringLiteral("K"), QStringLiteral("Big"), Str(QString(10000, QLatin1Char('x'))));
            rc = 1;
        } catch (const ERegistryException&) {
            // The change is not kept in memory either.
            if (store.readValue(QStringLiteral("K"), QStringLiteral("Big"))
                || store.readValue(QStringLiteral("K"), QStringLiteral("V"))->dword != 1)
                rc = 2;
        }
        ::_exit(rc);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child ended by a signal or by an exception nobody caught has no exit code to look at, so
    // this is checked first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    RegistryStore store(path, QStringLiteral("HKEY_CURRENT_USER"), false);
    EXPECT_EQ(store.readValue(QStringLiteral("K"), QStringLiteral("V"))->dword, 1u);
    // The half-written file must be gone too; just the registry and its lock remain.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList({"r.reg", "r.reg.lock"}));
}

TEST(RegistryStore, TwoProcessesWritingAtOnceLoseNothing)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("r.reg"));
    // Each child makes 150 separate saves of the same file. A save based on an outdated copy would
    // drop values the other child had just written.
    constexpr int kWrites = 150;
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = ::fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            int rc = 0;
            try {
                // The store is made after the fork, so the two processes share nothing but the
                // files.
                RegistryStore store(path, QStringLiteral("HKEY_CURRENT_USER"), false);
                for (int i = 0; i < kWrites; ++i)
                    store.writeValue(QStringLiteral("Proc%1\\Key%2").arg(c).arg(i % 10), QStringLiteral("V%1").arg(i),
                                     DWord(uint32_t(i)));
            } catch (...) {
                // No exception may leave this block, or the child would go on as a second copy of
                // the test run.
                rc = 3;
            }
            ::_exit(rc);
        }
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    RegistryStore store(path, QStringLiteral("HKEY_CURRENT_USER"), false);
    int found = 0;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < kWrites; ++i) {
            // Number 37 of child 0, for example, is V37 in Proc0\Key7 with the value 37.
            const auto v =
                store.readValue(QStringLiteral("Proc%1\\Key%2").arg(c).arg(i % 10), QStringLiteral("V%1").arg(i));
            if (v && v->dword == uint32_t(i))
                ++found;
        }
    // Two children with 150 writes each make 300 values; a lost one lowers the count.
    EXPECT_EQ(found, 2 * kWrites);
}

TEST(RegistryStore, ValuesComeBackUnchangedThroughSaves)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("r.reg"));
    test::WriteWholeFile(path, "REGEDIT4\r\n\r\n"
                               "[HKEY_CURRENT_USER\\K]\r\n"
                               "\"HexDword\"=hex(4):78,56,34,12\r\n"
                               "\"Zeros\"=hex(1):41,00,00,00\r\n"
                               "\"Qword\"=hex(b):01,02,03,04,05,06,07,08\r\n"
                               "\"Dir\"=\"C:\\\\=hex\\\\\"\r\n" // a string ending in a backslash does not continue
                               "\"After\"=dword:00000001\r\n");
    // The text is B followed by two zero characters of its own, which must not be taken for the
    // string's end when it is read back.
    RegValue zeros = Str(QStringLiteral("B"));
    zeros.text += QChar(0);
    zeros.text += QChar(0);
    RegistryStore(path, QStringLiteral("HKEY_CURRENT_USER"), false)
        .writeValue(QStringLiteral("K"), QStringLiteral("Written"), zeros);
    // Every save reads the file again: three rounds through fresh stores.
    for (int round = 0; round < 3; ++round) {
        // The write above was the first save, so round 0 reads text saved once and round 2 text
        // saved three times. A value that lost or gained a byte per save would drift.
        RegistryStore store(path, QStringLiteral("HKEY_CURRENT_USER"), false);
        const auto d = store.readValue(QStringLiteral("K"), QStringLiteral("HexDword"));
        ASSERT_TRUE(d) << round;
        EXPECT_EQ(d->type, RegValueType::DWord);
        // The bytes of hex(4) come lowest first: 78,56,34,12 is 0x12345678.
        EXPECT_EQ(d->dword, 0x12345678u) << round;
        // Of the three zero bytes after 41 one is the terminator; the other two belong to the
        // text.
        EXPECT_EQ(store.readValue(QStringLiteral("K"), QStringLiteral("Zeros"))->text, QString::fromUtf8("A\0\0", 3))
            << round;
        EXPECT_EQ(store.readValue(QStringLiteral("K"), QStringLiteral("Written"))->text, zeros.text) << round;
        // The store does not interpret this type, so the eight bytes come back in the order of the
        // file.
        EXPECT_EQ(store.readValue(QStringLiteral("K"), QStringLiteral("Qword"))->bytes,
                  QByteArray("\1\2\3\4\5\6\7\x08"))
            << round;
        EXPECT_EQ(store.readValue(QStringLiteral("K"), QStringLiteral("Dir"))->text, QStringLiteral("C:\\=hex\\"))
            << round;
        // This line follows Dir, whose text contains "=hex". Had Dir been taken for hex data that
        // continues, this value would have been swallowed.
        EXPECT_EQ(store.readValue(QStringLiteral("K"), QStringLiteral("After"))->dword, 1u) << round;
        store.writeValue(QStringLiteral("K"), QStringLiteral("Round"), DWord(uint32_t(round)));
    }
}

TEST(RegistryStore, LinesItCannotReadAreKeptAsTheyStood)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("r.reg"));
    // The entries are single lines, but 5 and 6 together are one continued hex value with a bad
    // digit, and 7 and 8 are a key under another root with its value. Entry 3 has two bytes where
    // a dword needs four.
    const QList<QByteArray> kept = {
        "; written by hand",
        "  ; an indented comment",
        "\"BadNumber\"=dword:xyz",
        "\"ShortDword\"=hex(4):01,02",
        "\"Broken line without equals",
        "\"BadHex\"=hex:01,zz,\\",
        "  03,04",
        "[HKEY_LOCAL_MACHINE\\Software\\Other]",
        "\"Foreign\"=\"not ours\"",
        "[-HKEY_CURRENT_USER\\Software\\Gone]",
    };
    // kept[0] stands before the first key and the others inside or after it, so lines are kept
    // both outside and within a key.
    test::WriteWholeFile(path, "REGEDIT4\r\n\r\n" + kept[0] + "\r\n" + "[HKEY_CURRENT_USER\\Software\\Tarnel]\r\n"
                                   + kept[1] + "\r\n\"Good\"=\"yes\"\r\n" + kept[2] + "\r\n" + kept[3] + "\r\n"
                                   + kept[4] + "\r\n" + kept[5] + "\r\n" + kept[6] + "\r\n" + kept[7] + "\r\n" + kept[8]
                                   + "\r\n" + kept[9] + "\r\n");
    // The second round reads what the first one wrote, which would show lines being lost or
    // doubled from save to save.
    for (int round = 0; round < 2; ++round) {
        RegistryStore store(path, QStringLiteral("HKEY_CURRENT_USER"), false);
        store.writeValue(QStringLiteral("Software\\Tarnel"), QStringLiteral("New%1").arg(round), DWord(1));
        const QList<QByteArray> lines = test::SplitLines(test::ReadWholeFile(path));
        for (const QByteArray& line : kept)
            EXPECT_EQ(lines.count(line), 1) << "round " << round << ": " << line.toStdString();
    }
    RegistryStore store(path, QStringLiteral("HKEY_CURRENT_USER"), false);
    // The unreadable lines do not appear among the names, though their text is still in the file.
    EXPECT_EQ(store.valueNames(QStringLiteral("Software\\Tarnel")), QStringList({"Good", "New0", "New1"}));
    EXPECT_FALSE(store.keyExists(QStringLiteral("Software\\Other")));
    // This lets a caller tell a damaged value from a missing one, since readValue gives nothing
    // for either. The name is compared without regard to case here too.
    EXPECT_TRUE(store.hasUnreadableValue(QStringLiteral("Software\\Tarnel"), QStringLiteral("badnumber")));
    EXPECT_FALSE(store.hasUnreadableValue(QStringLiteral("Software\\Tarnel"), QStringLiteral("Good")));
    // A value written over an unreadable line replaces it.
    store.writeValue(QStringLiteral("Software\\Tarnel"), QStringLiteral("BadNumber"), DWord(7));
    EXPECT_FALSE(test::ReadWholeFile(path).contains("dword:xyz"));
    EXPECT_FALSE(store.hasUnreadableValue(QStringLiteral("Software\\Tarnel"), QStringLiteral("BadNumber")));
    // Deleting works on an unreadable value as well: it reports success and its line leaves the
    // file.
    EXPECT_TRUE(store.deleteValue(QStringLiteral("Software\\Tarnel"), QStringLiteral("ShortDword")));
    EXPECT_FALSE(test::ReadWholeFile(path).contains("hex(4):01,02"));
}

// A kept line that itself ends in a CR, before the line break, keeps it through every save.
TEST(RegistryStore, KeptLinesEndingInCarriageReturnSurviveSaves)
{
    // With CR CR LF the last two bytes are the line break and the first CR belongs to the line.
    // The first file has no valid header and a bare CR within a line, so nearly all of it has to
    // be kept as it stood.
    const QList<QByteArray> files = {
        QByteArray("REGEDI4\r\r\nT\n[HKEYrnel\\\rV3]\n\"A\"=\"1\"\r\n"),
        QByteArray("REGEDIT4\r\n\r\nnote\r\r\n[HKEY_CURRENT_USER\\K]\r\n; comment\r\r\n"
                   "\"Bad\"=hex:zz,\\\r\r\n  01\r\r\n[HKEY_LOCAL_MACHINE\\X]\r\n\"F\"=\"1\"\r\r\n"),
    };
    for (const QByteArray& input : files) {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("r.reg"));
        test::WriteWholeFile(path, input);
        RegistryStore(path, QStringLiteral("HKEY_CURRENT_USER"), false)
            .writeValue(QStringLiteral("K"), QStringLiteral("New"), DWord(1));
        const QByteArray first = test::ReadWholeFile(path);
        // Reading the saved file and producing its text again must give the same bytes; otherwise
        // each save would change the file a little more.
        const QByteArray read = RegistryStore(path, QStringLiteral("HKEY_CURRENT_USER"), false).exportText();
        EXPECT_EQ(read, first) << input.toStdString();
        // Splitting at LF leaves both CRs on the piece, so adding the LF again gives the whole
        // original line to look for.
        for (const QByteArray& line : input.split('\n')) {
            if (line.endsWith("\r\r")) {
                EXPECT_TRUE(first.contains(line + '\n')) << line.toStdString();
            }
        }
    }
}

// Hex data whose last line still ends in a backslash: at the end of the file or before a blank line the
// value ends there, and the blank line the writer puts after a key never joins it.
TEST(RegistryStore, HexDataEndingInBackslashStopsAtTheEnd)
{
    // Each tail goes right below the key's line. In the second case the value is 01 alone: the
    // blank line ends it, and Next stays a value of its own.
    const struct {
        QByteArray tail;
        std::optional<QByteArray> bytes; // nullopt: kept as it stood
    } kCases[] = {
        {"\"V\"=hex:01,02,\\", QByteArray("\1\2")},
        {"\"V\"=hex:01,\\\r\n\r\n\"Next\"=dword:00000001\r\n", QByteArray("\1")},
        {"\"V\"=hex:01,\\\r\n  02,\\\r\n", QByteArray("\1\2")},
        {"\"V\"=hex:zz,\\", std::nullopt},
        {"\"V\"=hex:01,\\\r\n  zz,\\", std::nullopt},
        // The line after the blank one is kept on its own, not taken into the value by the next read.
        {"\"V\"=hex:zz,\\\r\n\r\n\"W\"=dword:xyz\r\n", std::nullopt},
    };
    for (const auto& c : kCases) {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("r.reg"));
        test::WriteWholeFile(path, "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\K]\r\n" + c.tail);
        // The tail may lack a final line break or hold a blank line, so this first export may
        // differ from the input. From then on the text must no longer change, which the second
        // store checks.
        const QByteArray first = RegistryStore(path, QStringLiteral("HKEY_CURRENT_USER"), true).exportText();
        test::WriteWholeFile(path, first);
        RegistryStore store(path, QStringLiteral("HKEY_CURRENT_USER"), true);
        EXPECT_EQ(store.exportText(), first) << c.tail.toStdString();
        const auto v = store.readValue(QStringLiteral("K"), QStringLiteral("V"));
        EXPECT_EQ(v.has_value(), c.bytes.has_value()) << c.tail.toStdString();
        if (v && c.bytes) {
            EXPECT_EQ(v->bytes, *c.bytes) << c.tail.toStdString();
        }
        // The value is either read or reported as unreadable, and not both.
        EXPECT_EQ(store.hasUnreadableValue(QStringLiteral("K"), QStringLiteral("V")), !c.bytes.has_value());
        // W occurs in the last case alone. Its own number is bad, so it must be reported under its
        // own name and not disappear into V.
        EXPECT_EQ(store.hasUnreadableValue(QStringLiteral("K"), QStringLiteral("W")), c.tail.contains("\"W\""))
            << c.tail.toStdString();
        if (c.tail.contains("Next")) {
            EXPECT_EQ(store.readValue(QStringLiteral("K"), QStringLiteral("Next"))->dword, 1u);
        }
    }
}

TEST(RegistryStore, ReadsUtf16ExportsOfTheWindowsRegistryEditor)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("r.reg"));
    // In this format the file is UTF-16, and string data given as hex is UTF-16 as well.
    const QString text = QStringLiteral("Windows Registry Editor Version 5.00\r\n\r\n"
                                        "[HKEY_CURRENT_USER\\Software\\Tarnel\\Keys]\r\n"
                                        "\"CommandLine\"=\"caf\u00E9 \u20AC key\"\r\n"
                                        "\"Path\"=hex(2):25,00,41,00,25,00,e9,00,00,00\r\n"
                                        "\"Count\"=dword:00000010\r\n");
    // The bytes FF FE are the byte order mark of little-endian UTF-16.
    QByteArray bytes("\xFF\xFE");
    for (const QChar c : text) {
        // The low byte goes first: U+20AC is written as AC 20.
        bytes.append(char(c.unicode() & 0xFF));
        bytes.append(char(c.unicode() >> 8));
    }
    test::WriteWholeFile(path, bytes);
    RegistryStore store(path, QStringLiteral("HKEY_CURRENT_USER"), false);
    const QString key = QStringLiteral("Software\\Tarnel\\Keys");
    EXPECT_EQ(store.readValue(key, QStringLiteral("CommandLine"))->text, QStringLiteral("caf\u00E9 \u20AC key"));
    // The bytes are taken in pairs: 25 00 is %, 41 00 is A, 25 00 is % again, e9 00 is the
    // accented e, and 00 00 ends the string. Under a REGEDIT4 header the same kind of data has one
    // byte per character.
    EXPECT_EQ(store.readValue(key, QStringLiteral("Path"))->text, QStringLiteral("%A%\u00E9"));
    EXPECT_EQ(store.readValue(key, QStringLiteral("Count"))->dword, 16u);
    // Written back in our own form, with the same values.
    store.writeValue(key, QStringLiteral("New"), DWord(1));
    RegistryStore again(path, QStringLiteral("HKEY_CURRENT_USER"), false);
    // The hex string was read as pairs of bytes. If the rewrite changed the header but not the
    // data, zero characters would turn up between the letters here.
    EXPECT_EQ(again.readValue(key, QStringLiteral("Path"))->text, QStringLiteral("%A%\u00E9"));
    EXPECT_EQ(again.readValue(key, QStringLiteral("CommandLine"))->text, QStringLiteral("caf\u00E9 \u20AC key"));
}

TEST(RegistryStore, NamesWithControlCharactersAreRefusedAndOthersEscaped)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("r.reg"));
    RegistryStore store(path, QStringLiteral("HKEY_CURRENT_USER"), false);
    store.writeValue(QStringLiteral("K"), QStringLiteral("V"), DWord(1));
    const QByteArray before = test::ReadWholeFile(path);
    // Written unescaped, this name would close its own quotes, end the line and open a key named
    // Forged.
    const QString forged = QStringLiteral("x\"=\"\"\n[HKEY_CURRENT_USER\\Forged]\n\"y");
    EXPECT_THROW(store.writeValue(QStringLiteral("K"), forged, DWord(2)), ERegistryException);
    // The same attempt through a key name, which stands between brackets instead of quotes.
    EXPECT_THROW(store.writeValue(QStringLiteral("K\\a]\r\n[HKEY_CURRENT_USER\\Forged"), QStringLiteral("V"), DWord(2)),
                 ERegistryException);
    EXPECT_THROW(store.createKey(QStringLiteral("K\\tab\there")), ERegistryException);
    // DEL is a control character too, although it lies above the printable ASCII range and not
    // below it.
    EXPECT_THROW(store.writeValue(QStringLiteral("K"), QStringLiteral("del\x7f"), DWord(2)), ERegistryException);
    // The refused calls must not even rewrite the file, so it is compared byte for byte.
    EXPECT_EQ(test::ReadWholeFile(path), before);

    // Quotes, backslashes, brackets and "=" in names are escaped or harmless.
    const QString name = QStringLiteral("a\"b\\c]=[d\"=dword:1");
    // The key's line in the file contains a closing bracket in the middle of the name. A reader
    // that stopped at the first one would find a key named "sub".
    const QString keyName = QStringLiteral("K\\sub]\"=x[");
    store.writeValue(keyName, name, Str(QStringLiteral("v\"\\")));
    RegistryStore other(path, QStringLiteral("HKEY_CURRENT_USER"), false);
    EXPECT_EQ(other.valueNames(keyName), QStringList({name}));
    EXPECT_EQ(other.readValue(keyName, name)->text, QStringLiteral("v\"\\"));
    EXPECT_EQ(other.subKeyNames(QStringLiteral("K")), QStringList({"sub]\"=x["}));
    // K still has just its own value, so no part of the odd names was read as a value of the
    // parent.
    EXPECT_EQ(other.valueNames(QStringLiteral("K")), QStringList({"V"}));
    EXPECT_FALSE(other.keyExists(QStringLiteral("Forged")));
}

namespace {

// Kept apart because one test joins two of the generated texts and has to cut the second header
// off by its size.
const QByteArray kRegistryHeader("REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\K]\r\n");

// One hex value continued over `lines` lines, 25 bytes a line, and then one byte 0xFF.
QByteArray LongHexValue(int lines)
{
    // The byte at position p is p modulo 256, and the closing ff brings the value to 25 * lines +
    // 1 bytes.
    QByteArray text = kRegistryHeader + "\"Blob\"=hex:";
    for (int line = 0; line < lines; ++line) {
        for (int i = 0; i < 25; ++i)
            text.append(QByteArray::number(uint8_t(line * 25 + i), 16).rightJustified(2, '0') + ',');
        text.append("\\\r\n  ");
    }
    return text + "ff\r\n";
}

// Value Vn holds the number n, written in hexadecimal: V31 is dword:1f.
QByteArray ManyValues(int count)
{
    QByteArray text = kRegistryHeader;
    for (int i = 0; i < count; ++i)
        text.append("\"V" + QByteArray::number(i) + "\"=dword:" + QByteArray::number(i, 16) + "\r\n");
    return text;
}

// Milliseconds of this thread's processor time: time the machine's other work takes from it is not counted.
double CpuMs(const std::function<void()>& run)
{
    // The clock counts the calling thread alone, so the work to be measured must not be handed to
    // another thread.
    timespec a{}, b{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    run();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    return double(b.tv_sec - a.tv_sec) * 1e3 + double(b.tv_nsec - a.tv_nsec) / 1e6;
}

// How much a reader's time over the time of a plain read of the same bytes (read, count the lines) grows from
// a file of n units to one of 8n: about 1 for a reader that stays linear, 8 or more for one that grows with
// the square of its input. The fastest of three runs at each size, taken in turn.
double GrowthAtEightTimes(QByteArray (*make)(int), int n, const std::function<void(const QString&)>& read)
{
    QTemporaryDir dir;
    QString paths[2];
    for (int i = 0; i < 2; ++i) {
        paths[i] = dir.filePath(QStringLiteral("r%1.reg").arg(i));
        test::WriteWholeFile(paths[i], make(i == 0 ? n : 8 * n));
    }
    // The starting values are larger than any real time, so the first round replaces them.
    double peer[2] = {1e300, 1e300}, ours[2] = {1e300, 1e300};
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 2; ++i) {
            // One plain read is too short to be timed well, so a hundred are timed and the sum is
            // divided again. Counting the line breaks makes sure the bytes are really looked at.
            peer[i] = std::min(peer[i], CpuMs([&] {
                                   for (int r = 0; r < 100; ++r)
                                       EXPECT_GT(test::ReadWholeFile(paths[i]).count('\n'), n);
                               }) / 100);
            ours[i] = std::min(ours[i], CpuMs([&] { read(paths[i]); }));
        }
    }
    // If the plain read goes from 1 ms to 8 ms, a linear reader going from 10 to 80 gives
    // (80/8)/(10/1) = 1, and a quadratic one going from 10 to 640 gives 8. Dividing by the plain
    // read cancels the speed of the machine.
    return (ours[1] / peer[1]) / (ours[0] / peer[0]);
}

} // namespace

TEST(RegistryStore, LongContinuedHexAndManyValuesReadInLinearTime)
{
    // Asking for a key makes sure the file has been read by the time the measurement ends,
    // whenever the store does its loading.
    const auto load = [](const QString& path) {
        RegistryStore store(path, QStringLiteral("HKEY_CURRENT_USER"), false);
        store.keyExists(QStringLiteral("K"));
    };
    // A reader gone quadratic fails here within a minute rather than running into the suite's time limit.
    EXPECT_LT(GrowthAtEightTimes(LongHexValue, 4000, load), 4.0)
        << "reading one hex value continued over many lines grew faster than its input (1 is linear, 8 quadratic)";
    // The limit of 4 lies between the 1 of a linear reader and the 8 of a quadratic one, with room
    // for uneven timings on both sides.
    EXPECT_LT(GrowthAtEightTimes(ManyValues, 4000, load), 4.0)
        << "reading many values of one key grew faster than its input (1 is linear, 8 quadratic)";

    // And what was read is right.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("r.reg"));
    // 32000 is eight times 4000, the larger size measured above. The second text loses its header,
    // so its values follow the long one under the same key.
    test::WriteWholeFile(path, LongHexValue(32000) + ManyValues(32000).mid(kRegistryHeader.size()));
    RegistryStore store(path, QStringLiteral("HKEY_CURRENT_USER"), false);
    QByteArray blob;
    // Rebuilds the expected bytes by the rule of LongHexValue: 32000 lines of 25 bytes, then the
    // single ff.
    for (int i = 0; i < 32000 * 25; ++i)
        blob.append(char(uint8_t(i)));
    blob.append('\xFF');
    EXPECT_EQ(store.readValue(QStringLiteral("K"), QStringLiteral("Blob"))->bytes, blob);
    // The last value of the file, asked for in small letters.
    EXPECT_EQ(store.readValue(QStringLiteral("K"), QStringLiteral("v31999"))->dword, 31999u);
    // 32000 numbered values and Blob.
    EXPECT_EQ(store.valueNames(QStringLiteral("K"))->size(), 32001);
}

TEST(RegistryStore, AKeyIsReplacedWholeInOneWriteOrNotAtAll)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("r.reg"));
    RegistryStore store(path, QStringLiteral("HKEY_CURRENT_USER"), false);
    // The key to be replaced gets an own value, a subkey the new tree lacks, one it has under
    // another spelling, and a sibling that must not be touched.
    store.writeValue(QStringLiteral("Top\\List"), QStringLiteral("Old"), DWord(1));
    store.writeValue(QStringLiteral("Top\\List\\gone"), QStringLiteral("V"), DWord(2));
    store.writeValue(QStringLiteral("Top\\List\\kept"), QStringLiteral("Stale"), DWord(3));
    store.writeValue(QStringLiteral("Top\\Other"), QStringLiteral("V"), DWord(4));

    // The top of the tree has no name, since the path given to replaceKey supplies it. Its subkeys
    // are written as name, values and subkeys, in that order.
    RegKeyTree tree;
    tree.values = {{QStringLiteral("New"), Str(QStringLiteral("n"))}};
    tree.subKeys = {{QStringLiteral("Kept"), {{QStringLiteral("Fresh"), DWord(5)}}, {}},
                    {QStringLiteral("added"), {}, {{QStringLiteral("deeper"), {{QStringLiteral("D"), DWord(6)}}, {}}}}};
    store.replaceKey(QStringLiteral("Top\\List"), tree);
    RegistryStore other(path, QStringLiteral("HKEY_CURRENT_USER"), false);
    EXPECT_EQ(other.valueNames(QStringLiteral("Top\\List")), QStringList{"New"});
    // "gone" is removed, and "Kept" takes over the spelling of the new tree although the file had
    // "kept".
    EXPECT_EQ(other.subKeyNames(QStringLiteral("Top\\List")), (QStringList{"added", "Kept"}));
    // The old subkey is replaced and not merged, so Stale does not survive beside Fresh.
    EXPECT_EQ(other.valueNames(QStringLiteral("Top\\List\\kept")), QStringList{"Fresh"});
    EXPECT_EQ(other.readValue(QStringLiteral("Top\\List\\added\\deeper"), QStringLiteral("D"))->dword, 6u);
    EXPECT_EQ(other.readValue(QStringLiteral("Top\\Other"), QStringLiteral("V"))->dword, 4u) << "siblings stay";
    // A key that did not exist is created with its parents.
    store.replaceKey(QStringLiteral("New\\Place"), tree);
    // This store was opened before the change and still sees it.
    EXPECT_EQ(other.subKeyNames(QStringLiteral("New\\Place")), (QStringList{"added", "Kept"}));

    // Anything refused leaves the file byte for byte as it was.
    const QByteArray before = test::ReadWholeFile(path);
    // Puts one bad subkey after the good ones of the tree. The good ones come first, so a
    // replacement that wrote as it went would already have changed the file when it reached the
    // bad one.
    const auto refused = [&](RegKeyTree bad) {
        RegKeyTree top = tree;
        top.subKeys.push_back(std::move(bad));
        EXPECT_THROW(store.replaceKey(QStringLiteral("Top\\List"), top), ERegistryException);
    };
    refused({QStringLiteral("tab\there"), {}, {}});
    // A backslash separates key levels, so a single name may not contain one.
    refused({QStringLiteral("a\\b"), {}, {}});
    // Only the top of the tree may go without a name.
    refused({QString(), {}, {}});
    // The tree already has "Kept", which is the same key when case is ignored.
    refused({QStringLiteral("KEPT"), {}, {}});
    // The names of values are checked at the lower levels too, not just those of keys.
    refused({QStringLiteral("v"), {{QStringLiteral("x\ny"), DWord(1)}}, {}});
    // Two values whose names differ in case alone would be one value, so neither is silently
    // dropped.
    refused({QStringLiteral("v"), {{QStringLiteral("Same"), DWord(1)}, {QStringLiteral("same"), DWord(2)}}, {}});
    EXPECT_THROW(store.replaceKey(QStringLiteral("Top\\bad\tkey"), tree), ERegistryException);
    // An empty path means the root, which cannot be replaced, just as it cannot be deleted.
    EXPECT_THROW(store.replaceKey(QString(), tree), ERegistryException);
    EXPECT_EQ(test::ReadWholeFile(path), before);
}

TEST(RegistryStore, AFifoInTheFilesPlaceIsRefusedByNameWithoutWaiting)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("registry.reg");
    // Opening a FIFO for reading normally waits until somebody opens it for writing, so the store
    // has to notice what kind of file it is without getting stuck there.
    const QString error = test::ErrorOfReadingFifo(
        path, [&] { RegistryStore(path, QStringLiteral("HKEY_CURRENT_USER"), false).exportText(); });
    // Both places marked %1 are filled with the same path by the one arg call.
    EXPECT_EQ(error, QStringLiteral("Cannot read the registry file: Cannot open file \"%1\". \"%1\" is not a regular "
                                    "file.")
                         .arg(path));
}
