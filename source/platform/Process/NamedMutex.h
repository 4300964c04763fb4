// Stand-in for a named mutex: a lock file in the user's lock folder, held while the object lives.
// As with the original mutex, a second holder is not refused; it only learns that the name was taken.
#pragma once

#include <QLockFile>
#include <QString>
#include <memory>

namespace tarnel::platform {

// The per-user folder for lock files and local sockets: "tarnel/instances" in the user's configuration folder
// ($XDG_CONFIG_HOME, else ~/.config), whatever runtime or temporary folder a session has. Made 0700 when
// missing; throws EFileError when it cannot be made or is no private folder of this user.
QString UserLockFolder();

class NamedMutex {
public:
    explicit NamedMutex(const QString& name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // True when another live process held the name when this one was created.
    bool alreadyExisted() const { return !m_owned; }
    bool owned() const { return m_owned; }
    QString lockFilePath() const { return m_path; }

private:
    QString m_path;
    std::unique_ptr<QLockFile> m_lock;
    bool m_owned = false;
};

} // namespace tarnel::platform
