/*
 * Runs the DNS lookups against the test server and checks both the text they give and how they
 * fail. DNSQuery returns its records as lines of text and answers false when there is nothing to
 * give, while ReverseDNSLookup also throws when the server stays silent or the answer is no host
 * name. The outputs are mostly filled with a marker first, so the tests can tell a cleared value
 * from an untouched one.
 */
#include "TestNetwork.h"

#include "Tarnel.Exceptions.h"
#include "Tarnel.Network.DNS.h"

using namespace tarnel;
using namespace tarnel::test;

namespace {

QStringList Lines(const QString& answer)
{
    // Each record ends with CR LF, so the split leaves one empty part at the end: two addresses
    // give three parts, and the last is dropped. An empty answer gives an empty list.
    QStringList lines = answer.split(QStringLiteral("\r\n"));
    EXPECT_EQ(lines.last(), QString()) << "every line ends with CR LF";
    lines.removeLast();
    return lines;
}

} // namespace

TEST(DNSLookups, TheNamespacesResolvConfNamesTheTestServer)
{
    REQUIRE_TEST_NETWORK();
    EXPECT_EQ(GetSystemDNSServers(), QStringList{QLatin1String(kDNSServer4)});
    EXPECT_EQ(GetPrimaryDNSServer(), QLatin1String(kDNSServer4));
}

TEST(DNSLookups, ForwardLookupsOfEachKind)
{
    REQUIRE_TEST_NETWORK();
    // A record with several fields comes back as one line with commas between them: type 15 gives
    // the preference and then the host, as in "10,mail.tnl.test".
    const struct {
        const char* name;
        int type;
        QStringList lines;
    } kCases[] = {
        {"peer.tnl.test", 1, {"10.200.0.10"}},
        {"two.tnl.test", 1, {"10.200.0.30", "10.200.0.31"}},
        {"peer.tnl.test", 28, {"fd54:6e6c:7072::10"}},
        {"tnl.test", 2, {"ns1.tnl.test"}},
        {"alias.tnl.test", 5, {"peer.tnl.test"}},
        {"tnl.test", 15, {"10,mail.tnl.test"}},
        {"peer.tnl.test", 16, {"first textsecond"}},
        {"peer.tnl.test", 13, {"x86,Linux"}},
        {"10.0.200.10.in-addr.arpa", 12, {"peer.tnl.test"}},
        {"tnl.test", 6, {"ns1.tnl.test,admin.tnl.test,7,3600,600,86400,60"}},
        {"rr.tnl.test", 3, {"box.tnl.test"}},
        {"rr.tnl.test", 4, {"box.tnl.test"}},
        {"rr.tnl.test", 7, {"box.tnl.test"}},
        {"rr.tnl.test", 8, {"box.tnl.test"}},
        {"rr.tnl.test", 9, {"box.tnl.test"}},
        {"rr.tnl.test", 11, {"10.200.0.10,6,1,31"}},
        {"rr.tnl.test", 14, {"rmail.tnl.test,email.tnl.test"}},
        // Every answer record, whatever its type.
        {"peer.tnl.test", 255, {"10.200.0.10", "fd54:6e6c:7072::10", "first textsecond", "x86,Linux"}},
    };
    // The same table is asked over IPv4 and IPv6, so the answers must not depend on how the server
    // is reached.
    for (const char* server : {kDNSServer4, kDNSServer6}) {
        for (const auto& c : kCases) {
            QString answer;
            EXPECT_TRUE(DNSQuery(QLatin1String(c.name), c.type, QLatin1String(server), 1000, answer))
                << c.name << " " << c.type;
            QStringList lines = Lines(answer);
            QStringList expected = c.lines;
            // A server may give the records of a name in any order, so both sides are sorted
            // before they are compared.
            lines.sort();
            expected.sort();
            EXPECT_EQ(lines, expected) << c.name << " " << c.type << " at " << server;
        }
    }
}

TEST(DNSLookups, NamesThatDoNotExistOrHaveNoSuchRecord)
{
    REQUIRE_TEST_NETWORK();
    for (const auto& [name, type] : {std::pair{"nope.tnl.test", 1}, std::pair{"silent.tnl.test", 15}}) {
        // Unlike a reverse lookup that finds nothing, a failed query clears the old answer.
        QString answer = QStringLiteral("old");
        EXPECT_FALSE(DNSQuery(QLatin1String(name), type, QLatin1String(kDNSServer4), 1000, answer)) << name;
        EXPECT_TRUE(answer.isEmpty()) << name;
    }
}

TEST(DNSLookups, AServerThatDoesNotAnswerWithinTheTimeout)
{
    REQUIRE_TEST_NETWORK();
    QString answer;
    EXPECT_FALSE(DNSQuery(QStringLiteral("peer.tnl.test"), 1, QLatin1String(kNoHost4), 300, answer));
    QString name;
    // Silence from the server only makes DNSQuery return false, but here it must throw. False from
    // a reverse lookup means that the server answered and has no entry, so a caller can tell the
    // two apart.
    try {
        ReverseDNSLookup(QLatin1String(kAnswering4), QLatin1String(kNoHost4), 300, 2, name);
        ADD_FAILURE() << "no exception";
    } catch (const ETarnelError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("No answer from DNS server 10.200.0.99:53 within 300 ms"));
    }
}

TEST(DNSLookups, ReverseLookups)
{
    REQUIRE_TEST_NETWORK();
    const struct {
        const char* address;
        bool found;
        const char* name;
    } kCases[] = {
        {"10.200.0.10", true, "peer.tnl.test"},
        {"010.200.000.030", true, "two.tnl.test"},
        {"fd54:6e6c:7072::10", true, "peer.tnl.test"},
        // A PTR record naming the root: found, with an empty name.
        {"10.200.0.40", true, ""},
        // The server's name error: no entry, and no exception.
        {"10.200.0.99", false, "kept"},
    };
    for (const auto& c : kCases) {
        // The marker separates the two empty-looking outcomes: a root name is found and overwrites
        // it with an empty string, while a name error returns false and leaves it as it was.
        QString name = QStringLiteral("kept");
        EXPECT_EQ(ReverseDNSLookup(QLatin1String(c.address), QLatin1String(kDNSServer4), 1000, 2, name), c.found)
            << c.address;
        EXPECT_EQ(name, QLatin1String(c.name)) << c.address;
    }
}

// Whoever owns a reverse zone decides what its answers hold: an answer that is no host name is refused with
// the name shown, never handed on to be stored.
TEST(DNSLookups, ReverseAnswersThatAreNoHostNameAreRefused)
{
    REQUIRE_TEST_NETWORK();
    // The shown form writes an awkward byte as a backslash and three decimal digits, so \032 is a
    // blank, and a dot inside a label as a backslash and the dot.
    const struct {
        const char* address;
        const char* shown; // empty: a host name
    } kCases[] = {
        {"10.200.0.41", "ev\\032il.tnl.test"}, {"10.200.0.42", "ho\\127st.tnl.test"}, {"10.200.0.43", "a\\.b.tnl.test"},
        {"10.200.0.44", "<b>'x\".tnl.test"},   {"10.200.0.45", "ho\\133st.tnl.test"}, {"10.200.0.46", ""},
    };
    for (const auto& c : kCases) {
        QString name = QStringLiteral("kept");
        // The one valid name, with an underscore and a hyphen, proves that the check does not
        // refuse too much.
        if (!*c.shown) {
            EXPECT_TRUE(ReverseDNSLookup(QLatin1String(c.address), QLatin1String(kDNSServer4), 1000, 2, name));
            EXPECT_EQ(name, QStringLiteral("dc_01-a.tnl.test"));
            // Skips the check at the end of the loop, which expects the marker to have survived.
            continue;
        }
        try {
            ReverseDNSLookup(QLatin1String(c.address), QLatin1String(kDNSServer4), 1000, 2, name);
            ADD_FAILURE() << c.address << " gave " << name.toStdString();
        } catch (const ETarnelError& e) {
            EXPECT_EQ(
                e.message(),
                QStringLiteral("The reverse DNS answer \"%1\" is not a host name").arg(QString::fromLatin1(c.shown)))
                << c.address;
        }
        EXPECT_EQ(name, QStringLiteral("kept")) << c.address;
    }
}
