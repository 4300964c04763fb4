// Clipboard format names of the product. Nothing puts data on the clipboard in these formats;
// the names are kept so that other tools of the product recognise them.
#pragma once

namespace tarnel {

inline constexpr const char* CF_TNL_ADDRESS = "CF_TNL_ADDRESS";
inline constexpr const char* CF_TNL_SUBNET = "CF_TNL_SUBNET";

} // namespace tarnel
