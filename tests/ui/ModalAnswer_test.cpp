// The modal-answer seam itself: an answer whose dialog never shows fails the test that armed it, never a later one.
#include "UiTestSupport.h"

#include <QCoreApplication>
#include <QDialog>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

using namespace tarnel;

// Run only by the test below, in a child process of this suite, one after the other.
TEST(ModalAnswerPair, DISABLED_ArmsAnAnswerAndEndsWithoutTheDialog)
{
    test::AnswerNextModal<QDialog>([](QDialog& d) { d.accept(); });
}

TEST(ModalAnswerPair, DISABLED_ThenAnotherTestRunsTheEventLoop)
{
    QTest::qWait(50);
}

TEST(ModalAnswer, AnAnswerWithoutItsDialogFailsTheTestThatArmedIt)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_also_run_disabled_tests"), QStringLiteral("--gtest_filter=ModalAnswerPair.*")});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QString out = QString::fromUtf8(child.readAll());
    EXPECT_NE(child.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("[  FAILED  ] ModalAnswerPair.DISABLED_ArmsAnAnswerAndEndsWithoutTheDialog")))
        << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("the answer armed for a QDialog never ran"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("[       OK ] ModalAnswerPair.DISABLED_ThenAnotherTestRunsTheEventLoop")))
        << out.toStdString();
}
