// The about box with its product strings, and the database-error dialog that the error router shows.
#include "FirebirdClient/FbError.h"
#include "TNL_frmAboutU.h"
#include "TNL_frmDBErrorDialogU.h"
#include "Tarnel.Database.Connection.FIBPlus.h"
#include "Tarnel.Registry.h"
#include "Tarnel.Strings.Application.h"
#include "Tarnel.UI.Dialogs.h"
#include "Tarnel.Version.h"
#include "UiTestSupport.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

using namespace tarnel;

namespace {

// Reads each getter before its value is written and again afterwards. The first read tests the
// built-in text, the second proves that a value written later is picked up without a restart.
TEST(ProductStrings, RegistryValuesWinAndMissingOnesFallBack)
{
    test::UiTestEnvironment env;
    // A null fallback means that the exact built-in text is not pinned, only that it is not empty.
    // AppName is the one entry whose wording is compared.
    const struct {
        const char* name;
        QString (*get)();
        const char* fallback;
    } kStrings[] = {
        {"AppName", GetAppName, "Tarnel V3"},   {"CompanyInfo", GetCompanyInfo, nullptr},
        {"SalesEmail", GetSalesEmail, nullptr}, {"SupportEmail", GetSupportEmail, nullptr},
        {"WebAddress", GetWebAddress, nullptr},
    };
    for (const auto& s : kStrings) {
        const QString builtIn = s.get();
        EXPECT_FALSE(builtIn.isEmpty()) << s.name;
        if (s.fallback) {
            EXPECT_EQ(builtIn, QString::fromLatin1(s.fallback));
        }
        // The value name is the table's own name, so the AppName entry is stored and read back as
        // "Branded AppName".
        RegWriteString(QStringLiteral("UserStrings"), QString::fromLatin1(s.name), QStringLiteral("Branded ") + s.name);
        EXPECT_EQ(s.get(), QStringLiteral("Branded ") + s.name);
    }
}

// Covers both sources of the box's texts: a property set on the dialog wins, as WebURL does, while
// one left empty is filled from the product strings, as the support address is.
TEST(AboutDialog, EmptyTextsTakeTheProductStringsAndAClickOnAPlainLabelCloses)
{
    test::UiTestEnvironment env;
    RegWriteString(QStringLiteral("UserStrings"), QStringLiteral("AppName"), QStringLiteral("Acme IPAM"));
    RegWriteString(QStringLiteral("UserStrings"), QStringLiteral("SupportEmail"), QStringLiteral("help@acme.test"));

    TAboutDialog about;
    about.ApplicationName = QStringLiteral("Task Scheduler");
    about.WebURL = QStringLiteral("www.own.test");
    // The checks sit in a handler that runs only if the box opens. Without this flag the test
    // would pass even if Execute showed nothing.
    bool seen = false;
    // The handler has to be registered before Execute, which does not return until the modal box
    // has closed.
    test::AnswerNextModal<TfrmAbout>([&](TfrmAbout& form) {
        seen = true;
        EXPECT_EQ(form.windowTitle(), "About Task Scheduler");
        EXPECT_EQ(form.lblProduct->text(), "Acme IPAM Task Scheduler");
        EXPECT_EQ(form.urlSupport->text(), "help@acme.test");
        EXPECT_EQ(form.urlSupport->Link, "help@acme.test");
        EXPECT_EQ(form.urlSupport->toolTip(), "help@acme.test");
        EXPECT_EQ(form.urlSales->text(), GetSalesEmail());
        EXPECT_EQ(form.urlWeb->text(), "www.own.test");
        EXPECT_EQ(form.lblCopyright->text(), GetCompanyInfo());
        // The version is read from the running test executable, so the expected text follows the
        // build instead of being fixed here.
        EXPECT_EQ(form.lblVersion->text(), "v" + GetFileVersionText(QCoreApplication::applicationFilePath()));
        // Lets pending layout and paint events run, so that the screenshot shows the finished box.
        QApplication::processEvents();
        EXPECT_TRUE(test::SaveScreenshot(form, QStringLiteral("about.png")));
        // A link opens nothing and leaves the box open; the product line closes it.
        QTest::mouseClick(form.urlWeb, Qt::LeftButton);
        EXPECT_TRUE(form.isVisible());
        // This click must come last: it closes the box and so lets Execute return.
        QTest::mouseClick(form.lblProduct, Qt::LeftButton);
        EXPECT_FALSE(form.isVisible());
    });
    about.Execute();
    EXPECT_TRUE(seen);
}

TEST(AboutDialog, WithoutVersionTheLineIsEmptyAndTheBoxEndsOpaque)
{
    test::UiTestEnvironment env;
    TAboutDialog about;
    about.ShowVersion = false;
    about.CopyrightString = QStringLiteral("(c) Us");
    test::AnswerNextModal<TfrmAbout>([](TfrmAbout& form) {
        EXPECT_TRUE(form.lblVersion->text().isEmpty());
        EXPECT_EQ(form.lblCopyright->text(), "(c) Us");
        // ApplicationName was left empty, so the title ends in the space after "About".
        EXPECT_EQ(form.windowTitle(), "About ");
        // Calls the timer's handler directly instead of waiting for a tick. Afterwards the box
        // must be fully opaque and the timer stopped.
        form.Timer1Timer();
        EXPECT_DOUBLE_EQ(form.windowOpacity(), 1.0);
        EXPECT_FALSE(form.Timer1->isActive());
        // Closes the box through the picture's click handler, which ends the modal loop.
        form.Image1Click();
    });
    about.Execute();
}

// Walks the dialog through small, extended and small again, checking the memo, the button's
// caption and the panel height in each state, since the three have to change together.
TEST(DBErrorDialog, MoreShowsTheExtendedLinesAndPressedTwiceReturnsToTheSmallDialog)
{
    test::UiTestEnvironment env;
    TDBErrorDialog dialog;
    dialog.ErrorMessage = QStringLiteral("The record could not be saved");
    // The line break makes two blocks in the memo, which is the count checked below while the memo
    // is still hidden: the text is filled in before More is pressed.
    dialog.ExtendedErrorMessage = QStringLiteral("lock conflict on no wait transaction\nSQLCODE -913");
    test::AnswerNextModal<TfrmDBErrorDialog>([](TfrmDBErrorDialog& form) {
        QApplication::processEvents();
        EXPECT_EQ(form.windowTitle(), "Database Error");
        EXPECT_EQ(form.lblError->text(), "The record could not be saved");
        EXPECT_FALSE(form.memExtendedInfo->isVisible());
        EXPECT_EQ(form.btnMore->text(), "More >>>");
        EXPECT_EQ(form.pnlExtended->height(), 33);
        EXPECT_EQ(form.memExtendedInfo->document()->blockCount(), 2);
        EXPECT_TRUE(test::SaveScreenshot(form, QStringLiteral("dberror-small.png")));

        QTest::mouseClick(form.btnMore, Qt::LeftButton);
        QApplication::processEvents();
        EXPECT_TRUE(form.memExtendedInfo->isVisible());
        EXPECT_EQ(form.btnMore->text(), "<<< More");
        EXPECT_EQ(form.pnlExtended->height(), 108);
        EXPECT_TRUE(test::SaveScreenshot(form, QStringLiteral("dberror-more.png")));

        // No events are processed after this click, so the memo, caption and height must already
        // have changed when the handler returns.
        QTest::mouseClick(form.btnMore, Qt::LeftButton);
        EXPECT_FALSE(form.memExtendedInfo->isVisible());
        EXPECT_EQ(form.btnMore->text(), "More >>>");
        EXPECT_EQ(form.pnlExtended->height(), 33);
        QTest::mouseClick(form.btnOK, Qt::LeftButton);
    });
    dialog.Execute();
}

// Throws inside RouteErrors and compares what the dialog showed with GetDatabaseErrorText: level 0
// for the label, level 1 for the extended memo.
TEST(DBErrorDialog, TheRouterShowsDatabaseErrorsInIt)
{
    test::UiTestEnvironment env;
    // Must precede RouteErrors, as it connects the router to the dialogs.
    InstallUIHooks();
    const platform::EFIBInterBaseError error("lock conflict on no wait transaction", -913, 335544345,
                                             "lock conflict on no wait transaction", {335544345});
    // Filled while the form is open, so the texts can still be compared once RouteErrors has
    // returned.
    QString shown, extended;
    test::AnswerNextModal<TfrmDBErrorDialog>([&](TfrmDBErrorDialog& form) {
        shown = form.lblError->text();
        extended = form.memExtendedInfo->toPlainText();
        form.accept();
    });
    // The router catches the exception and reports the failure by returning false, so nothing
    // propagates to the test.
    EXPECT_FALSE(RouteErrors(nullptr, [&] { throw error; }));
    EXPECT_EQ(shown, GetDatabaseErrorText(error, 0));
    EXPECT_EQ(extended, GetDatabaseErrorText(error, 1));
    // Two empty strings would satisfy the comparisons above, so the text must also be non-empty.
    EXPECT_FALSE(shown.isEmpty());
    // An empty list shows that the error did not also appear as a plain warning box.
    EXPECT_TRUE(env.warnings.isEmpty());
}

} // namespace
