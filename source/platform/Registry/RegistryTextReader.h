// Reading the store's file text: REGEDIT4, or a version 5 export, into a key tree. What cannot be read
// (comments, malformed values, keys of other roots) is kept as it stood, to be written back unchanged.
#pragma once

#include "RegistryKeyNode.h"

#include <QString>
#include <memory>
#include <optional>

namespace tarnel::platform {

std::unique_ptr<RegKeyNode> ParseRegistryText(const QString& text, const QString& rootName);

// A value line whose data is hex ("name"=hex...): only such data continues on the next line.
bool IsHexValueLine(const QString& line);
// The value name of a kept line ("name"=... or @=...), when it has one.
std::optional<QString> KeptValueName(const QString& line);

} // namespace tarnel::platform
