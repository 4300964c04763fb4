// Helpers around the task scheduler for the scheduling wizard: the buffer task names travel through, and
// the English texts of the status and error codes a task reports.
#pragma once

#include "TaskScheduler/SchedCodes.h"

#include <QString>

namespace tarnel {

using platform::HResult;

// The characters WideBuffer holds, its terminating zero included.
inline constexpr int kWideBufferChars = 512;

// Copies S into the one shared buffer, zero-terminated, and returns the buffer. A longer text is cut to
// 511 characters. The result holds only until the next call. Main thread only.
const char16_t* StringToWideBuffer(const QString& s);

// Text := the text of Code when Code is one of the 24 status and error codes; otherwise Text is left as it
// was, so a caller that needs a defined result sets it beforehand.
void GetTaskStatusText(HResult code, QString& text);

}  // namespace tarnel
