// Writing the store's file text: REGEDIT4 in UTF-8, with the lines the reader kept written back as they stood.
#pragma once

#include "RegistryKeyNode.h"

#include <QByteArray>
#include <QString>

namespace tarnel::platform {

QByteArray WriteRegistryText(const RegKeyNode& root, const QString& rootName);

// A control character in a name or string would break the line it is written on.
bool HasControlChars(const QString& s);

} // namespace tarnel::platform
