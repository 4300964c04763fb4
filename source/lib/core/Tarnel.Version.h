// The file-version text of the programs: major.minor.release (Build n), from the build's version numbers.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

namespace tarnel {

// The two file-version words: major and minor in the high word, release and build in the low word.
struct TFileVersionInfo {
    uint32_t FileVersionMS = 0;
    uint32_t FileVersionLS = 0;
};

// The version numbers this build was made with.
TFileVersionInfo BuildVersionInfo();

// "Unknown" without version information, else e.g. "3.1.4 (Build 1207)".
QString FileVersionInfoToText(const std::optional<TFileVersionInfo>& info);
// Programs of this build (files beside the running program) carry the build's version; any other file,
// or one that does not exist, has none: "Unknown".
QString GetFileVersionText(const QString& fileName);

}  // namespace tarnel
