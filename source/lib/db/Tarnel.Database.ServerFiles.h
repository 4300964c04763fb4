// Writing files the local Firebird server reads (its configuration, aliases and security database): the
// server runs under its own user, so a replaced file keeps the owner, group and mode the old one had.
#pragma once

#include <QByteArray>
#include <QString>
#include <sys/types.h>

namespace tarnel {

// Replaces the file atomically with `bytes`; a symbolic link is followed and stays a link. A new file gets
// the process's defaults.
void ReplaceServerFile(const QString& path, const QByteArray& bytes);

// Copies `source` to `destination`, which must not exist yet (created exclusively), with the given owner,
// group and mode.
void CopyFileExclusive(const QString& source, const QString& destination, uid_t owner, gid_t group, mode_t mode);

// Owner, group and mode of an existing file; raises EFileError when it cannot be read.
struct TFileOwner {
    uid_t Owner = 0;
    gid_t Group = 0;
    mode_t Mode = 0600;
};
TFileOwner FileOwnerOf(const QString& path);

} // namespace tarnel
