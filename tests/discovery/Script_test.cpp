// Discovery scripts, the probe registry and the result list, without a database.
#include "TableProbe.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.Network.Email.h"
#include "Tarnel.Network.HostDiscovery.Ping.h"
#include "Tarnel.Network.HostDiscovery.Probes.h"
#include "Tarnel.Network.HostDiscovery.h"
#include "Tarnel.XML.Config.h"
#include "TestSupport.h"

#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// Gathers the status lines of a load in the order they are reported. The handler keeps a pointer
// to this object, so the object must not be moved or copied away while the engine reports. The
// vector has no lock and is meant for loads on the test's own thread.
struct Collected {
    std::vector<std::pair<QString, TIPDiscoveryStatus>> lines;
    void attach(THostDiscovery& e)
    {
        // Takes the place of any handler set before, and has to be attached before the load whose
        // lines are wanted.
        e.OnDiscoveryStatus = [this](THostDiscovery*, const QString& t, TIPDiscoveryStatus k) {
            lines.push_back({t, k});
        };
    }
};

class ScriptTest : public ::testing::Test {
protected:
    // Scripts name their probes by class, and the lookup fails unless the class was registered
    // beforehand.
    void SetUp() override { RegisterTestProbes(); }
    QString path(const char* name) const { return dir.filePath(QLatin1String(name)); }
    QTemporaryDir dir;
};

// These values matter beyond a new engine: a script without a "Common" section leaves the engine's
// settings as they are, so they remain in force after such a load.
TEST_F(ScriptTest, NewEngineHasTheDocumentedDefaults)
{
    THostDiscovery e;
    EXPECT_EQ(e.MaxActiveThreadCount, 30);
    EXPECT_EQ(e.SleepTime, 20);
    EXPECT_EQ(e.DatabaseUpdateCount, 250);
    EXPECT_EQ(e.MaxUpdateThreads, 1);
    EXPECT_EQ(e.ThrottleDelay, 30);
    EXPECT_TRUE(e.ShowDiscoveryProgress);
    EXPECT_EQ(e.ProgressID, 0);
    // All nine flags are tested through one variable, so a failure message names b and not the
    // flag.
    for (bool b : {e.OnlyDiscoverExistingIPs, e.CreateIPRecords, e.RecordListOfAddedIPs, e.MailOnCompletion,
                   e.MailIncludeDiscoveredIPs, e.MailAttachLog, e.Running(), e.Paused(), e.Stopping()})
        EXPECT_FALSE(b);
    EXPECT_EQ(e.Discoveries().Count(), 0);
}

// The engine settings get values other than their defaults, so a key that is not written or not
// read shows up as a difference. The first engine is saved and loaded into a second one, which is
// compared field by field and then saved again.
TEST_F(ScriptTest, EveryKeySurvivesASaveAndALoad)
{
    THostDiscovery a;
    a.OnlyDiscoverExistingIPs = true;
    a.CreateIPRecords = true;
    a.RecordListOfAddedIPs = true;
    a.MaxActiveThreadCount = 7;
    a.SleepTime = 11;
    a.DatabaseUpdateCount = 99;
    a.MaxUpdateThreads = 3;
    a.ThrottleDelay = 45;
    a.MailOnCompletion = true;
    a.MailIncludeDiscoveredIPs = true;
    a.MailAttachLog = true;
    // The reference is still used after a second probe is added, so an item has to keep its
    // address while the list grows.
    TBaseIPDiscoveryItem& table = a.Discoveries().AddByClassName(QStringLiteral("TDiscoveryTable"));
    // Angle brackets, an ampersand and quotes have to be escaped inside an XML attribute and
    // restored on load.
    table.Description = QStringLiteral("first <probe> & \"quotes\"");
    table.Enabled = false;
    table.SourceFieldName = QStringLiteral("HOST_NAME");
    table.Results.Items(1).ResultUpdateOnlyNullFields = true;
    // A letter outside ASCII shows that writer and reader agree on the encoding.
    table.Results.Items(1).ResultDescription = QStringLiteral("Näme");
    // Leaves a value that the save writes into the file but a load does not take over.
    table.Results.SetResult(QStringLiteral("HOST_NAME"), QStringLiteral("O'Brien"), true, 2);
    a.Discoveries().AddByClassName(QStringLiteral("TDiscoveryNamer")).Description = QStringLiteral("second");
    TSendMail& mail = a.MailSettings();
    mail.SetFrom(QStringLiteral("ipam@example.test"));
    mail.SetRecipients(QStringLiteral("a@example.test, b@example.test"));
    mail.SetCC(QStringLiteral("c@example.test"));
    mail.SetSubject(QStringLiteral("Discovery done"));
    mail.SetSMTPServer(QStringLiteral("127.0.0.1"));
    mail.SetSMTPUser(QStringLiteral("mailer"));
    mail.SetSMTPPassword(QStringLiteral("s3cret"));
    mail.SetSMTPPort(2525);
    // The files are not in alphabetical order, and the body below has an empty line in its middle,
    // so sorting or dropping blanks on the way would be noticed.
    mail.SetAttachments({QStringLiteral("/tmp/b.txt"), QStringLiteral("/tmp/a.txt"), QStringLiteral("/tmp/c.txt")});
    mail.SetBodyText({QStringLiteral("line two"), QStringLiteral("line one"), QString(), QStringLiteral("last")});
    a.SaveToFile(path("a.xhd"));
    EXPECT_FALSE(ReadWholeFile(path("a.xhd")).contains("s3cret")) << "the SMTP password is stored scrambled";

    THostDiscovery b;
    b.LoadFromFile(path("a.xhd"));
    EXPECT_TRUE(b.OnlyDiscoverExistingIPs && b.CreateIPRecords && b.RecordListOfAddedIPs && b.MailOnCompletion
                && b.MailIncludeDiscoveredIPs && b.MailAttachLog);
    EXPECT_EQ(b.MaxActiveThreadCount, 7);
    EXPECT_EQ(b.SleepTime, 11);
    EXPECT_EQ(b.DatabaseUpdateCount, 99);
    EXPECT_EQ(b.MaxUpdateThreads, 3);
    EXPECT_EQ(b.ThrottleDelay, 45);
    ASSERT_EQ(b.Discoveries().Count(), 2);
    const TBaseIPDiscoveryItem& t = b.Discoveries().Items(0);
    EXPECT_EQ(t.ClassName(), QStringLiteral("TDiscoveryTable"));
    EXPECT_EQ(t.Name, QStringLiteral("Table"));
    EXPECT_EQ(t.Description, table.Description);
    EXPECT_FALSE(t.Enabled);
    EXPECT_EQ(t.SourceFieldName, QStringLiteral("HOST_NAME"));
    ASSERT_EQ(t.Results.Count(), 3);
    EXPECT_TRUE(t.Results.Items(1).ResultUpdateOnlyNullFields);
    EXPECT_EQ(t.Results.Items(1).ResultDescription, QStringLiteral("Näme"));
    EXPECT_EQ(t.Results.Items(2).ResultSupportedFieldTypes, 1);
    EXPECT_FALSE(t.Results.Items(1).Value.isValid()) << "the reader does not take the stored value";
    EXPECT_EQ(b.Discoveries().Items(1).Description, QStringLiteral("second"));
    EXPECT_EQ(b.MailSettings().From(), mail.From());
    EXPECT_EQ(b.MailSettings().Recipients(), mail.Recipients());
    EXPECT_EQ(b.MailSettings().CC(), mail.CC());
    EXPECT_EQ(b.MailSettings().Subject(), mail.Subject());
    EXPECT_EQ(b.MailSettings().SMTPServer(), mail.SMTPServer());
    EXPECT_EQ(b.MailSettings().SMTPUser(), mail.SMTPUser());
    // The scrambled form has to be undone on load, or the mail login would use the stored text.
    EXPECT_EQ(b.MailSettings().SMTPPassword(), mail.SMTPPassword());
    EXPECT_EQ(b.MailSettings().SMTPPort(), 2525);
    EXPECT_EQ(b.MailSettings().Attachments(), mail.Attachments());
    EXPECT_EQ(b.MailSettings().BodyText(), mail.BodyText());

    // Nothing is lost or added on the way: the second save is the first byte for byte, but for the
    // stored result value that the reader leaves alone.
    b.Discoveries().Items(0).Results.Items(1).Value = table.Results.Items(1).Value;
    b.SaveToFile(path("b.xhd"));
    // Comparing whole files also catches changes in key order and layout, which the field checks
    // above cannot see.
    EXPECT_EQ(ReadWholeFile(path("b.xhd")), ReadWholeFile(path("a.xhd")));
}

TEST_F(ScriptTest, AnUnknownClassIsSkippedWithOneStatusLineNamingIt)
{
    TXMLConfig doc;
    doc.Clear();
    TXMLSubConfig* s = doc.SubConfigs().AddSubConfig(QStringLiteral("DISCOVERY"), true);
    // The count and the class names stand in one section, while each probe's settings have a
    // section of their own, tied to it by the number in its name.
    s->WriteInteger(QStringLiteral("Discoveries"), QStringLiteral("DiscoveryCount"), 3);
    s->WriteString(QStringLiteral("Discoveries"), QStringLiteral("Discovery0"), QStringLiteral("tdiscoverytable"));
    s->WriteString(QStringLiteral("Discoveries"), QStringLiteral("Discovery1"), QStringLiteral("TDiscoveryPingg"));
    s->WriteString(QStringLiteral("Discoveries"), QStringLiteral("Discovery2"), QStringLiteral("TDiscoveryNamer"));
    s->WriteString(QStringLiteral("Discovery0"), QStringLiteral("Description"), QStringLiteral("zero"));
    s->WriteString(QStringLiteral("Discovery1"), QStringLiteral("Description"), QStringLiteral("one"));
    s->WriteString(QStringLiteral("Discovery2"), QStringLiteral("Description"), QStringLiteral("two"));
    s->WriteString(QStringLiteral("Discovery2"), QStringLiteral("ResultListCount"), QStringLiteral("x"));

    THostDiscovery e;
    e.MaxActiveThreadCount = 4; // no "Common" section: settings stay
    // Attached before the load, because the lines are reported while it runs.
    Collected c;
    c.attach(e);
    e.LoadFromConfig(*s);
    EXPECT_EQ(e.MaxActiveThreadCount, 4);
    // Three entries were declared and one was dropped. The list closes the gap, so Discovery2
    // becomes item 1, while the status lines keep the number used in the file.
    ASSERT_EQ(e.Discoveries().Count(), 2);
    EXPECT_EQ(e.Discoveries().Items(0).Description, QStringLiteral("zero"));
    EXPECT_EQ(e.Discoveries().Items(0).Results.Count(), 0) << "a section without results leaves none";
    // The entry with a bad number stays, that key at its default and the others read.
    EXPECT_EQ(e.Discoveries().Items(1).Description, QStringLiteral("two"));
    // One line for the class that was skipped and one for the number that was not. The second
    // probe still counts as loaded.
    ASSERT_EQ(c.lines.size(), 2u);
    EXPECT_EQ(
        c.lines[0].first,
        QStringLiteral("Discovery1 (TDiscoveryPingg) skipped: TDiscoveryPingg is not a registered discovery class"));
    EXPECT_EQ(c.lines[0].second, TIPDiscoveryStatus::isErrorGeneral);
    EXPECT_EQ(
        c.lines[1].first,
        QStringLiteral("Discovery2 (TDiscoveryNamer): ResultListCount \"x\" is not a number; its default 0 is kept"));
}

// A hand-written script: every probe key after a bad number used to be left at its default, under a line
// saying the probe was skipped while it ran all the same.
TEST_F(ScriptTest, ABadNumberInAProbeSectionIsNamedAndEveryOtherKeyIsRead)
{
    // Adds the ping probe to the registry; the fixture alone registers the test probes.
    RegisterNetworkProbes();
    // Three of the values are not whole numbers: Timeout, PacketSize and Enabled. Usable keys
    // stand between and after them, so a reader that stopped at the first bad one would be found
    // out.
    WriteWholeFile(path("bad.xhd"),
                   "<?xml version=\"1.0\"?>\n<TNL-V3><DISCOVERY>\n"
                   "<Discoveries DiscoveryCount=\"2\" Discovery0=\"TDiscoveryPing\" Discovery1=\"TDiscoveryNamer\"/>\n"
                   "<Discovery0 Name=\"Ping\" ResultListCount=\"1\" ResultName0=\"ALIVE\" ResultFieldName0=\"ALIVE\" "
                   "PingCount=\"3\" Timeout=\"abc\" TTL=\"64\" PacketSize=\"1e3\" ResponseDescription=\"Up\" "
                   "AlwaysUpdate=\"1\" Enabled=\"yes\"/>\n"
                   "<Discovery1 Description=\"fine\"/>\n"
                   "</DISCOVERY></TNL-V3>\n");
    THostDiscovery e;
    Collected c;
    c.attach(e);
    e.LoadFromFile(path("bad.xhd"));
    ASSERT_EQ(e.Discoveries().Count(), 2);
    // A cast to a reference throws if the list made another class, so the checks below cannot run
    // on the wrong type.
    const auto& ping = dynamic_cast<const TDiscoveryPing&>(e.Discoveries().Items(0));
    EXPECT_EQ(ping.Timeout, 1000);
    // 1e3 is not read as 1000: the key takes whole numbers only, so the default of 56 stays.
    EXPECT_EQ(ping.PacketSize, 56);
    // True is the default here, not a reading of "yes"; the status line below says so.
    EXPECT_TRUE(ping.Enabled);
    EXPECT_EQ(ping.PingCount, 3);
    EXPECT_EQ(ping.TTL, 64);
    EXPECT_EQ(ping.ResponseDescription, QStringLiteral("Up"));
    EXPECT_TRUE(ping.AlwaysUpdate) << "a key after the bad one is read";
    ASSERT_EQ(ping.Results.Count(), 1);
    EXPECT_EQ(e.Discoveries().Items(1).Description, QStringLiteral("fine"));
    QStringList lines;
    for (const auto& [text, kind] : c.lines) {
        EXPECT_EQ(kind, TIPDiscoveryStatus::isErrorGeneral);
        lines << text;
    }
    // The order is not that of the file, where Timeout comes first and Enabled last.
    EXPECT_EQ(lines, (QStringList{
                         "Discovery0 (TDiscoveryPing): Enabled \"yes\" is not a number; its default 1 is kept",
                         "Discovery0 (TDiscoveryPing): PacketSize \"1e3\" is not a number; its default 56 is kept",
                         "Discovery0 (TDiscoveryPing): Timeout \"abc\" is not a number; its default 1000 is kept",
                     }));
    for (const QString& line : lines)
        EXPECT_FALSE(line.contains(QLatin1String("skipped")));

    // A bad number in "Common" still ends the load: the run's own settings are not guessed.
    WriteWholeFile(path("common.xhd"), "<TNL-V3><DISCOVERY><Common SleepTime=\"soon\"/></DISCOVERY></TNL-V3>");
    // The exception leaves LoadFromFile, unlike a bad number in a probe's section, which becomes a
    // status line and lets the load go on.
    EXPECT_THROW(e.LoadFromFile(path("common.xhd")), EConvertError);
}

// Counts a script claims are bound by the values it holds: a small file cannot ask for billions of entries,
// each of which once wrote a line.
TEST_F(ScriptTest, CountsAreBoundByWhatTheFileHolds)
{
    // Both counts claim 2147483647 entries, the top of a signed 32-bit number, while the elements
    // hold three values each.
    QByteArray text = "<?xml version=\"1.0\"?>\n<TNL-V3><DISCOVERY>\n"
                      "<Discoveries DiscoveryCount=\"2147483647\" Discovery0=\"TDiscoveryTable\" "
                      "Discovery1=\"TDiscoveryNamer\"/>\n"
                      "<Discovery0 ResultListCount=\"1\" ResultName0=\"ALIVE\" ResultFieldName0=\"ALIVE\"/>\n"
                      "<Discovery1 ResultListCount=\"2147483647\" ResultName0=\"NAME\" "
                      "ResultFieldName0=\"HOST_NAME\"/>\n";
    while (text.size() < 1400)
        text += "<Padding Note=\"a script of about one and a half kilobytes, as it was found\"/>\n";
    text += "</DISCOVERY></TNL-V3>\n";
    WriteWholeFile(path("counts.xhd"), text);

    THostDiscovery e;
    QStringList seen;
    e.OnDiscoveryStatus = [&](THostDiscovery*, const QString& line, TIPDiscoveryStatus) {
        seen << line;
        if (seen.size() > 100)
            throw Exception(QStringLiteral("more than a hundred lines for a script of two probes"));
    };
    e.LoadFromFile(path("counts.xhd"));
    // A result that cannot be added costs the whole probe, so only the first one is left. A bad
    // number, in contrast, costs just its own key.
    ASSERT_EQ(e.Discoveries().Count(), 1);
    EXPECT_EQ(e.Discoveries().Items(0).Results.Count(), 1);
    // Entries the counts name beyond the file's values are empty, and fail as empty entries always did.
    EXPECT_EQ(seen, (QStringList{"Discovery1 (TDiscoveryNamer) skipped: A result named \"\" already exists.",
                                 "Discovery2 () skipped:  is not a registered discovery class"}));
}

// Loading reads each value through an index of its element, so a probe with many results (120,000 values in one
// element here) loads in about the time its bytes take to read, not in the square of it.
TEST_F(ScriptTest, AProbeWithTwentyThousandResultsLoadsWithinAMinute)
{
    // With six values for each result this gives the 120,000 values of one element.
    constexpr int kResults = 20000;
    QByteArray text = "<?xml version=\"1.0\"?>\n<TNL-V3><DISCOVERY>\n"
                      "<Discoveries DiscoveryCount=\"1\" Discovery0=\"TDiscoveryTable\"/>\n<Discovery0";
    // A single arg call replaces every %1 in the text, so all six attributes of a result get the
    // same number.
    for (int i = 0; i < kResults; ++i)
        text += QStringLiteral(" ResultName%1=\"R%1\" ResultFieldName%1=\"HOST_NAME\" ResultValue%1=\"\" "
                               "ResultDescription%1=\"result %1\" ResultSupportedFieldTypes%1=\"6\" "
                               "ResultUpdateOnlyNullFields%1=\"0\"")
                    .arg(i)
                    .toUtf8();
    // The count is written after the values it counts, so the reader has to find it by name and
    // not by position.
    text += QStringLiteral(" ResultListCount=\"%1\"/>\n</DISCOVERY></TNL-V3>\n").arg(kResults).toUtf8();
    WriteWholeFile(path("many.xhd"), text);

    // On a thread of its own, so a load that takes its square cannot hold the test for hours.
    struct Outcome {
        // Set last by the loading thread. The atomic store also makes the plain int written before
        // it visible to the waiting thread, so the two writes must keep their order.
        std::atomic<bool> done{false};
        // Stays -1 until a load ends; 0 means that the load ended without exactly one probe.
        int results = -1;
    };
    // Shared between both threads, because the test may give up and return while the load still
    // runs. A local object would then be gone when the thread writes to it.
    auto outcome = std::make_shared<Outcome>();
    // Taken here so that the thread holds a copy of the path and never touches the fixture, which
    // may be destroyed before it ends.
    const QString file = path("many.xhd");
    // Detached, since a join would wait for the load however long it took, and destroying a thread
    // that is still joinable ends the program.
    std::thread([outcome, file] {
        THostDiscovery e;
        e.LoadFromFile(file);
        outcome->results = e.Discoveries().Count() == 1 ? e.Discoveries().Items(0).Results.Count() : 0;
        outcome->done = true;
    }).detach();
    // The steady clock is not moved by changes to the system time, so the limit stays a real
    // minute.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!outcome->done && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Has to come before results is read: without done, the thread could be writing that value at
    // the same moment.
    ASSERT_TRUE(outcome->done) << "the load took more than a minute";
    EXPECT_EQ(outcome->results, kResults);
}

TEST_F(ScriptTest, ScriptsWithoutTheirSettingsOrNotXmlRaise)
{
    // Well-formed, but without the DISCOVERY section. The next file is not XML, and missing.xhd is
    // never written, so the three loads fail for three different reasons.
    WriteWholeFile(path("other.xhd"), "<?xml version=\"1.0\"?><TNL-V3><OTHER/></TNL-V3>");
    WriteWholeFile(path("broken.xhd"), "not xml at all");
    THostDiscovery e;
    EXPECT_THROW(e.LoadFromFile(path("other.xhd")), Exception);
    EXPECT_THROW(e.LoadFromFile(path("broken.xhd")), Exception);
    EXPECT_THROW(e.LoadFromFile(path("missing.xhd")), Exception);
}

TEST_F(ScriptTest, TheRegistryFindsClassesIgnoringCaseAndNamesTheUnknown)
{
    TIPDiscoveryList list;
    // ClassName gives the registered spelling, not the one used for the lookup, so a script saved
    // later holds the proper name.
    EXPECT_EQ(list.AddByClassName(QStringLiteral("TDISCOVERYTABLE")).ClassName(), QStringLiteral("TDiscoveryTable"));
    try {
        list.AddByClassName(QStringLiteral("TNoSuchProbe"));
        // Reached only when nothing was thrown; FAIL returns from the test.
        FAIL() << "no exception";
    } catch (const ETarnelError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("TNoSuchProbe is not a registered discovery class"));
    }
    // The failed call left no half-made entry behind.
    EXPECT_EQ(list.Count(), 1);
    EXPECT_TRUE(DiscoveryClasses().contains(QStringLiteral("TDiscoveryTable")));
    // The two lists run in parallel: the index of a class in one is the index of its display name
    // in the other.
    EXPECT_EQ(DiscoveryClassNames().at(DiscoveryClasses().indexOf(QStringLiteral("TDiscoveryTable"))),
              QStringLiteral("Table Lookup"));

    // A copy is deep: changing it leaves the source alone.
    TIPDiscoveryList copy;
    copy.Assign(list);
    // Writes to the copy only. If both lists shared their items, the value would appear in the
    // source as well.
    copy.Items(0).Results.SetResult(QStringLiteral("ALIVE"), QStringLiteral("Y"), true, 2);
    EXPECT_FALSE(list.Items(0).Results.Items(0).Value.isValid());
}

TEST(ResultList, SetResultCutsQuotesAndRespectsItsRules)
{
    // The text is cut before it is quoted: "abcdefgh" with a limit of 5 becomes 'abcde', seven
    // characters with its quotes. In the first case the quote inside O'Brien is doubled as well.
    const struct {
        const char* value;
        bool quote;
        // 0 means no limit.
        int maxLength;
        bool onlyNull;
        // What the record holds already. With onlyNull set, an invalid value and an empty text
        // both count as free to fill, while "x" blocks the new value.
        QVariant current;
        const char* field;
        const char* expected; // nullptr: unchanged
        int level;
    } kCases[] = {
        {"O'Brien", true, 0, false, {}, "HOST_NAME", "'O''Brien'", 2},
        {"abcdefgh", true, 5, false, {}, "HOST_NAME", "'abcde'", 2},
        {"abcdefgh", false, 5, false, {}, "HOST_NAME", "abcde", 2},
        {"new", true, 0, true, QVariant(QString()), "HOST_NAME", "'new'", 2},
        {"new", true, 0, true, QVariant(QStringLiteral("x")), "HOST_NAME", nullptr, 0},
        {"new", true, 0, true, QVariant(), "HOST_NAME", "'new'", 2},
        {"12", false, 0, false, {}, "", "12", 0}, // no column: never an answer on its own
    };
    for (const auto& c : kCases) {
        TIPDiscoveryResultList list;
        // The reference points at the item inside the list, so it shows what SetResult does to it.
        TIPDiscoveryResultListItem& r = list.AddResult(QStringLiteral("R"), QLatin1String(c.field), QString(), 6);
        r.MaxLength = c.maxLength;
        r.ResultUpdateOnlyNullFields = c.onlyNull;
        r.CurrentValue = c.current;
        // The result was added as "R" and is found as "r". Level 2 is passed in every case, yet
        // the one without a column ends at 0.
        list.SetResult(QStringLiteral("r"), QLatin1String(c.value), c.quote, 2);
        if (c.expected) {
            EXPECT_EQ(r.Value.toString(), QLatin1String(c.expected)) << c.value;
            EXPECT_TRUE(list.Modified);
        } else {
            // A refused value changes nothing at all: no value, no level, and the list does not
            // count as modified.
            EXPECT_FALSE(r.Value.isValid()) << c.value;
            EXPECT_FALSE(list.Modified);
        }
        EXPECT_EQ(r.Level, c.level) << c.value;
    }
}

TEST(ResultList, UnknownAndDuplicateNamesRaiseTheirMessages)
{
    TIPDiscoveryResultList list;
    list.AddResult(QStringLiteral("ALIVE"), QStringLiteral("ALIVE"), QString(), 6);
    try {
        // The names differ in case only and still collide. The message shows the name as the
        // second call gave it.
        list.AddResult(QStringLiteral("alive"), QString(), QString(), 6);
        FAIL();
    } catch (const ETarnelError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("A result named \"alive\" already exists."));
    }
    try {
        // SetResult does not create a missing result, so a name that was never added is an error.
        list.SetResult(QStringLiteral("PING"), 1, false, 2);
        FAIL();
    } catch (const ETarnelError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Unknown resultname (\"PING\")"));
    }
}

TEST(ResultList, ValuesBecomeParametersNeverSql)
{
    using platform::FbValue;
    // A text that is one complete quoted literal loses its outer quotes, and doubled quotes become
    // single. The word NULL in either case gives a null, and current_timestamp becomes the text
    // now. Anything else passes through whole: 'a' || (select 1) begins with a quote but is not
    // one literal, so it stays plain text. 42 stays text as well and is not turned into a number.
    const struct {
        QVariant value;
        FbValue expected;
    } kCases[] = {
        {QStringLiteral("'O''Brien'"), FbValue(QStringLiteral("O'Brien"))},
        {QStringLiteral("NULL"), FbValue()},
        {QStringLiteral("null"), FbValue()},
        {QVariant(), FbValue()},
        {QStringLiteral("'now'"), FbValue(QStringLiteral("now"))},
        {QStringLiteral("current_timestamp"), FbValue(QStringLiteral("now"))},
        {QStringLiteral("42"), FbValue(QStringLiteral("42"))},
        {QStringLiteral("1; DROP TABLE ADDRESSES"), FbValue(QStringLiteral("1; DROP TABLE ADDRESSES"))},
        {QStringLiteral("'a' || (select 1)"), FbValue(QStringLiteral("'a' || (select 1)"))},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(ResultValueToParam(c.value), c.expected) << c.value.toString().toStdString();
}

} // namespace
