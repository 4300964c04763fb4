// The one way a reader of outside files gets their bytes: regular files only, never more than a limit.
#pragma once

#include <QByteArray>
#include <QString>

namespace tarnel {

// The whole content of path. Raises EFileError "Cannot open file "<path>". <reason>" when it cannot be opened,
// when it is not a regular file (a FIFO, a device, a folder: "... is not a regular file") or when it holds more
// than maxBytes ("The file is larger than N bytes."). Never blocks on a FIFO and never reads past maxBytes + 1.
QByteArray ReadLimitedFile(const QString& path, qint64 maxBytes);

} // namespace tarnel
