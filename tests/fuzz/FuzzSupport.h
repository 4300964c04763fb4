// Shared pieces of the fuzz targets: a failed invariant aborts with its reason, and readers that only take
// files get the input through one scratch file per process.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace tarnel::fuzz {

// An invariant that does not hold is a finding: libFuzzer keeps the input that broke it.
[[noreturn]] inline void Fail(const char* file, int line, const char* what, const std::string& detail)
{
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n%s\n", file, line, what, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_CHECK(cond, detail)                                                                                       \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            ::tarnel::fuzz::Fail(__FILE__, __LINE__, #cond, std::string(detail));                                      \
    } while (0)

// Text for a finding's report, control characters escaped so that the report shows them.
inline std::string Show(const QString& s)
{
    std::string out;
    for (const char c : s.toUtf8().toStdString()) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

inline QByteArray Bytes(const uint8_t* data, size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

// A private folder for this process's scratch files, created exclusively and removed at exit.
class ScratchDir {
public:
    ScratchDir()
    {
        // Shared memory when there is some: the readers' writes end in fsync, which on a disk makes the file
        // targets many times slower than the parsing they test.
        const QString base = ::access("/dev/shm", W_OK | X_OK) == 0 ? QStringLiteral("/dev/shm") : QDir::tempPath();
        QByteArray tmpl = base.toLocal8Bit() + "/tarnel-fuzz-XXXXXX";
        if (!::mkdtemp(tmpl.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        m_path = QString::fromLocal8Bit(tmpl);
    }
    ~ScratchDir() { QDir(m_path).removeRecursively(); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    QString file(const QString& name) const { return m_path + QLatin1Char('/') + name; }

private:
    QString m_path;
};

inline const ScratchDir& Scratch()
{
    static const ScratchDir dir;
    return dir;
}

// Replaces the scratch file's content.
inline void WriteScratchFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write scratch file %s\n", qPrintable(path));
        std::abort();
    }
}

inline QByteArray ReadScratchFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read scratch file %s\n", qPrintable(path));
        std::abort();
    }
    return file.readAll();
}

} // namespace tarnel::fuzz
