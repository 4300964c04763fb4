// Every way our programs start a child: with an empty signal mask and SIGTERM, SIGINT, SIGHUP and SIGPIPE at their
// default action, whatever the program blocks and ignores for itself (its stop signals, SIGPIPE).
#include "MibDatabase/MibDatabase.h"
#include "ServiceControl/ServiceControl.h"
#include "TaskScheduler/CrontabProgram.h"
#include "Tarnel.Files.h"
#include "ProgramSignals.h"
#include "TestSupport.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

TEST(ChildSignals, EveryChildStartsWithTheDefaultSignals)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString out = dir.filePath(QStringLiteral("status"));
    // Notes its signals, then answers as little as its caller needs.
    const QString child = dir.filePath(QStringLiteral("child.sh"));
    WriteWholeFile(child, QStringLiteral("#!/bin/sh\ngrep -E '^(SigBlk|SigIgn):' /proc/$$/status > '%1'\n").arg(out).toUtf8());
    QFile::setPermissions(child, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString mib = dir.filePath(QStringLiteral("X-MIB.txt"));
    WriteWholeFile(mib, "X-MIB DEFINITIONS ::= BEGIN\nEND\n");

    const struct {
        const char* what;
        std::function<void()> start;
    } kCases[] = {
        {"a program or document opened as the desktop would", [&] { DefaultShellOpen(child, QString()); }},
        {"the MIB parser helper",
         [&] {
             platform::MibDatabase::SetParserProgram(child);
             platform::MibDatabase db;
             try {
                 db.Load({mib}, {dir.path()});
             } catch (const std::exception&) {
                 // The stand-in gives no parser's answer.
             }
         }},
        {"the service control command",
         [&] {
             platform::TServiceControlSettings s;
             s.command = child;
             platform::TServiceControl(s).GetServiceState(QStringLiteral("firebird3.0"));
         }},
        {"crontab",
         [&] {
             try {
                 platform::CrontabProgram(child, QString()).read();
             } catch (const std::exception&) {
                 // The stand-in answers nothing a crontab would.
             }
         }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        QFile::remove(out);
        {
            const ProgramSignals asOurPrograms;
            c.start();
        }
        const auto status = [&] {
            QFile f(out);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        const QDeadlineTimer deadline(30000);
        while (!status().contains("SigIgn") && !deadline.hasExpired())
            QThread::msleep(20);
        const QByteArray seen = status();
        ASSERT_TRUE(seen.contains("SigIgn")) << "the child did not run";
        const quint64 stops = Bit(SIGTERM) | Bit(SIGINT) | Bit(SIGHUP) | Bit(SIGPIPE);
        EXPECT_EQ(StatusMask(seen, "SigBlk:") & stops, 0u) << seen.toStdString();
        EXPECT_EQ(StatusMask(seen, "SigIgn:") & stops, 0u) << seen.toStdString();
    }
    platform::MibDatabase::SetParserProgram(QString());
}

} // namespace
