// The one way a reader of outside files gets their bytes: regular files only, never more than a limit.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <sys/stat.h>

namespace tarnel {

// A file open for reading that is known to be a regular file; closed when it goes.
class TRegularFile {
public:
    // Opens path without blocking (a FIFO never waits for a writer), then refuses anything but a regular file.
    // Raises EFileError "Cannot open file "<path>". <reason>" ("... "<path>" is not a regular file." for a FIFO,
    // a device, a folder or a link to one). Reads from it block as usual.
    explicit TRegularFile(const QString& path);
    // Nothing when path names nothing (a dangling link included); the errors above otherwise.
    static std::optional<TRegularFile> OpenIfExists(const QString& path);
    ~TRegularFile();
    TRegularFile(TRegularFile&& other) noexcept;
    TRegularFile& operator=(TRegularFile&& other) noexcept;
    TRegularFile(const TRegularFile&) = delete;
    TRegularFile& operator=(const TRegularFile&) = delete;

    int fd() const { return m_fd; }
    const struct stat& status() const { return m_status; }
    const QString& path() const { return m_path; }
    // Hands the descriptor to a new owner (a library that closes it); this object closes nothing then.
    int release();
    // Everything from the current position to the end; raises "The file is larger than N bytes." past maxBytes.
    QByteArray readAll(qint64 maxBytes);

private:
    struct Missing {};
    TRegularFile(const QString& path, bool missingIsError);

    QString m_path;
    int m_fd = -1;
    struct stat m_status {};
};

// The whole content of path. Raises EFileError "Cannot open file "<path>". <reason>" when it cannot be opened,
// when it is not a regular file (a FIFO, a device, a folder: "... is not a regular file") or when it holds more
// than maxBytes ("The file is larger than N bytes."). Never blocks on a FIFO and never reads past maxBytes + 1.
QByteArray ReadLimitedFile(const QString& path, qint64 maxBytes);
// As ReadLimitedFile, but nothing when path names nothing.
std::optional<QByteArray> ReadLimitedFileIfExists(const QString& path, qint64 maxBytes);

} // namespace tarnel
