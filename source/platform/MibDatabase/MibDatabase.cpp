/*
 * Loads MIB files by running a separate parser process and reading the tree it prints, so a crash
 * or hang in the parser does not bring this program down. Load() screens the files, has
 * RunHelper() parse the accepted ones, and repeats the run without the offending file when the
 * parser stops on one. Files left out are listed with a reason in m_problems. Lookups then use
 * m_nodes, with m_index mapping each OID to a position there.
 */
#include "MibDatabase.h"

#include "MibFileGuard.h"
#include "Tarnel.ChildProcess.h"
#include "Tarnel.Exceptions.h"
#include "TarnelInstallDirs.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <algorithm>
#include <mutex>

namespace tarnel::platform {

namespace {

// A parse that takes longer is taken for a hang of the parser on the file it is reading.
constexpr int kParseSeconds = 120;

// Guards g_program, which is shared by the whole process and may be set while another thread is
// loading.
std::mutex g_programLock;
QString g_program;

// The output is kept even when crashed is set, because Load() needs the partial answer to see
// which file the parser had started last.
struct HelperRun {
    QByteArray output;
    bool crashed = false; // ended by a signal, with an error code, or killed here
    QString why;
};

HelperRun RunHelper(const QStringList& files, const QStringList& moduleDirs)
{
    QStringList args;
    for (const QString& dir : moduleDirs)
        args << QStringLiteral("-M") << dir;
    // The separator keeps a file whose name starts with a dash from being taken for an option.
    args << QStringLiteral("--") << files;
    QProcess p;
    p.setProgram(MibDatabase::ParserProgram());
    p.setArguments(args);
    p.setStandardInputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    PrepareChildProcess(p);
    p.start();
    // No file is to blame when the program does not start, so this raises instead of returning a
    // crashed run that Load() would try to pin on one.
    if (!p.waitForStarted(30000))
        throw ETarnelError(
            QStringLiteral("The MIB parser \"%1\" cannot be started: %2").arg(p.program(), p.errorString()));

    HelperRun run;
    // One deadline covers the whole run, not each file; a repeated run gets a new one.
    const QDeadlineTimer deadline{qint64(kParseSeconds) * 1000};
    while (p.state() != QProcess::NotRunning) {
        // Waits one second at most, so both limits are tested even while the parser prints
        // nothing, and less near the end: with 400 ms left it waits 400 ms. The lower bound of 1
        // keeps the argument positive.
        p.waitForReadyRead(int(std::min<qint64>(1000, std::max<qint64>(1, deadline.remainingTime()))));
        run.output += p.readAllStandardOutput();
        if (run.output.size() > kMaxMibTreeBytes) {
            run.why = QStringLiteral("the MIB parser's answer grew larger than %1 bytes").arg(kMaxMibTreeBytes);
            break;
        }
        if (deadline.hasExpired()) {
            run.why = QStringLiteral("the MIB parser did not finish within %1 seconds").arg(kParseSeconds);
            break;
        }
    }
    if (!run.why.isEmpty()) {
        p.kill();
        p.waitForFinished(5000);
        run.crashed = true;
        return run;
    }
    // Output may still arrive between the last read in the loop and the exit, so the rest is
    // collected once the process has ended.
    p.waitForFinished(5000);
    run.output += p.readAllStandardOutput();
    // The exit code means something only after a normal exit, so the exit status is tested first.
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        run.crashed = true;
        run.why = p.exitStatus() == QProcess::CrashExit ? QStringLiteral("the MIB parser failed on it")
                                                          : QStringLiteral("the MIB parser ended with code %1 on it")
                                                                .arg(p.exitCode());
    }
    return run;
}

} // namespace

QString MibDatabase::ParserProgram()
{
    std::lock_guard lock(g_programLock);
    // A path given to SetParserProgram() wins; setting an empty one brings back the default below.
    if (!g_program.isEmpty())
        return g_program;
    // The link leads to the running executable, so the search starts from its directory and does
    // not depend on the current one.
    return HelperProgramPath(QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).absolutePath(),
                             QStringLiteral("tnl-mibparse"));
}

void MibDatabase::SetParserProgram(const QString& path)
{
    std::lock_guard lock(g_programLock);
    g_program = path;
}

void MibDatabase::Clear()
{
    m_fileCount = 0;
    m_nodes.clear();
    m_index.clear();
    m_labels.clear();
    m_problems.clear();
}

void MibDatabase::Load(const QStringList& files, const QStringList& moduleDirs)
{
    // Emptied first, so a load that throws leaves no nodes from an earlier one. Problems found
    // before the exception stay listed.
    Clear();
    QStringList accepted;
    for (const QString& file : files) {
        const QString why = CheckMibFile(file);
        if (why.isEmpty())
            accepted << file;
        else
            m_problems.push_back({file, why});
    }
    if (accepted.isEmpty())
        return;

    // The helper names every file it refuses and leaves them out itself; it is run again only when it stops
    // on a file (a crash, a hang), without that file, in a fresh process, so one file never costs the others.
    MibTreeText tree;
    for (;;) {
        const HelperRun run = RunHelper(accepted, moduleDirs);
        // Indexes in the answer are positions in the accepted list of this run. They must be
        // turned into file names before that list is rebuilt below.
        tree = ReadMibTreeText(run.output, int(accepted.size()));
        QList<int> dropped;
        for (const auto& [index, reason] : tree.Refused) {
            if (dropped.contains(index))
                continue;
            m_problems.push_back({accepted.at(index), reason});
            dropped << index;
        }
        if (!run.crashed && tree.Complete)
            break;
        const QString why = run.why.isEmpty() ? QStringLiteral("its answer is incomplete") : run.why;
        // By now the files have been read and the failure belongs to none of them, so leaving one
        // out would not help.
        if (tree.Walking)
            throw ETarnelError(QStringLiteral("The MIB parser failed after reading the files: %1").arg(why));
        // With no file started there is none to drop, and another run would get the same list
        // again.
        if (tree.LastStarted < 0)
            throw ETarnelError(QStringLiteral("The MIB parser could not run: %1").arg(why));
        // Every repeat drops at least this file, so the list shrinks and the loop ends. If A is
        // refused and the parser crashes on B, the next run gets only C.
        if (!dropped.contains(tree.LastStarted)) {
            m_problems.push_back({accepted.at(tree.LastStarted),
                                  run.why.isEmpty() ? QStringLiteral("the MIB parser stopped on it") : run.why});
            dropped << tree.LastStarted;
        }
        QStringList rest;
        for (int i = 0; i < accepted.size(); ++i)
            if (!dropped.contains(i))
                rest << accepted.at(i);
        accepted = rest;
        if (accepted.isEmpty())
            return;
    }
    // Files refused in the final run must not be counted. Going backwards keeps the lower indexes
    // valid: with 1 and 3 refused out of four files, 3 is removed before 1 and the count is 2.
    for (int i = int(accepted.size()) - 1; i >= 0; --i)
        if (std::any_of(tree.Refused.begin(), tree.Refused.end(), [i](const auto& r) { return r.first == i; }))
            accepted.removeAt(i);
    m_fileCount = int(accepted.size());
    m_nodes = std::move(tree.Nodes);
    m_labels = std::move(tree.Labels);
    m_index.reserve(qsizetype(m_nodes.size()));
    for (size_t i = 0; i < m_nodes.size(); ++i)
        m_index.insert(m_nodes[i].Oid, int(i));
}

const MibNode* MibDatabase::Find(const QString& oid) const
{
    const int i = IndexOf(oid);
    // The pointer leads into m_nodes, so it must not be kept across the next Load() or Clear().
    return i < 0 ? nullptr : &m_nodes[size_t(i)];
}

QString MibDatabase::Label(const QString& oid) const
{
    return m_labels.value(oid);
}

} // namespace tarnel::platform
