// Morwick's start: its own registry root and the agreement asked once per program version and user.
#pragma once

#include <QString>

namespace tarnel {

// Where Morwick keeps everything it stores.
inline constexpr const char* kMorwickRegistryRoot = "\\Software\\Tarnel\\Selvaran\\";
inline constexpr const char* kMorwickTitle = "Selvaran";

// Sets Morwick's registry root. When the stored "version" differs from versionText, shows the agreement
// dialog: Accept stores versionText and returns true, anything else returns false with "version" unchanged.
// True at once when the versions agree.
bool CheckLicenceAgreement(const QString& versionText);

} // namespace tarnel
