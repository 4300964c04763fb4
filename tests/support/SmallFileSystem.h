// A file system of a few kilobytes for the full-disk cases: a tmpfs of the given size mounted on a fresh
// folder (open to every user, so a server running as its own user writes there too), unmounted and removed
// when the object goes. Mounting needs root; without it the test skips with the reason.
#pragma once

#include "TestSupport.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tarnel::test {

class SmallFileSystem {
public:
    explicit SmallFileSystem(qint64 bytes) : m_dir(QDir::tempPath() + QStringLiteral("/small-fs-XXXXXX"))
    {
        if (getuid() != 0) {
            m_skip = QStringLiteral("mounting a small file system needs root");
            return;
        }
        const auto r = RunProgram(QStringLiteral("/bin/mount"),
                                  {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                   QStringLiteral("size=%1,mode=0777").arg(bytes), QStringLiteral("tmpfs"),
                                   m_dir.path()});
        if (r.exitCode != 0)
            m_skip = QStringLiteral("cannot mount a tmpfs: %1").arg(QString::fromLocal8Bit(r.err));
        else
            m_mounted = true;
    }
    ~SmallFileSystem()
    {
        if (m_mounted)
            RunProgram(QStringLiteral("/bin/umount"), {QStringLiteral("-l"), m_dir.path()});
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool isMounted() const { return m_mounted; }
    const QString& skipReason() const { return m_skip; }
    QString path() const { return m_dir.path(); }
    QString filePath(const QString& name) const { return m_dir.filePath(name); }
    // Every name in it, hidden ones too.
    QStringList entries() const
    {
        return QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

private:
    QTemporaryDir m_dir;
    bool m_mounted = false;
    QString m_skip;
};

#define TARNEL_REQUIRE_SMALL_FS(var, bytes)                                                                            \
    ::tarnel::test::SmallFileSystem var(bytes);                                                                        \
    if (!var.isMounted())                                                                                              \
    GTEST_SKIP() << var.skipReason().toStdString()

} // namespace tarnel::test
