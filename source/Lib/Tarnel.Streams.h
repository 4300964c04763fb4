// Binary stream errors. The stream reader and writer live beside them in this unit.
#pragma once

#include "Tarnel.Exceptions.h"

namespace tarnel {

// A string count of 0, or a stream that ends inside a primitive: "Stream end reached".
TARNEL_DECLARE_EXCEPTION(ETNLEndOfStream, Exception);
// A binary file header that does not fit: "Unsupported stream format" or "Unexpected Tarnel stream format".
TARNEL_DECLARE_EXCEPTION(ETNLBrokenStream, Exception);

} // namespace tarnel
