// A window program ended by SIGTERM, as the end of a desktop session ends it, whatever its connection does.
#pragma once

#include "TestSupport.h"

#include <QElapsedTimer>
#include <QProcess>
#include <gtest/gtest.h>
#include <signal.h>

namespace tarnel::test {

// SIGTERM ends the program within two seconds, cleanly, with exit 0 (killed after 5 s so no test hangs). A
// sanitizer build stretches both: its exit alone (the leak check) may take a second.
inline void ExpectEndsBySigtermAtOnce(QProcess& program)
{
    QElapsedTimer took;
    took.start();
    SignalProgram(program, SIGTERM);
    const bool ended = program.waitForFinished(5000 * TimeFactor());
    if (!ended) {
        program.kill();
        program.waitForFinished(5000);
    }
    EXPECT_TRUE(ended) << "still running 5 s after SIGTERM";
    EXPECT_LT(took.elapsed(), 2500 * TimeFactor()) << "ms from SIGTERM to the end";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << "ended by a signal";
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
}

} // namespace tarnel::test
