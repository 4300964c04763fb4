/*
 * Exercises the SNMP agent list: looking up the agents for an address, and carrying the list to
 * and from the registry and agent files. The fixture points the registry at a file in a temporary
 * directory, so each test starts with an empty store and can also inspect the raw bytes. Most
 * checks fill a list, save or export it, read it into a second list and compare the two as text
 * dumps. The refusal tests take a dump first and expect the same dump afterwards, since a rejected
 * name, value or write must change neither the list nor the store. Entries keep the order in which
 * they were added, except after a registry load, which returns them sorted by name.
 */
#include "Tarnel.Network.SNMP.AgentList.h"

#include "Registry/RegistryStore.h"
#include "SnmpAgentDump.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.Keys.h"
#include "Tarnel.Registry.h"
#include "Tarnel.Strings.Encryption.h"
#include "TestSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace tarnel;
using platform::RegistryStore;

namespace {

using test::ErrorOf;

// Builds an entry whose read community is derived from its name, so a test can tell which agent a
// copied setting came from. Fields not set here keep the defaults of a new item.
std::unique_ptr<TSNMPAgentRangeItem> Entry(const QString& name, TSNMPRangeType type, const QString& low,
                                           const QString& high = {})
{
    auto e = std::make_unique<TSNMPAgentRangeItem>();
    e->Name = name;
    e->RangeType = type;
    e->LowRange = low;
    e->HighRange = high;
    e->ReadCommunity = QStringLiteral("community-") + name;
    return e;
}

// Keeps the order of the results, so comparing with an expected list checks order and number as
// well as names.
QStringList Names(const TSNMPAgentResultList& r)
{
    QStringList names;
    for (int i = 0; i < r.Count(); ++i)
        names << r.Items(i).Name;
    return names;
}

QStringList Names(const TSNMPAgentList& l)
{
    QStringList names;
    for (int i = 0; i < l.Count(); ++i)
        names << l.Items(i).Name;
    return names;
}

QStringList Dump(const TSNMPAgentList& l)
{
    return test::DumpAgents(l);
}

class SNMPAgentListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // Has to run before a test touches the registry: loads and saves then go to this file,
        // which disappears with the temporary directory.
        RegistryStore::SetCurrentUserPath(m_dir.filePath(QStringLiteral("registry.reg")));
    }
    QString path(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)); }

    // A list with every kind of entry and secrets in each.
    void fill(TSNMPAgentList& list)
    {
        // DefaultAgent gives access to the list's own item, so these assignments change the list
        // directly.
        TSNMPAgentResultItem& d = list.DefaultAgent();
        d.SNMPVersion = snmpV2c;
        d.ReadCommunity = QStringLiteral("default-secret");
        d.Timeout = 700;
        auto v3 = Entry(QStringLiteral("zeta"), rtExactMatch, QStringLiteral("10.0.0.5"));
        v3->SNMPVersion = snmpV3;
        v3->Username = QStringLiteral("watcher");
        v3->Auth = QStringLiteral("auth-secret");
        v3->Enc = QStringLiteral("priv-secret");
        v3->EngineID = QStringLiteral("80001F8880");
        v3->SNMPV3AuthEncType = snmpAuthEnc;
        // Zero retries and port 1161 differ from the defaults of 2 and 161, so a value lost on the
        // way, or a zero taken for "not set", shows up in a comparison.
        v3->Retries = 0;
        v3->Port = 1161;
        // The order zeta, Alpha, mid is deliberately unsorted: an agent file has to keep it, while
        // a registry load turns it into Alpha, mid, zeta.
        list.Add(std::move(v3));
        list.Add(Entry(QStringLiteral("Alpha"), rtIPV4Range, QStringLiteral("010.000.000.001"),
                       QStringLiteral("010.000.000.020")));
        list.Add(Entry(QStringLiteral("mid"), rtHostNameRange, QStringLiteral("alpha"), QStringLiteral("delta")));
    }

    QTemporaryDir m_dir;
};

} // namespace

TEST_F(SNMPAgentListTest, FindAgentsMatchesByKindInListOrderWithTheDefaultAsFallback)
{
    TSNMPAgentList list;
    list.Add(Entry(QStringLiteral("exact5"), rtExactMatch, QStringLiteral("10.0.0.5")));
    list.Add(Entry(QStringLiteral("router"), rtExactMatch, QStringLiteral("router1")));
    list.Add(
        Entry(QStringLiteral("v4"), rtIPV4Range, QStringLiteral("010.000.000.001"), QStringLiteral("010.000.000.020")));
    // Covers the addresses from 2001:db8:: up to 2001:db8::ff. The lookup 2001:db8::1:0 has 0001
    // in its last group but one and so lies above the range.
    list.Add(Entry(QStringLiteral("v6"), rtIPV6Range, QStringLiteral("2001:0DB8:0000:0000:0000:0000:0000:0000"),
                   QStringLiteral("2001:0DB8:0000:0000:0000:0000:0000:00FF")));
    list.Add(Entry(QStringLiteral("names"), rtHostNameRange, QStringLiteral("alpha"), QStringLiteral("delta")));
    // Bounds of the other address family, which a text comparison alone would let every address through.
    list.Add(Entry(QStringLiteral("low6"), rtIPV6Range, QStringLiteral("0000:0000:0000:0000:0000:0000:0000:0000"),
                   QStringLiteral("0FFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF")));
    list.Add(Entry(QStringLiteral("high4"), rtIPV4Range, QStringLiteral("100.000.000.000"),
                   QStringLiteral("255.255.255.255")));
    // A host-name range whose bounds are addresses applies to no host name.
    list.Add(Entry(QStringLiteral("mixed"), rtHostNameRange, QStringLiteral("1.1.1.1"), QStringLiteral("zzz")));

    const struct {
        const char* address;
        QStringList expected;
    } kCases[] = {
        {"10.0.0.5", {"exact5", "v4"}}, {"010.000.000.005", {"exact5", "v4"}},
        {"10.0.0.9", {"v4"}},           {"10.0.0.100", {"DEFAULT"}},
        {"2001:db8::5", {"v6"}},        {"2001:0db8:0000:0000:0000:0000:0000:0005", {"v6"}},
        {"2001:db8::1:0", {"DEFAULT"}}, {"200.1.1.1", {"high4"}},
        {"ROUTER1", {"router"}},        {"router1", {"router"}},
        {"bravo", {"names"}},           {"Delta", {"names"}},
        {"echo", {"DEFAULT"}},
    };
    for (const auto& c : kCases) {
        TSNMPAgentResultList results;
        list.FindAgents(QString::fromLatin1(c.address), results);
        EXPECT_EQ(Names(results), c.expected) << c.address;
    }

    // The copies carry the agent's settings, and a fresh list always answers with its default.
    TSNMPAgentResultList results;
    list.FindAgents(QStringLiteral("10.0.0.9"), results);
    EXPECT_EQ(results.Items(0).ReadCommunity, QStringLiteral("community-v4"));
    TSNMPAgentList empty;
    // The results still hold the entry from the lookup before, so the count of one below also
    // shows that FindAgents replaces what it is given and does not append.
    empty.FindAgents(QStringLiteral("10.0.0.9"), results);
    ASSERT_EQ(results.Count(), 1);
    EXPECT_EQ(results.Items(0).Name, QStringLiteral("DEFAULT"));
    EXPECT_EQ(results.Items(0).ReadCommunity, QStringLiteral("public"));
    EXPECT_EQ(results.Items(0).Port, 161);
    EXPECT_EQ(results.Items(0).Timeout, 3000);
    EXPECT_EQ(results.Items(0).Retries, 2);
}

TEST_F(SNMPAgentListTest, NamesThatCannotBeStoredAreRefused)
{
    TSNMPAgentList list;
    list.Add(Entry(QStringLiteral("core"), rtExactMatch, QStringLiteral("10.0.0.1")));
    EXPECT_EQ(ErrorOf([&] { list.Add(Entry(QString(), rtExactMatch, QStringLiteral("10.0.0.2"))); }),
              QStringLiteral("Invalid SNMP agent name \"\""));
    // A backslash separates the levels of a registry key, and each entry is stored under a key
    // with its name, so such a name would end up as a nested key.
    EXPECT_EQ(ErrorOf([&] { list.Add(Entry(QStringLiteral("a\\b"), rtExactMatch, QStringLiteral("10.0.0.2"))); }),
              QStringLiteral("Invalid SNMP agent name \"a\\b\""));
    // Registry keys ignore case, so "core" and "CORE" would share one key and the second entry
    // would overwrite the first.
    EXPECT_EQ(ErrorOf([&] { list.Add(Entry(QStringLiteral("CORE"), rtExactMatch, QStringLiteral("10.0.0.2"))); }),
              QStringLiteral("An SNMP agent named \"CORE\" already exists"));
    EXPECT_EQ(list.Count(), 1);
    // With one entry the only valid index is 0, so 1 is the first one past the end.
    EXPECT_EQ(ErrorOf([&] { list.Delete(1); }), QStringLiteral("List index out of bounds (1)"));

    // A name changed after adding is caught before the stored list is touched.
    list.SaveToRegistry();
    // Items gives access to the stored item, so this assignment goes past the check in Add;
    // SaveToRegistry has to check the names again.
    list.Items(0).Name = QStringLiteral("x\\y");
    EXPECT_EQ(ErrorOf([&] { list.SaveToRegistry(); }), QStringLiteral("Invalid SNMP agent name \"x\\y\""));
    TSNMPAgentList reloaded;
    reloaded.LoadFromRegistry();
    EXPECT_EQ(Names(reloaded), QStringList{QStringLiteral("core")});
}

TEST_F(SNMPAgentListTest, NamesWithControlCharactersNeverReachTheStoredList)
{
    TSNMPAgentList list;
    fill(list);
    list.SaveToRegistry();
    const QStringList stored = Dump(list);
    const QString tabbed = QStringLiteral("Alpha\tcore");
    // The TAB appears as \x09 in the message, so the text names the character while staying on one
    // line.
    const QString refused = QStringLiteral("Invalid SNMP agent name \"Alpha\\x09core\": it holds control characters");

    EXPECT_EQ(ErrorOf([&] { list.Add(Entry(tabbed, rtExactMatch, QStringLiteral("10.0.0.7"))); }), refused);
    EXPECT_EQ(list.Count(), 3);

    // A name changed after adding: the save is refused before anything stored changes, and the entries that
    // follow it, with their credentials, are still there.
    list.FindByName(QStringLiteral("Alpha"))->Name = tabbed;
    // zeta stands before Alpha in the list. A save that wrote entries as it reached them would
    // have stored "changed" before meeting the bad name; the old value read back below shows that
    // all names are checked first.
    list.FindByName(QStringLiteral("zeta"))->Auth = QStringLiteral("changed");
    EXPECT_EQ(ErrorOf([&] { list.SaveToRegistry(); }), refused);
    TSNMPAgentList reloaded;
    reloaded.LoadFromRegistry();
    TSNMPAgentList expected;
    fill(expected);
    // The expected list goes through a save and a load of its own, so that both sides are in
    // registry order. A separate key keeps it from overwriting the stored list under test.
    expected.SaveToRegistry(QStringLiteral("Expected"));
    expected.LoadFromRegistry(QStringLiteral("Expected"));
    EXPECT_EQ(Dump(reloaded), Dump(expected));
    EXPECT_EQ(reloaded.FindByName(QStringLiteral("zeta"))->Auth, QStringLiteral("auth-secret"));

    // An agent file that brings such a name is refused naming its entry, merged or not, and nothing changes.
    test::WriteWholeFile(path("tab.ini"), "[Settings]\r\nAgent Count=2\r\n[Agent_0]\r\nName=fine\r\n"
                                          "[Agent_1]\r\nName=Alpha\tcore\r\nLowRange=10.0.0.7\r\n");
    // A fresh list for each mode. [Agent_0] is valid, so an import that applied entries while
    // reading would leave "fine" behind and the dumps would differ.
    for (bool merge : {true, false}) {
        TSNMPAgentList target;
        fill(target);
        EXPECT_EQ(ErrorOf([&] { target.ImportFromIniFile(path("tab.ini"), merge); }), refused + " in [Agent_1]");
        EXPECT_EQ(Dump(target), stored) << "merge " << merge;
    }
}

TEST_F(SNMPAgentListTest, AFailedSaveLeavesTheStoredListWhole)
{
    TSNMPAgentList list;
    fill(list);
    list.SaveToRegistry();
    const QStringList stored = Dump(list);
    const QByteArray before = test::ReadWholeFile(path("registry.reg"));

    // The store cannot grow past its present size: with a longer password in its first entry the list cannot
    // be written, not even in part.
    list.Items(0).Auth = QString(300, QLatin1Char('p'));
    rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process when a write passes the size limit. Ignored, the write
    // fails with an error instead, which the save can report.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without privileges.
    small.rlim_cur = rlim_t(before.size());
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const QString error = ErrorOf([&] { list.SaveToRegistry(); });
    ::setrlimit(RLIMIT_FSIZE, &old);
    // Limit and handler are put back before the first check on the result, so a failing check
    // cannot leave them in force for later tests.
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_TRUE(error.startsWith(QStringLiteral("Cannot write the registry file"))) << error.toStdString();

    EXPECT_EQ(test::ReadWholeFile(path("registry.reg")), before);
    TSNMPAgentList reloaded;
    reloaded.LoadFromRegistry();
    EXPECT_EQ(Names(reloaded), (QStringList{QStringLiteral("Alpha"), QStringLiteral("mid"), QStringLiteral("zeta")}));
    EXPECT_EQ(reloaded.FindByName(QStringLiteral("zeta"))->Enc, QStringLiteral("priv-secret"));
    EXPECT_EQ(reloaded.DefaultAgent().ReadCommunity, QStringLiteral("default-secret"));
    // Only the first line is compared, because the reloaded entries are in name order and the rest
    // of the dump is arranged differently.
    EXPECT_EQ(Dump(reloaded).first(), stored.first());
}

TEST_F(SNMPAgentListTest, RegistryRoundTripSortsByNameAndNeverStoresSecretsInClear)
{
    TSNMPAgentList list;
    fill(list);
    list.SaveToRegistry();

    const QByteArray text = test::ReadWholeFile(path("registry.reg"));
    // "community-" is the prefix that Entry gives to read communities, so this one text stands for
    // those of all entries. The user name and the engine id count as secrets too.
    for (const char* secret : {"default-secret", "auth-secret", "priv-secret", "watcher", "community-", "80001F8880"})
        EXPECT_FALSE(text.contains(secret)) << secret;
    EXPECT_TRUE(text.contains("[HKEY_CURRENT_USER\\Software\\Tarnel\\V3\\SNMPCommunities\\zeta]")) << text.constData();
    EXPECT_TRUE(text.contains("\"LowRange\"=\"010.000.000.001\"")) << text.constData();
    // Reading the value back with the settings key shows that it was encrypted and not merely left
    // out, which the search above could not tell apart.
    EXPECT_EQ(
        RegReadEncryptedString(QStringLiteral("SNMPCommunities\\zeta"), QStringLiteral("Enc"), SNMPSettingsKey(), {}),
        QStringLiteral("priv-secret"));

    TSNMPAgentList reloaded;
    // LoadFromRegistry has to drop this entry, since loading replaces the list and does not add to
    // it.
    reloaded.Add(Entry(QStringLiteral("stale"), rtExactMatch, QStringLiteral("10.9.9.9")));
    reloaded.LoadFromRegistry();
    EXPECT_EQ(Names(reloaded), (QStringList{QStringLiteral("Alpha"), QStringLiteral("mid"), QStringLiteral("zeta")}));
    // Same content as saved, in the registry's order.
    TSNMPAgentList sorted;
    // Builds the expected list by hand in name order. The range fields are copied one by one after
    // Assign, so the comparison does not depend on whether Assign takes them along.
    sorted.DefaultAgent().Assign(list.DefaultAgent());
    for (const char* name : {"Alpha", "mid", "zeta"}) {
        auto e = std::make_unique<TSNMPAgentRangeItem>();
        const TSNMPAgentRangeItem& src = *list.FindByName(QString::fromLatin1(name));
        e->Assign(src);
        e->RangeType = src.RangeType;
        e->LowRange = src.LowRange;
        e->HighRange = src.HighRange;
        sorted.Add(std::move(e));
    }
    EXPECT_EQ(Dump(reloaded), Dump(sorted));

    // Saving again replaces the stored list: a removed entry does not come back.
    reloaded.Delete(1);
    // Index 1 of Alpha, mid, zeta was mid. Its key has to go from the store as well, or the next
    // load would bring it back.
    reloaded.SaveToRegistry();
    TSNMPAgentList again;
    again.LoadFromRegistry();
    EXPECT_EQ(Names(again), (QStringList{QStringLiteral("Alpha"), QStringLiteral("zeta")}));
}

TEST_F(SNMPAgentListTest, RegistryValuesMissingOrOutOfRangeReadAsTheDefault)
{
    const QString key = QStringLiteral("SNMPCommunities\\odd");
    // Versions 7 and -1, encryption type 3 and range type 4 are all expected to be out of range.
    // No value holds the entry's name, so the entry comes from the existence of its key alone.
    RegWriteInteger(QStringLiteral("SNMPCommunities"), QStringLiteral("SNMPVersion"), 7);
    RegWriteInteger(QStringLiteral("SNMPCommunities"), QStringLiteral("Port"), 1162);
    RegWriteInteger(key, QStringLiteral("SNMPVersion"), -1);
    RegWriteInteger(key, QStringLiteral("SNMPV3AuthEncType"), 3);
    RegWriteInteger(key, QStringLiteral("RangeType"), 4);
    RegWriteString(key, QStringLiteral("LowRange"), QStringLiteral("10.0.0.1"));

    TSNMPAgentList list;
    // Set before loading to show two different fallbacks: the default agent keeps what the list
    // already had when a value is missing or unusable, while an entry, being new, takes the
    // built-in defaults.
    list.DefaultAgent().SNMPVersion = snmpV2c;
    list.DefaultAgent().ReadCommunity = QStringLiteral("kept");
    list.LoadFromRegistry();
    EXPECT_EQ(list.DefaultAgent().SNMPVersion, snmpV2c);
    EXPECT_EQ(list.DefaultAgent().Port, 1162);
    EXPECT_EQ(list.DefaultAgent().ReadCommunity, QStringLiteral("kept"));
    ASSERT_EQ(list.Count(), 1);
    const TSNMPAgentRangeItem& e = list.Items(0);
    EXPECT_EQ(e.SNMPVersion, snmpV1);
    EXPECT_EQ(e.SNMPV3AuthEncType, snmpAuthNone);
    EXPECT_EQ(e.RangeType, rtExactMatch);
    EXPECT_EQ(e.ReadCommunity, QStringLiteral("public"));
    EXPECT_EQ(e.SetCommunity, QStringLiteral("private"));
    EXPECT_EQ(e.Timeout, 3000);
}

TEST_F(SNMPAgentListTest, ExportThenImportWithAndWithoutMerge)
{
    TSNMPAgentList list;
    fill(list);
    for (bool encrypt : {true, false}) {
        const QString file = path(encrypt ? "agents-enc.ini" : "agents-plain.ini");
        // An existing file is exported over, to show that its old sections do not survive and that
        // the result is readable and writable by the owner alone, encrypted or not.
        test::WriteWholeFile(file, "[Old]\r\nleft=over\r\n");
        list.ExportToIniFile(file, encrypt);
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const QByteArray text = test::ReadWholeFile(file);
        EXPECT_FALSE(text.contains("[Old]"));
        EXPECT_TRUE(text.startsWith(encrypt ? "[Settings]\r\nEncrypted=1\r\nAgent Count=3\r\n\r\n[Default Agent]\r\n"
                                            : "[Settings]\r\nEncrypted=0\r\nAgent Count=3\r\n\r\n[Default Agent]\r\n"))
            << text.constData();
        EXPECT_TRUE(text.contains("[Agent_0]\r\nName=zeta\r\nSNMPVersion=SNMP V3\r\nLowRange=10.0.0.5\r\nHighRange=\r\n"
                                  "Timeout=3000\r\nPort=1161\r\nRetries=0\r\n"))
            << text.constData();
        EXPECT_TRUE(text.contains("SNMPV3AuthEncType=AuthenticationEncryption\r\nRangeType=ExactMatch\r\n"));
        // The expected value follows the mode: the secret has to be absent when encrypting and
        // present when not, so a plain export that lost it would fail as well.
        EXPECT_EQ(text.contains("priv-secret"), !encrypt);
        EXPECT_EQ(text.contains("default-secret"), !encrypt);

        // Without merge the file's list replaces the entries.
        TSNMPAgentList copy;
        copy.Add(Entry(QStringLiteral("other"), rtExactMatch, QStringLiteral("1.2.3.4")));
        copy.ImportFromIniFile(file, false);
        // The import is not told the mode and has to take it from the Encrypted line. Equal dumps
        // mean that order, settings and secrets all came through.
        EXPECT_EQ(Dump(copy), Dump(list));
    }

    // With merge an entry of the same name keeps its place and takes the file's values; the others follow.
    TSNMPAgentList target;
    target.Add(Entry(QStringLiteral("first"), rtExactMatch, QStringLiteral("1.2.3.4")));
    // "MID" meets "mid" from the file: names match without regard to case, and the merged entry
    // keeps the list's spelling. The imported zeta and Alpha are appended in file order.
    auto mid = Entry(QStringLiteral("MID"), rtExactMatch, QStringLiteral("9.9.9.9"));
    mid->ReadCommunity = QStringLiteral("before");
    target.Add(std::move(mid));
    target.Add(Entry(QStringLiteral("last"), rtExactMatch, QStringLiteral("1.2.3.5")));
    target.ImportFromIniFile(path("agents-enc.ini"), true);
    EXPECT_EQ(Names(target), (QStringList{QStringLiteral("first"), QStringLiteral("MID"), QStringLiteral("last"),
                                          QStringLiteral("zeta"), QStringLiteral("Alpha")}));
    const TSNMPAgentRangeItem& merged = target.Items(1);
    EXPECT_EQ(merged.ReadCommunity, QStringLiteral("community-mid"));
    EXPECT_EQ(merged.RangeType, rtHostNameRange);
    EXPECT_EQ(merged.HighRange, QStringLiteral("delta"));
    // Merging concerns the entries; the default agent takes the file's values in this mode too.
    EXPECT_EQ(target.DefaultAgent().ReadCommunity, QStringLiteral("default-secret"));
    EXPECT_EQ(target.Items(3).Enc, QStringLiteral("priv-secret"));
}

TEST_F(SNMPAgentListTest, PlainFilesAndMissingValues)
{
    // No "Encrypted": plain text; values the file lacks keep what the list had.
    test::WriteWholeFile(path("plain.ini"),
                         "[Settings]\r\nAgent Count=1\r\n[Default Agent]\r\nReadCommunity=\"open\"\r\n"
                         "SNMPV3AuthEncType=Auth\r\nPort=x\r\n"
                         "[Agent_0]\r\nName=edge\r\nSNMPVersion=snmp v2c\r\nLowRange=edge1\r\n");
    TSNMPAgentList list;
    list.DefaultAgent().Auth = QStringLiteral("unchanged");
    // Set to something other than "None" first, so that the result below must come from the
    // unknown name "Auth" in the file and not from the value already there.
    list.DefaultAgent().SNMPV3AuthEncType = snmpAuth;
    list.ImportFromIniFile(path("plain.ini"), false);
    EXPECT_EQ(list.DefaultAgent().ReadCommunity, QStringLiteral("open"));
    EXPECT_EQ(list.DefaultAgent().Auth, QStringLiteral("unchanged"));
    EXPECT_EQ(list.DefaultAgent().SNMPV3AuthEncType, snmpAuthNone); // unknown names read as "None"
    EXPECT_EQ(list.DefaultAgent().Port, 161);                       // not a number: the default
    ASSERT_EQ(list.Count(), 1);
    // "snmp v2c" is accepted in lower case, so version names are matched without regard to case.
    EXPECT_EQ(list.Items(0).SNMPVersion, snmpV2c);
    EXPECT_EQ(list.Items(0).ReadCommunity, QStringLiteral("public"));

    // A missing file reads as empty: without merge that leaves no entries.
    list.ImportFromIniFile(path("missing.ini"), false);
    EXPECT_EQ(list.Count(), 0);
}

TEST_F(SNMPAgentListTest, ABadImportLeavesEverythingAsItWas)
{
    TSNMPAgentList list;
    fill(list);
    const QStringList before = Dump(list);

    // A changed default agent and a valid zeta come before the faulty second entry, so values
    // applied while reading would show in the dump. With or without merge, the whole file has to
    // be checked before the list is touched.
    const QByteArray head = "[Settings]\r\nEncrypted=0\r\nAgent Count=2\r\n"
                            "[Default Agent]\r\nReadCommunity=changed\r\nTimeout=1\r\n"
                            "[Agent_0]\r\nName=zeta\r\nReadCommunity=changed\r\nLowRange=1.1.1.1\r\n";
    // An unknown range type or version is an error, unlike an unknown encryption type, which reads
    // as "None".
    const struct {
        QByteArray second;
        QString error;
    } kCases[] = {
        {"[Agent_1]\r\nName=new\r\nRangeType=Subnet\r\n", QStringLiteral("Unknown Range Type (Subnet)")},
        {"[Agent_1]\r\nName=new\r\nSNMPVersion=SNMPv2\r\n", QStringLiteral("Unknown SNMP Version (SNMPv2)")},
        {"[Agent_1]\r\nLowRange=1.2.3.4\r\n", QStringLiteral("Invalid SNMP agent name \"\" in [Agent_1]")},
        {"[Agent_1]\r\nName=a\\b\r\n", QStringLiteral("Invalid SNMP agent name \"a\\b\" in [Agent_1]")},
    };
    for (const auto& c : kCases) {
        test::WriteWholeFile(path("bad.ini"), head + c.second);
        for (bool merge : {true, false}) {
            EXPECT_EQ(ErrorOf([&] { list.ImportFromIniFile(path("bad.ini"), merge); }), c.error);
            EXPECT_EQ(Dump(list), before) << c.second.constData() << " merge " << merge;
        }
    }
    // A count past the bound is refused before any entry is read.
    test::WriteWholeFile(path("many.ini"), "[Settings]\r\nAgent Count=10001\r\n[Default Agent]\r\nTimeout=1\r\n");
    // 10001 is one past the bound. The file has no agent sections at all, so the message can only
    // come from the count.
    EXPECT_EQ(ErrorOf([&] { list.ImportFromIniFile(path("many.ini"), false); }),
              QStringLiteral("Invalid SNMP agent count 10001 (at most 10000)"));
    EXPECT_EQ(Dump(list), before);
}

// Characters that would make the list show another name than the one stored: C1 controls, line and paragraph
// separators, and direction embeddings, overrides and isolates; refused as C0 controls are, by every way in.
TEST_F(SNMPAgentListTest, NamesWithInvisibleOrReorderingCharactersAreRefused)
{
    // The values are edges of the refused ranges: 0x80 to 0x9F, 0x202A to 0x202E and 0x2066 to
    // 0x2069, with 0x7F and the two separators on their own. In messages they appear with two hex
    // digits up to 0xFF and with four beyond.
    const struct {
        char16_t c;
        const char* shown;
    } kRefused[] = {
        {0x7F, "\\x7f"},     {0x80, "\\x80"},     {0x85, "\\x85"},     {0x9F, "\\x9f"},
        {0x2028, "\\u2028"}, {0x2029, "\\u2029"}, {0x202A, "\\u202a"}, {0x202E, "\\u202e"},
        {0x2066, "\\u2066"}, {0x2069, "\\u2069"},
    };
    for (const auto& c : kRefused) {
        // With the override 0x202E in the middle, "gpj.exe" would be displayed as "exe.jpg", so
        // the list would show another name than the one stored.
        const QString name = QStringLiteral("core") + QChar(c.c) + QStringLiteral("gpj.exe");
        const QString refused = QStringLiteral("Invalid SNMP agent name \"core%1gpj.exe\": it holds control characters")
                                    .arg(QLatin1String(c.shown));
        TSNMPAgentList list;
        EXPECT_EQ(ErrorOf([&] { list.Add(Entry(name, rtExactMatch, QStringLiteral("10.0.0.7"))); }), refused);
        EXPECT_EQ(list.Count(), 0);
        test::WriteWholeFile(path("odd.ini"), "[Settings]\r\nAgent Count=1\r\n[Agent_0]\r\nName=" + name.toUtf8() + "\r\n");
        EXPECT_EQ(ErrorOf([&] { list.ImportFromIniFile(path("odd.ini"), true); }), refused + " in [Agent_0]");
        EXPECT_EQ(list.Count(), 0);
    }
    // Their neighbours are ordinary characters.
    TSNMPAgentList list;
    // Each value lies just outside a refused range: 0xA0 follows 0x9F, and 0x2065 comes before
    // 0x2066. They stand at the end of the name, so if blanks were trimmed, 0xA0 and 0x202F would
    // both leave "core" and the second would be refused as a duplicate.
    for (const char16_t c : {char16_t(0xA0), char16_t(0x2027), char16_t(0x202F), char16_t(0x2065), char16_t(0x206A)})
        list.Add(Entry(QStringLiteral("core") + QChar(c), rtExactMatch, QStringLiteral("10.0.0.7")));
    EXPECT_EQ(list.Count(), 5);
}

// An agent file without a byte-order mark: UTF-8 when its bytes are valid UTF-8, else Windows-1252.
TEST_F(SNMPAgentListTest, AgentFilesAreReadAsUtf8WhenTheyAreElseWindows1252)
{
    // A lone 0xE9 before the line end and a leading 0x80 are not valid UTF-8, which is what sends
    // those two files to Windows-1252. There 0x80 is the euro sign, whereas Latin-1 has a control
    // character at that place.
    const struct {
        QByteArray name;
        QString expected;
    } kCases[] = {
        {"ok\xC3\xA9", QStringLiteral("ok\u00E9")},          // UTF-8 written by hand
        {"\xEF\xBB\xBFok\xC3\xA9", QStringLiteral("ok\u00E9")}, // with a mark
        {"ok\xE9", QStringLiteral("ok\u00E9")},              // Windows-1252
        {"\x80uro", QStringLiteral("\u20ACuro")},            // Windows-1252 beyond Latin-1
    };
    for (const auto& c : kCases) {
        // In the table the mark stands before the name, but it counts only at the very start of a
        // file, so it is cut off here and put in front of the whole text.
        const bool marked = c.name.startsWith("\xEF\xBB\xBF");
        const QByteArray name = marked ? c.name.mid(3) : c.name;
        test::WriteWholeFile(path("named.ini"), (marked ? QByteArray("\xEF\xBB\xBF") : QByteArray())
                                                    + "[Settings]\r\nAgent Count=1\r\n[Agent_0]\r\nName=" + name
                                                    + "\r\nLowRange=10.0.0.1\r\n");
        TSNMPAgentList list;
        list.ImportFromIniFile(path("named.ini"), false);
        ASSERT_EQ(list.Count(), 1);
        EXPECT_EQ(list.Items(0).Name, c.expected) << c.name.toHex().constData();
    }
}

// Port, timeout and retries of an agent file are refused outside what a request can use; the registry's
// read as the default, as its other values out of range do.
TEST_F(SNMPAgentListTest, PortTimeoutAndRetriesAreBoundedWhenRead)
{
    TSNMPAgentList list;
    fill(list);
    const QStringList before = Dump(list);
    // Both ends of a range are tried from inside and outside where the table allows, such as port
    // 65535 taken and 65536 refused. Zero is valid for retries alone.
    const struct {
        const char* line;
        const char* error; // empty: taken
    } kCases[] = {
        {"Port=0", "Invalid SNMP agent Port 0 in [Agent_0] (1 to 65535)"},
        {"Port=1", ""},
        {"Port=65535", ""},
        {"Port=65536", "Invalid SNMP agent Port 65536 in [Agent_0] (1 to 65535)"},
        {"Timeout=0", "Invalid SNMP agent Timeout 0 in [Agent_0] (1 to 600000)"},
        {"Timeout=600000", ""},
        {"Timeout=600001", "Invalid SNMP agent Timeout 600001 in [Agent_0] (1 to 600000)"},
        {"Retries=-1", "Invalid SNMP agent Retries -1 in [Agent_0] (0 to 100)"},
        {"Retries=0", ""},
        {"Retries=100", ""},
        {"Retries=2147483647", "Invalid SNMP agent Retries 2147483647 in [Agent_0] (0 to 100)"},
    };
    for (const auto& c : kCases) {
        // The entry is named zeta like one already in the list, so an accepted value is merged
        // into it and a refused one must leave it as it was.
        test::WriteWholeFile(path("bounds.ini"), QByteArray("[Settings]\r\nAgent Count=1\r\n[Agent_0]\r\nName=zeta\r\n")
                                                     + c.line + "\r\n");
        TSNMPAgentList target;
        fill(target);
        const QString error = ErrorOf([&] { target.ImportFromIniFile(path("bounds.ini"), true); });
        // ErrorOf gives the text "no error" when nothing is thrown, so an accepted line is
        // compared with that.
        EXPECT_EQ(error, *c.error ? QString::fromLatin1(c.error) : QStringLiteral("no error")) << c.line;
        if (*c.error) {
            EXPECT_EQ(Dump(target), before) << c.line;
        }
    }
    // With no entries in the file, the error can only come from the default agent's section, which
    // has the same bounds.
    test::WriteWholeFile(path("bounds.ini"), "[Settings]\r\nAgent Count=0\r\n[Default Agent]\r\nTimeout=-5\r\n");
    EXPECT_EQ(ErrorOf([&] { list.ImportFromIniFile(path("bounds.ini"), true); }),
              QStringLiteral("Invalid SNMP agent Timeout -5 in [Default Agent] (1 to 600000)"));
    EXPECT_EQ(Dump(list), before);

    const QString key = QStringLiteral("SNMPCommunities\\odd");
    // Of the four values written, 5000 retries, port 70000 and timeout -1 are out of range and
    // read as 2, 161 and 3000. The entry's 100 retries are exactly the upper bound and are kept.
    RegWriteInteger(QStringLiteral("SNMPCommunities"), QStringLiteral("Retries"), 5000);
    RegWriteInteger(key, QStringLiteral("Port"), 70000);
    RegWriteInteger(key, QStringLiteral("Timeout"), -1);
    RegWriteInteger(key, QStringLiteral("Retries"), 100);
    TSNMPAgentList stored;
    stored.LoadFromRegistry();
    EXPECT_EQ(stored.DefaultAgent().Retries, 2);
    ASSERT_EQ(stored.Count(), 1);
    EXPECT_EQ(stored.Items(0).Port, 161);
    EXPECT_EQ(stored.Items(0).Timeout, 3000);
    EXPECT_EQ(stored.Items(0).Retries, 100);
}
