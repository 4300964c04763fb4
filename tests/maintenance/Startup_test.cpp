// The agreement asked once per program version and user, under Morwick's own registry root.
#include "Morwick.Startup.h"
#include "Tarnel.Registry.h"
#include "UiTestSupport.h"
#include "frmLicenceAgreementU.h"

#include <QPushButton>
#include <QTextEdit>

using namespace tarnel;

namespace {

class MorwickStartup : public testing::Test {
protected:
    void TearDown() override { SetRegistryRoot(QStringLiteral("\\Software\\Tarnel\\V3\\")); }

    // Runs the check; answer clicks a button of the dialog, or is empty when no dialog may show.
    bool Check(const QString& version, QPushButton* TfrmLicenceAgreement::*button)
    {
        if (button) {
            test::AnswerNextModal<TfrmLicenceAgreement>([this, button](TfrmLicenceAgreement& dialog) {
                shownCaption = dialog.windowTitle();
                shownText = dialog.memLicenceAgreement->toPlainText();
                (dialog.*button)->click();
            });
        }
        return CheckLicenceAgreement(version);
    }

    QString StoredVersion()
    {
        return RegValueExists(QString(), QStringLiteral("version"))
                   ? RegReadString(QString(), QStringLiteral("version"), QString())
                   : QStringLiteral("<none>");
    }

    test::UiTestEnvironment env;
    QString shownCaption;
    QString shownText;
};

TEST_F(MorwickStartup, FirstStartAsksAndAcceptStoresTheVersionUnderMorwicksRoot)
{
    EXPECT_TRUE(Check(QStringLiteral("3.1.4 (Build 1207)"), &TfrmLicenceAgreement::btnAccept));
    EXPECT_EQ(shownCaption, QStringLiteral("Selvaran - Licence Agreement"));
    EXPECT_TRUE(shownText.contains(QStringLiteral("Accept")));
    EXPECT_EQ(RegistryRoot(), QStringLiteral("\\Software\\Tarnel\\Selvaran\\"));
    EXPECT_EQ(StoredVersion(), QStringLiteral("3.1.4 (Build 1207)"));

    // The same version again: no dialog (AnswerNextModal would fail the test if one were expected and absent).
    EXPECT_TRUE(Check(QStringLiteral("3.1.4 (Build 1207)"), nullptr));

    // Another product root does not see it.
    SetRegistryRoot(QStringLiteral("\\Software\\Tarnel\\V3\\"));
    EXPECT_FALSE(RegValueExists(QString(), QStringLiteral("version")));
}

TEST_F(MorwickStartup, NewVersionAsksAgainAndDeclineKeepsTheOldValue)
{
    const struct {
        const char* stored; // nullptr: nothing stored
        const char* version;
    } cases[] = {
        {nullptr, "3.1.4 (Build 1207)"},
        {"3.1.4 (Build 1207)", "3.1.5 (Build 1300)"},
        {"3.1.4 (Build 1207)", "3.1.4 (build 1207)"}, // the comparison keeps case
        {"3.1.4 (Build 1207)", "Unknown"},
    };
    for (const auto& c : cases) {
        SetRegistryRoot(QString::fromLatin1(kMorwickRegistryRoot));
        RegDeleteKey(QString());
        if (c.stored)
            RegWriteString(QString(), QStringLiteral("version"), QString::fromLatin1(c.stored));
        EXPECT_FALSE(Check(QString::fromLatin1(c.version), &TfrmLicenceAgreement::btnDecline)) << c.version;
        EXPECT_EQ(StoredVersion(), QString::fromLatin1(c.stored ? c.stored : "<none>")) << c.version;
        EXPECT_TRUE(Check(QString::fromLatin1(c.version), &TfrmLicenceAgreement::btnAccept)) << c.version;
        EXPECT_EQ(StoredVersion(), QString::fromLatin1(c.version));
    }
}

TEST_F(MorwickStartup, DialogIsFixedSizeWithAcceptAsDefault)
{
    TfrmLicenceAgreement dialog;
    EXPECT_EQ(dialog.size(), QSize(477, 434));
    EXPECT_TRUE(dialog.btnAccept->isDefault());
    EXPECT_EQ(dialog.btnDecline->text(), QStringLiteral("&Decline"));
    EXPECT_EQ(dialog.btnPrint->text(), QStringLiteral("&Print"));
    EXPECT_TRUE(dialog.memLicenceAgreement->isReadOnly());
}

} // namespace
