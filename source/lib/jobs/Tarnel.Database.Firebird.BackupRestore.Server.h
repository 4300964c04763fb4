// What the backup and the restore runs share about the server: the private folder and the volume files it
// writes or reads on this machine, and its answers while an action runs.
#pragma once

#include "FirebirdClient/FbService.h"
#include "Tarnel.OutputFile.h"

#include <QString>
#include <optional>
#include <sys/types.h>

namespace tarnel {

class TTNLBackupRestoreCommon;

// A folder of our own for files the server writes or reads: created exclusively (never a guessed name),
// open to the server's group, removed with everything in it when the object goes.
class ServerWorkFolder {
public:
    explicit ServerWorkFolder(const QString& prefix);
    ~ServerWorkFolder() = default;
    ServerWorkFolder(const ServerWorkFolder&) = delete;
    ServerWorkFolder& operator=(const ServerWorkFolder&) = delete;

    const QString& path() const { return m_path; }
    QString filePath(const QString& name) const { return m_path + QLatin1Char('/') + name; }
    // Keeps the folder and its files (nothing is removed when the object goes).
    void release()
    {
        m_folder.release();
        m_path.clear();
    }
    void remove()
    {
        m_folder.remove();
        m_path.clear();
    }

private:
    TWorkFolder m_folder; // also removed by a stop
    QString m_path;
};

// Creates a volume file before the server writes it, so its mode does not depend on any umask: readable
// by us alone, or by the local server's group too when the server's user writes it. Best effort: where
// the file cannot be made so, the server makes it as before. Returns whether the file was made here.
bool CreateVolumeFile(const QString& path, std::optional<gid_t> serverGroup);

// The group through which a server on this machine writes: the database file's, else the server's own.
std::optional<gid_t> LocalServerGroup(const QString& database);

// One answer of a running action: a line goes to the status when a status handler listens, and so does the
// empty line that ends the output. True at that end.
bool PassServiceLine(TTNLBackupRestoreCommon& owner, platform::FbService::Poll::Kind kind, const QString& line);

} // namespace tarnel
