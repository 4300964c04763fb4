// MIB files parsed by the MIB database: objects in depth-first order with children sorted by sub-identifier,
// their types, access, status, syntax and descriptions, and the message of a file that does not parse.
#include "MibDatabase/MibDatabase.h"
#include "Tarnel.Exceptions.h"
#include "TestMibs.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::platform;

namespace {

QStringList Oids(const MibDatabase& db)
{
    QStringList out;
    for (const MibNode& n : db.Nodes())
        out << n.Oid;
    return out;
}

} // namespace

TEST(MibDatabase, ObjectsComeDepthFirstWithTheirProperties)
{
    QTemporaryDir dir;
    const QString test = test::WriteMib(QDir(dir.path()), "TARNEL-TEST-MIB.my", test::kTestMib);
    const QString other = test::WriteMib(QDir(dir.path()), "TARNEL-OTHER-MIB.mib", test::kOtherMib);
    MibDatabase db;
    db.Load({test, other}, {test::BaseModuleDir(), dir.path()});
    EXPECT_EQ(db.FileCount(), 2);
    EXPECT_EQ(Oids(db), (QStringList{"1.3.6.1.4.1.1.1.2", "1.3.6.1.4.1.1.1.5", "1.3.6.1.4.1.1.10", "1.3.6.1.4.1.1.10.1",
                                     "1.3.6.1.4.1.1.10.1.1", "1.3.6.1.4.1.1.10.1.2", "1.3.6.1.4.1.11.1"}));
    const MibNode* name = db.Find("1.3.6.1.4.1.1.1.5");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->Label, "tstName");
    EXPECT_EQ(name->Syntax, "DisplayString");
    EXPECT_EQ(name->ValueType, 2);
    EXPECT_EQ(name->Access, 3);
    EXPECT_EQ(name->Status, 4);
    EXPECT_TRUE(name->Description.startsWith("The name of the unit.")) << name->Description.toStdString();
    EXPECT_TRUE(name->Description.contains("Set by its owner."));

    const MibNode* count = db.Find("1.3.6.1.4.1.1.1.2");
    ASSERT_NE(count, nullptr);
    EXPECT_EQ((std::tuple{count->ValueType, count->Access, count->Status, count->Syntax}),
              (std::tuple{5, 1, 3, QString("Counter32")}));
    EXPECT_EQ(db.Find("1.3.6.1.4.1.1.10")->Syntax, "SEQUENCE OF TstPortEntry");
    EXPECT_EQ(db.Find("1.3.6.1.4.1.1.10.1.2")->Syntax, "PhysAddress");
    EXPECT_EQ(db.Find("1.3.6.1.4.1.1.10.1.1")->Access, 1);
    // Plain OID assignments have labels but are no objects.
    EXPECT_EQ(db.Find("1.3.6.1.4.1.1.1"), nullptr);
    EXPECT_EQ(db.Label("1.3.6.1.4.1.1.1"), "tstSystem");
    EXPECT_EQ(db.Label("1.3.6.1.4.1"), "enterprises");
    EXPECT_EQ(db.Label("1.3.6.1"), "internet");

    // A second load replaces the first.
    db.Load({other}, {test::BaseModuleDir()});
    EXPECT_EQ(Oids(db), QStringList{"1.3.6.1.4.1.11.1"});
}

TEST(MibDatabase, AFileThatDoesNotParseIsRefusedWithTheParsersMessage)
{
    QTemporaryDir dir;
    const QString test = test::WriteMib(QDir(dir.path()), "TARNEL-TEST-MIB.my", test::kTestMib);
    const QString broken = test::WriteMib(QDir(dir.path()), "BROKEN.my", test::kBrokenMib);
    MibDatabase db;
    try {
        db.Load({test, broken}, {test::BaseModuleDir()});
        FAIL() << "the broken file was accepted";
    } catch (const ETarnelError& e) {
        EXPECT_TRUE(ExceptionMessage(e).contains(broken)) << ExceptionMessage(e).toStdString();
    }
    EXPECT_EQ(db.FileCount(), 0);
    EXPECT_TRUE(db.Nodes().empty());
    EXPECT_THROW(db.Load({dir.filePath("missing.my")}, {}), ETarnelError);
}
