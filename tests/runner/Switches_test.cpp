/*
 * Pins down how dastrel reads its command line, with tables of cases that start no process and
 * touch no file or database. The first two tests work on the raw parameter list, one for the value
 * that follows a switch, one for the mark that asks for Windows authentication. The third follows
 * the chain from a script's file name to its extension, from there to its kind, and from the kind
 * to whether a connection is needed.
 */
#include "DastrelSwitches.h"
#include "Tarnel.Files.h"

#include <gtest/gtest.h>

using namespace tarnel::dastrel;
using tarnel::ExtractFileExt;

TEST(Switches, ReadSwitchValueFollowsTheOriginalRules)
{
    // A missing switch and one with an empty value both read as an empty string, so the result
    // alone cannot tell them apart. The next parameter is taken as it stands, even if it looks
    // like a switch: "-server -database db.fdb" gives "-database" for server and still "db.fdb"
    // for database.
    const struct {
        QStringList params;
        const char* name;
        const char* value;
    } kCases[] = {
        {{"-script", "a.ebs"}, "script", "a.ebs"},
        {{"-SCRIPT", "a.ebs"}, "script", "a.ebs"},
        {{"-Script", "a.ebs"}, "SCRIPT", "a.ebs"},
        {{"/script", "a.ebs"}, "script", ""},            // only "-" marks a switch
        {{"-server", "a.ebs", "-script"}, "script", ""}, // the last parameter is never a switch
        {{"-server", "-database", "db.fdb"}, "server", "-database"},
        {{"-server", "-database", "db.fdb"}, "database", "db.fdb"},
        {{"-script", "one", "-script", "two"}, "script", "one"}, // the first match wins
        {{"-script", ""}, "script", ""},
        {{"", "-script", "x"}, "script", "x"},
        {{"--script", "x"}, "script", ""},
        {{"-script", " spaced value "}, "script", " spaced value "},
        {{}, "script", ""},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(ReadSwitchValue(c.params, QLatin1String(c.name)), QLatin1String(c.value))
            << c.params.join(QLatin1Char(' ')).toStdString() << " / " << c.name;
}

TEST(Switches, WindowsAuthIsFoundWithAnyMarkAnywhere)
{
    // The whole word after the mark has to match, in any case; a longer word or a bare one does
    // not count.
    const struct {
        QStringList params;
        bool found;
    } kCases[] = {
        {{"-windowsauth"}, true},
        {{"/WindowsAuth", "-script", "x"}, true},
        {{"-script", "\\WINDOWSAUTH"}, true}, // even as another switch's value
        {{"-script", "x", "-windowsauth"}, true},
        {{"windowsauth"}, false},
        {{"-windowsauthx"}, false},
        {{"+windowsauth"}, false},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(HasWindowsAuthSwitch(c.params), c.found) << c.params.join(QLatin1Char(' ')).toStdString();
}

TEST(Switches, ExtensionAndScriptKind)
{
    const struct {
        const char* file;
        const char* ext;
        TScriptKind kind;
    } kCases[] = {
        {"backup.ebs", ".ebs", TScriptKind::Backup},
        {"/srv/jobs/BACKUP.EBS", ".EBS", TScriptKind::Backup},
        {"scan.Xhd", ".Xhd", TScriptKind::HostDiscovery},
        {"report.eqc", ".eqc", TScriptKind::QueryCollection},
        {"fix.sql", ".sql", TScriptKind::SQLScript},
        {"archive.tar.sql", ".sql", TScriptKind::SQLScript},
        {"x.txt", ".txt", TScriptKind::Unknown},
        {"x", "", TScriptKind::Unknown},
        {"x.", ".", TScriptKind::Unknown},
        {"dir.d/x", "", TScriptKind::Unknown},
        {"", "", TScriptKind::Unknown},
        {".ebs", ".ebs", TScriptKind::Backup},
    };
    for (const auto& c : kCases) {
        // The extension keeps its dot and its case, so ScriptKindOf must ignore case: BACKUP.EBS
        // gives .EBS and is still a Backup.
        EXPECT_EQ(ExtractFileExt(QLatin1String(c.file)), QLatin1String(c.ext)) << c.file;
        EXPECT_EQ(ScriptKindOf(ExtractFileExt(QLatin1String(c.file))), c.kind) << c.file;
    }
    EXPECT_FALSE(KindNeedsConnection(TScriptKind::Backup));
    EXPECT_FALSE(KindNeedsConnection(TScriptKind::Unknown));
    EXPECT_TRUE(KindNeedsConnection(TScriptKind::HostDiscovery));
    EXPECT_TRUE(KindNeedsConnection(TScriptKind::QueryCollection));
    EXPECT_TRUE(KindNeedsConnection(TScriptKind::SQLScript));
}
