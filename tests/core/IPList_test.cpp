/*
 * Fills IP lists, saves them and loads them back, to check that entries survive in both file
 * forms. The section name given to SaveToFile and LoadFromFile picks the form: empty means plain
 * lines, a name means that section of an INI file. The forms differ when a file cannot be read:
 * the plain form leaves the list alone, the INI form empties it. Content that cannot be parsed
 * empties it in both. Further tests cover the rules for adding and assigning, the list of 64-bit
 * ids and the comma text the lines are built on.
 */
#include "Tarnel.Exceptions.h"
#include "Tarnel.IniFile.h"
#include "Tarnel.Lists.IP.h"
#include "Tarnel.Lists.h"
#include "TestSupport.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace tarnel;
using tarnel::test::ReadWholeFile;
using tarnel::test::WriteWholeFile;

namespace {

// A plain copy of one list item, so that whole lists can be compared with == and written out as
// literals.
struct Entry {
    QString address;
    int cidr;
    int64_t subnetID;
    int64_t networkID;
    bool operator==(const Entry&) const = default;
};

std::vector<Entry> EntriesOf(const TIPList& list)
{
    std::vector<Entry> entries;
    for (int i = 0; i < list.Count(); ++i) {
        const TIPListItem& item = list.Items(i);
        // Address() follows the list's short or long setting, so two lists with equal items
        // compare unequal here if that setting differs.
        entries.push_back({item.Address(), item.CIDR(), item.SubnetID(), item.NetworkID()});
    }
    return entries;
}

// GoogleTest finds this function through the namespace of Entry, so the two must stay together.
// Without it a failed comparison would print raw bytes.
void PrintTo(const Entry& e, std::ostream* os)
{
    *os << e.address.toStdString() << "/" << e.cidr << " " << e.subnetID << " " << e.networkID;
}

} // namespace

// GoogleTest makes a new fixture object for each test, so each has an empty folder of its own,
// which is removed when the object is destroyed.
class IPListTest : public testing::Test {
protected:
    QString Path(const QString& name = QStringLiteral("list.sls")) const { return m_dir.filePath(name); }

    // A list holding what files must carry unchanged.
    static void Fill(TIPList& list)
    {
        // The ids lie where a narrower type or a lost sign would show: 3 * 2^32, both ends of
        // int64_t, a negative number, and 2147483648, one more than an int32_t holds. The name
        // with quotes, a comma and blanks needs quoting in the file.
        list.SetListType(2);
        list.Add(QStringLiteral("192.168.1.0"), 24, 1234, 1);
        list.Add(QStringLiteral("2001:db8::"), 64, 4294967296LL * 3, -5);
        list.Add(QStringLiteral("Backbone \"North\", east"), 0, 0, INT64_MAX); // an autonomous network's name
        list.Add(QStringLiteral("10.0.0.1"), 32, INT64_MIN, 2147483648LL);
    }

    QTemporaryDir m_dir;
};

TEST_F(IPListTest, PlainFormRoundTrip)
{
    TIPList list;
    Fill(list);
    list.SaveToFile(Path(), QString());
    // The first line is the list type, and the others hold one entry each. Addresses are written
    // in full width, with three digits per IPv4 part and four per IPv6 group. The name is put in
    // quotes and its own quotes are doubled.
    EXPECT_EQ(ReadWholeFile(Path()), QByteArray("2\r\n"
                                                "192.168.001.000,24,1234,1\r\n"
                                                "2001:0DB8:0000:0000:0000:0000:0000:0000,64,12884901888,-5\r\n"
                                                "\"Backbone \"\"North\"\", east\",0,0,9223372036854775807\r\n"
                                                "010.000.000.001,32,-9223372036854775808,2147483648\r\n"));

    TIPList back;
    back.LoadFromFile(Path(), QString());
    EXPECT_EQ(back.ListType(), 2);
    EXPECT_EQ(EntriesOf(back), EntriesOf(list));
    EXPECT_EQ(back.Items(2).Address(), QStringLiteral("Backbone \"North\", east"));
}

TEST_F(IPListTest, IniFormRoundTripKeepsOtherSections)
{
    // Two sections stand in the file before the save, which must add its own and leave these as
    // they are.
    WriteWholeFile(Path(), "[Task A]\r\nCount=2\r\n0=1\r\n1=10.0.0.0,8,7,8\r\n\r\n[Other]\r\nKey=value\r\n");
    TIPList list;
    Fill(list);
    list.SaveToFile(Path(), QStringLiteral("Task B"));

    const TIniFile ini(Path());
    EXPECT_EQ(ini.ReadSections(), QStringList({"Task A", "Other", "Task B"}));
    EXPECT_EQ(ini.ReadString(QStringLiteral("Other"), QStringLiteral("Key"), QString()), QStringLiteral("value"));
    // Key 0 holds the list type and the entries start at key 1, so four entries give a count of 5.
    EXPECT_EQ(ini.ReadString(QStringLiteral("Task B"), QStringLiteral("Count"), QString()), QStringLiteral("5"));
    EXPECT_EQ(ini.ReadString(QStringLiteral("Task B"), QStringLiteral("1"), QString()),
              QStringLiteral("192.168.001.000,24,1234,1"));

    TIPList b;
    // The section was saved as "Task B", so this also shows that its name is matched without
    // regard to case.
    b.LoadFromFile(Path(), QStringLiteral("task b"));
    EXPECT_EQ(b.ListType(), 2);
    EXPECT_EQ(EntriesOf(b), EntriesOf(list));

    TIPList a;
    a.LoadFromFile(Path(), QStringLiteral("Task A"));
    EXPECT_EQ(a.ListType(), 1);
    // The file has the address in short form. Loading expands it, just as Add does.
    EXPECT_EQ(EntriesOf(a), (std::vector<Entry>{{"010.000.000.000", 8, 7, 8}}));

    // A shorter list leaves the old keys beyond Count; reading honours Count.
    TIPList shorter;
    shorter.Add(QStringLiteral("::1"), 128, 1, 2);
    shorter.SaveToFile(Path(), QStringLiteral("Task B"));
    // The shorter list writes keys 0 and 1 and a count of 2, while key 4 of the longer list is
    // still there. A reader that went by the keys instead of the count would bring old entries
    // back.
    EXPECT_TRUE(TIniFile(Path()).ValueExists(QStringLiteral("Task B"), QStringLiteral("4")));
    b.LoadFromFile(Path(), QStringLiteral("Task B"));
    EXPECT_EQ(EntriesOf(b), (std::vector<Entry>{{"0000:0000:0000:0000:0000:0000:0000:0001", 128, 1, 2}}));
    EXPECT_EQ(b.ListType(), 0);
}

TEST_F(IPListTest, LoadingAppliesTheListsRules)
{
    // Reading is more lenient than writing. Blanks around fields are dropped, blanks can separate
    // fields in place of commas, a fifth field is ignored, and neither "\r\n" nor a line end after
    // the last entry is needed.
    WriteWholeFile(Path(), "1\n10.0.0.1 , 32 , 5 , 6, extra\n  \"AS one\" 0 1 2\nfe80::1,64,3,4");
    TIPList list;
    list.LoadFromFile(Path(), QString());
    EXPECT_EQ(EntriesOf(list), (std::vector<Entry>{{"010.000.000.001", 32, 5, 6},
                                                   {"AS one", 0, 1, 2},
                                                   {"FE80:0000:0000:0000:0000:0000:0000:0001", 64, 3, 4}}));
    // The setting also affects items that are already in the list.
    list.SetShortAddresses(true);
    EXPECT_EQ(list.Items(0).Address(), QStringLiteral("10.0.0.1"));
    EXPECT_EQ(list.Items(2).Address(), QStringLiteral("FE80::1"));

    WriteWholeFile(Path(QStringLiteral("type-only")), "3\r\n");
    // A file with nothing but the type line is valid. The three entries loaded before are gone, so
    // loading replaces the content and does not add to it.
    list.LoadFromFile(Path(QStringLiteral("type-only")), QString());
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.ListType(), 3);
}

TEST_F(IPListTest, DamagedFilesLeaveTheListEmpty)
{
    // Each row breaks one rule. 9223372036854775808 is one more than an int64_t holds. The count
    // of 2000000000 has only keys 0 and 1 behind it, so reading fails at key 2. With ";" in place
    // of commas the last row's entry is a single field instead of four.
    const struct {
        const char* name;
        QByteArray content;
        const char* section;
    } kCases[] = {
        {"empty", "", ""},
        {"blank lines", "\r\n\r\n", ""},
        {"type not a number", "x\r\n", ""},
        {"three fields", "0\r\n10.0.0.1,32,1\r\n", ""},
        {"cidr not a number", "0\r\n10.0.0.1,3x,1,2\r\n", ""},
        {"id too large", "0\r\n10.0.0.1,32,9223372036854775808,2\r\n", ""},
        {"id with a fraction", "0\r\n10.0.0.1,32,1.5,2\r\n", ""},
        {"empty line among items", "0\r\n10.0.0.1,32,1,2\r\n\r\n10.0.0.2,32,1,2\r\n", ""},
        {"binary garbage", QByteArray("\x00\x01\xFF\xFE", 4), ""},
        {"ini without the section", "[Other]\r\nCount=2\r\n0=1\r\n1=10.0.0.1,32,1,2\r\n", "Task"},
        {"ini count missing", "[Task]\r\n0=1\r\n", "Task"},
        {"ini count beyond keys", "[Task]\r\nCount=2000000000\r\n0=1\r\n1=10.0.0.1,32,1,2\r\n", "Task"},
        {"ini count negative", "[Task]\r\nCount=-3\r\n0=1\r\n", "Task"},
        {"ini damaged line", "[Task]\r\nCount=2\r\n0=1\r\n1=10.0.0.1;32;1;2\r\n", "Task"},
    };
    for (const auto& c : kCases) {
        const QString path = Path(QString::fromLatin1(c.name));
        WriteWholeFile(path, c.content);
        TIPList list;
        // An entry is put in first, so that a count of zero afterwards shows the failed load
        // emptied the list.
        list.Add(QStringLiteral("1.1.1.1"), 32, 1, 1);
        try {
            list.LoadFromFile(path, QLatin1String(c.section));
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const Exception& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Invalid IP list file")) << c.name;
        }
        EXPECT_EQ(list.Count(), 0) << c.name;
    }

    TIPList list;
    list.Add(QStringLiteral("1.1.1.1"), 32, 1, 1);
    // Opening fails before the list is touched, and the file error reaches the caller as it is.
    EXPECT_THROW(list.LoadFromFile(Path(QStringLiteral("missing")), QString()), EFileError);
    EXPECT_EQ(list.Count(), 1) << "a file that cannot be opened leaves the list alone";
    try {
        // The same kind of failure in the INI form gives the general message, and the entry that
        // survived the load above is now gone.
        list.LoadFromFile(Path(QStringLiteral("missing.ini")), QStringLiteral("Task"));
        ADD_FAILURE() << "loaded";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Invalid IP list file"));
    }
    EXPECT_EQ(list.Count(), 0);
}

TEST_F(IPListTest, AnEntryTheListRefusesMakesTheFileInvalid)
{
    WriteWholeFile(Path(), "0\r\nnot an address,24,1,2\r\n");
    TIPList list;
    // By default the list takes text that is no address, which is how network names get in. With
    // this switched off the refused entry fails the whole load, and nothing is kept.
    list.SetAllowInvalidAddresses(false);
    EXPECT_THROW(list.LoadFromFile(Path(), QString()), Exception);
    EXPECT_EQ(list.Count(), 0);
}

TEST(IPList, AddRules)
{
    TIPList list;
    // Add returns the index of the new entry, or -1 if a duplicate was turned away.
    EXPECT_EQ(list.Add(QStringLiteral("010.000.000.001"), 32, 1, 2), 0);
    EXPECT_EQ(list.Add(QStringLiteral("10.0.0.1"), 32, 1, 2), 1); // duplicates allowed by default
    list.SetAllowDuplicates(false);
    // Address and prefix length decide what a duplicate is. Other ids do not make the entry a new
    // one, but 31 instead of 32 does.
    EXPECT_EQ(list.Add(QStringLiteral("10.0.0.1"), 32, 3, 4), -1);
    EXPECT_EQ(list.Add(QStringLiteral("10.0.0.1"), 31, 3, 4), 2);
    EXPECT_EQ(list.Add(QStringLiteral("fe80::a"), 64, 0, 0), 3);
    // The comparison uses the expanded address and ignores case, so this is the same entry as
    // "fe80::a".
    EXPECT_EQ(list.Add(QStringLiteral("FE80:0:0:0:0:0:0:A"), 64, 0, 0), -1);
    EXPECT_EQ(list.IndexOf(QStringLiteral("fe80:0000:0000:0000:0000:0000:0000:000a"), 64), 3);
    EXPECT_EQ(list.IndexOf(QStringLiteral("10.0.0.1"), 32), -1) << "callers pass the expanded form";

    list.SetAllowInvalidAddresses(false);
    try {
        // An invalid address throws, unlike a duplicate, which is reported by the return value.
        // The list keeps its four entries, so 0 to 3 are the valid indexes.
        list.Add(QStringLiteral("host"), 24, 0, 0);
        ADD_FAILURE() << "added";
    } catch (const ETarnelError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Invalid IP Address/Subnet Mask combination."));
    }
    EXPECT_EQ(list.Count(), 4);
    EXPECT_THROW(list.Items(4), EListError);
    EXPECT_THROW(list.Items(-1), EListError);
}

TEST_F(IPListTest, AnAddressWithALineBreakIsRefusedSoTheFileStaysReadable)
{
    TIPList list;
    list.Add(QStringLiteral("10.0.0.1"), 32, 1, 2);
    // In the plain form an entry is one line, so a break inside a name would split it in two and
    // the file could not be loaded again. Such text is refused even while invalid addresses are
    // allowed, also when the break comes last.
    for (const char* address : {"Backbone\r\n10.0.0.9", "Backbone\n", "\rBackbone", "10.0.0.2\n"}) {
        try {
            list.Add(QLatin1String(address), 24, 3, 4);
            ADD_FAILURE() << "added: " << address;
        } catch (const ETarnelError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Invalid IP Address/Subnet Mask combination."));
        }
    }
    auto built = std::make_unique<TIPListItem>(&list);
    // The item itself accepts the text. AddObject is a second way into the list besides Add, so it
    // has to make the same check.
    built->SetAddress(QStringLiteral("Backbone\nEast"));
    EXPECT_THROW(list.AddObject(std::move(built)), ETarnelError);
    ASSERT_EQ(list.Count(), 1);
    list.SaveToFile(Path(), QString());
    TIPList loaded;
    loaded.LoadFromFile(Path(), QString());
    EXPECT_EQ(EntriesOf(loaded), EntriesOf(list));
}

TEST_F(IPListTest, OnlyRegularFilesAreReadAndNeverBlock)
{
    const QString fifo = Path(QStringLiteral("fifo"));
    // Opening a pipe that has no writer blocks, and /dev/zero has no end. The kind of file must
    // therefore be checked before anything is read, and for a link it is the target that counts.
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    const QString zero = Path(QStringLiteral("zero"));
    ASSERT_EQ(::symlink("/dev/zero", zero.toLocal8Bit().constData()), 0);
    for (const QString& path : {fifo, zero}) {
        TIPList list;
        list.Add(QStringLiteral("1.1.1.1"), 32, 1, 1);
        try {
            list.LoadFromFile(path, QString());
            ADD_FAILURE() << "loaded " << qPrintable(path);
        } catch (const EFileError& e) {
            EXPECT_TRUE(e.message().endsWith(QStringLiteral("is not a regular file."))) << qPrintable(e.message());
        }
        EXPECT_EQ(list.Count(), 1) << "a file that cannot be read leaves the list alone";
        // The INI form keeps its own rule: whatever fails is an invalid list file, and the list is empty.
        try {
            list.LoadFromFile(path, QStringLiteral("Task"));
            ADD_FAILURE() << "loaded " << qPrintable(path);
        } catch (const Exception& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Invalid IP list file"));
        }
        EXPECT_EQ(list.Count(), 0);
    }
}

TEST(IPList, AssignExpandsAgainAndKeepsListType)
{
    TIPList source;
    source.Add(QStringLiteral("10.0.0.1"), 32, 1, 2);
    source.Add(QStringLiteral("10.0.0.1"), 32, 1, 2);
    source.SetShortAddresses(true);
    source.SetListType(2);

    TIPList target;
    target.SetListType(1);
    target.SetAllowDuplicates(false);
    // The entries are added before the source's flags are taken over. The target still refuses
    // duplicates at that moment, so one of the two equal entries is dropped, although duplicates
    // are allowed afterwards. The list type is not copied.
    target.Assign(source);
    EXPECT_EQ(target.Count(), 1) << "added under the target's own flags";
    // The source shows its addresses in short form, but the stored form in the target is the
    // expanded one.
    EXPECT_EQ(target.Items(0).StoredAddress(), QStringLiteral("010.000.000.001"));
    EXPECT_EQ(target.Items(0).Address(), QStringLiteral("10.0.0.1"));
    EXPECT_EQ(target.ListType(), 1);
    EXPECT_TRUE(target.ShortAddresses());
    EXPECT_TRUE(target.AllowDuplicates());
}

TEST(Int64List, BoxesIds)
{
    TInt64List list;
    EXPECT_EQ(list.Add(5000000000LL), 0);
    EXPECT_EQ(list.Add(-1), 1);
    // Add wraps the number in an object itself, while AddObject takes over one that the caller
    // made. Both return the index.
    EXPECT_EQ(list.AddObject(std::make_unique<TInt64Object>(7)), 2);
    EXPECT_EQ(list.IndexOf(-1), 1);
    EXPECT_EQ(list.IndexOf(8), -1);
    EXPECT_EQ(list.Items(0).Value(), 5000000000LL);
    EXPECT_THROW(list.Items(3), EListError);
}

TEST(CommaText, BothDirections)
{
    // A field with a blank, comma, quote or tab is put in quotes, and quotes inside it are
    // doubled. An empty last field leaves just the comma before it, but a sole empty field is
    // written as a pair of quotes.
    const struct {
        QStringList fields;
        const char* text;
    } kCases[] = {
        {{"a", "b"}, "a,b"},         {{"a b", "c"}, "\"a b\",c"},      {{"say \"hi\"", ""}, "\"say \"\"hi\"\"\","},
        {{"x,y", "1"}, "\"x,y\",1"}, {{"tab\there"}, "\"tab\there\""}, {{""}, "\"\""},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(ListToCommaText(c.fields), QString::fromLatin1(c.text));
        EXPECT_EQ(CommaTextToList(QString::fromLatin1(c.text)), c.fields) << c.text;
    }
    // A run of blanks separates fields like one comma, and the blank before a comma adds no empty
    // field. The comma at the end does add one.
    EXPECT_EQ(CommaTextToList(QStringLiteral(" a  b ,c,")), QStringList({"a", "b", "c", ""}));
    // A quote that is not closed runs to the end of the text and is no error.
    EXPECT_EQ(CommaTextToList(QStringLiteral("\"open")), QStringList({"open"}));
    EXPECT_EQ(CommaTextToList(QStringLiteral(",,")), QStringList({"", "", ""}));
}

TEST_F(IPListTest, ManyEntriesRoundTripInBothForms)
{
    TIPList list;
    for (int i = 0; i < 20000; ++i)
        list.Add(QStringLiteral("10.%1.%2.0").arg(i / 256).arg(i % 256), 24, 3000000000LL + i, i % 7);
    for (const QString& section : {QString(), QStringLiteral("Big")}) {
        list.SaveToFile(Path(), section);
        TIPList back;
        back.LoadFromFile(Path(), section);
        // A wrong count ends the test here, before two long lists are compared and printed.
        ASSERT_EQ(back.Count(), 20000);
        EXPECT_EQ(EntriesOf(back), EntriesOf(list)) << section.toStdString();
    }
}
