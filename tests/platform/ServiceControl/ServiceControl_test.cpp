// The service calls against stand-ins for systemctl and an init script: small shell scripts that keep the
// unit's state in a file beside them and take a given number of state readings to finish a start or stop.
#include "ServiceControl/ServiceControl.h"
#include "TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace tarnel::platform;

namespace {

// systemctl stand-in: knows one unit, "fbtest"; "steps" holds how many readings a start or stop stays pending
// ("never": it stays pending for good); "state" the current ActiveState.
const char* const kSystemctlStandIn = R"SH(#!/bin/bash
here=$(dirname "$0")
cmd=$1; unit=${!#}
echo "$*" >>"$here/calls"
if [ "$unit" != fbtest ]; then
  [ "$cmd" = show ] && { echo "LoadState=not-found"; echo "ActiveState=inactive"; exit 0; }
  echo "Unit $unit.service not found." >&2; exit 5
fi
state=$(cat "$here/state")
case $cmd in
  start) [ "$state" = active ] || { echo activating >"$here/state"; cat "$here/steps" >"$here/left"; } ;;
  stop) [ "$state" = inactive ] || { echo deactivating >"$here/state"; cat "$here/steps" >"$here/left"; } ;;
  show)
    left=$(cat "$here/left" 2>/dev/null || echo 0)
    if [ "$left" != never ]; then
      if [ "$left" -gt 0 ]; then echo $((left - 1)) >"$here/left"
      elif [ "$state" = activating ]; then state=active; echo active >"$here/state"
      elif [ "$state" = deactivating ]; then state=inactive; echo inactive >"$here/state"; fi
    fi
    echo "LoadState=loaded"; echo "ActiveState=$state" ;;
  *) exit 1 ;;
esac
)SH";

// An init script stand-in: "status" answers by the LSB codes.
const char* const kInitScriptStandIn = R"SH(#!/bin/bash
here=$(dirname "$0")
case $1 in
  start) echo running >"$here/state" ;;
  stop) echo stopped >"$here/state" ;;
  status) [ "$(cat "$here/state")" = running ] && exit 0; exit 3 ;;
  *) exit 4 ;;
esac
)SH";

// The tests and the scripts share state only through files in one temporary directory: a test
// seeds "state", "steps" or "left", and the script rewrites them as the service calls run it.
// GoogleTest builds a new fixture object for each test, so no unit state carries over from one to
// the next.
class ServiceControlTest : public ::testing::Test {
protected:
    QString writeScript(const char* text)
    {
        // The script must sit directly in the directory where put() and get() work, because it
        // finds its files through the directory part of its own path. The name is fixed, so a
        // second call in one test replaces the first script.
        const QString path = m_dir.filePath(QStringLiteral("standin"));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        // Closing flushes the text and drops the write handle; Linux refuses to execute a file
        // that is still open for writing.
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
    // ASSERT_TRUE needs a function returning void, and its failure leaves only this helper, not
    // the calling test.
    void put(const char* name, const QByteArray& value)
    {
        QFile f(m_dir.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(value + '\n');
    }
    // A file that can't be opened gives an empty array, so a comparison with an expected state
    // then fails. Trimming removes the newline that put() and echo append.
    QByteArray get(const char* name)
    {
        QFile f(m_dir.filePath(QString::fromLatin1(name)));
        return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray();
    }
    // Only the overall wait varies between tests; the short poll interval keeps a start or stop
    // that needs several readings quick.
    TServiceControl systemctl(int waitSeconds = 5)
    {
        TServiceControlSettings s;
        s.command = writeScript(kSystemctlStandIn);
        s.waitSeconds = waitSeconds;
        s.pollMilliseconds = 20;
        return TServiceControl(s);
    }

    QTemporaryDir m_dir;
};

TEST_F(ServiceControlTest, StartAndStopWaitUntilTheServiceGetsThere)
{
    auto sc = systemctl();
    put("state", "inactive");
    // With 3 steps a start takes four readings: they take "left" from 3 to 2, 1 and 0 while still
    // reporting activating, and the fourth finds 0 and turns the unit active.
    put("steps", "3");
    EXPECT_EQ(sc.GetServiceState(QStringLiteral("fbtest")), TServiceState::Stopped);
    EXPECT_TRUE(sc.StartService(QStringLiteral("fbtest")));
    EXPECT_EQ(get("state"), "active");
    EXPECT_EQ(sc.GetServiceState(QStringLiteral("fbtest")), TServiceState::Running);
    EXPECT_TRUE(sc.StopService(QStringLiteral("fbtest")));
    EXPECT_EQ(sc.GetServiceState(QStringLiteral("fbtest")), TServiceState::Stopped);
    // The unit is passed after "--", so a name can never be read as an option.
    EXPECT_TRUE(get("calls").contains("start --no-block -- fbtest"));
}

TEST_F(ServiceControlTest, PendingStatesAreReported)
{
    auto sc = systemctl();
    put("state", "activating");
    // No start or stop runs here to copy "steps" into "left", so "left" is set by hand. It also
    // holds for the second half, where show would otherwise turn deactivating into inactive.
    put("left", "never");
    EXPECT_EQ(sc.GetServiceState(QStringLiteral("fbtest")), TServiceState::StartPending);
    put("state", "deactivating");
    EXPECT_EQ(sc.GetServiceState(QStringLiteral("fbtest")), TServiceState::StopPending);
}

TEST_F(ServiceControlTest, AServiceThatNeverStartsGivesUpAtTheWaitLimit)
{
    auto sc = systemctl(1);
    put("state", "inactive");
    put("steps", "never");
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(sc.StartService(QStringLiteral("fbtest")));
    EXPECT_LT(t.elapsed(), 5000); // bounded: one second of waiting plus the last readings
    EXPECT_EQ(sc.GetServiceState(QStringLiteral("fbtest")), TServiceState::StartPending);
}

TEST_F(ServiceControlTest, AlreadyRunningCountsAsStarted)
{
    auto sc = systemctl();
    put("state", "active");
    EXPECT_TRUE(sc.StartService(QStringLiteral("fbtest")));
}

TEST_F(ServiceControlTest, UnknownUnitsAndMissingCommandsFailWithoutWaiting)
{
    auto sc = systemctl();
    put("state", "inactive");
    EXPECT_EQ(sc.GetServiceState(QStringLiteral("nosuchunit")), TServiceState::Unknown);
    EXPECT_FALSE(sc.StartService(QStringLiteral("nosuchunit")));
    EXPECT_FALSE(sc.StopService(QStringLiteral("nosuchunit")));
    EXPECT_EQ(sc.GetServiceState(QString()), TServiceState::Unknown);

    TServiceControlSettings s;
    // Nothing creates this path, so the process can't even be launched, unlike the unknown unit,
    // where the command runs and answers.
    s.command = m_dir.filePath(QStringLiteral("no-such-command"));
    TServiceControl missing(s);
    EXPECT_EQ(missing.GetServiceState(QStringLiteral("fbtest")), TServiceState::Unknown);
    EXPECT_FALSE(missing.StartService(QStringLiteral("fbtest")));
}

TEST_F(ServiceControlTest, ACommandThatHangsIsKilledAtItsTimeLimit)
{
    TServiceControlSettings s;
    // With exec, sleep takes over the shell's process, so a kill reaches it directly instead of
    // leaving a child behind that holds the output open.
    s.command = writeScript("#!/bin/bash\nexec sleep 30\n");
    s.commandSeconds = 1;
    TServiceControl sc(s);
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(sc.GetServiceState(QStringLiteral("fbtest")), TServiceState::Unknown);
    // Far below the 30 seconds of sleep, so passing means the command was cut short.
    EXPECT_LT(t.elapsed(), 5000);
}

TEST_F(ServiceControlTest, InitScriptWithoutSystemd)
{
    TServiceControlSettings s;
    s.kind = TServiceControlSettings::Kind::InitScript;
    s.command = writeScript(kInitScriptStandIn);
    s.pollMilliseconds = 20;
    TServiceControl sc(s);
    put("state", "stopped");
    EXPECT_EQ(sc.GetServiceState(QStringLiteral("firebird3.0")), TServiceState::Stopped);
    EXPECT_TRUE(sc.StartService(QStringLiteral("firebird3.0")));
    EXPECT_EQ(sc.GetServiceState(QStringLiteral("firebird3.0")), TServiceState::Running);
    EXPECT_TRUE(sc.StopService(QStringLiteral("firebird3.0")));
}

} // namespace

TEST(ServiceUnitName, OnlyAPlainUnitNameIsTakenFromTheSettings)
{
    // Some names break more than one rule, and the expected text fixes which is reported:
    // "../../tmp/x" holds both a slash and "..", and the slash must win.
    const struct {
        const char* name;
        const char* problem; // nullptr: accepted
    } kCases[] = {
        {"firebird3.0", nullptr},
        {"firebird@3050.service", nullptr},
        {"", "it is empty"},
        {"../../tmp/x", "it holds a \"/\""},
        {"/usr/bin/evil", "it holds a \"/\""},
        {"fire..bird", "it holds \"..\""},
        {"--now", "it begins with \"-\""},
        {"fire bird", "it holds a blank or control character"},
        {"fire\nbird", "it holds a blank or control character"},
    };
    for (const auto& c : kCases) {
        const QString name = QString::fromLatin1(c.name);
        // All cases share the same assertions, so the trace tells which name failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UnitNameProblem(name), QString::fromLatin1(c.problem ? c.problem : ""));
        if (c.problem) {
            // The same reason must reappear inside the full error, so "--now" ends in: is not a
            // plain unit name: it begins with "-".
            EXPECT_EQ(tarnel::test::ErrorOf([&] { TServiceControlSettings::forThisMachine(name); }),
                      QStringLiteral("The service name \"%1\" is not a plain unit name: %2.")
                          .arg(name, QLatin1String(c.problem)));
        } else {
            EXPECT_EQ(TServiceControlSettings::forThisMachine(name).unit, name);
        }
    }
}
