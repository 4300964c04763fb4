// The result codes of the task scheduler, with the values the original platform publishes, so callers'
// "%s Error Code: %08X" messages and the status texts keep their form.
#pragma once

#include "Tarnel.Exceptions.h"

#include <cstdint>

namespace tarnel::platform {

using HResult = std::uint32_t;

inline constexpr HResult S_OK = 0x00000000;

// Status codes of a task.
inline constexpr HResult SCHED_S_TASK_READY = 0x00041300;
inline constexpr HResult SCHED_S_TASK_RUNNING = 0x00041301;
inline constexpr HResult SCHED_S_TASK_DISABLED = 0x00041302;
inline constexpr HResult SCHED_S_TASK_HAS_NOT_RUN = 0x00041303;
inline constexpr HResult SCHED_S_TASK_NO_MORE_RUNS = 0x00041304;
inline constexpr HResult SCHED_S_TASK_NOT_SCHEDULED = 0x00041305;
inline constexpr HResult SCHED_S_TASK_TERMINATED = 0x00041306;
inline constexpr HResult SCHED_S_TASK_NO_VALID_TRIGGERS = 0x00041307;
inline constexpr HResult SCHED_S_EVENT_TRIGGER = 0x00041308;

// Failures.
inline constexpr HResult SCHED_E_TRIGGER_NOT_FOUND = 0x80041309;
inline constexpr HResult SCHED_E_TASK_NOT_READY = 0x8004130A;
inline constexpr HResult SCHED_E_TASK_NOT_RUNNING = 0x8004130B;
inline constexpr HResult SCHED_E_SERVICE_NOT_INSTALLED = 0x8004130C;
inline constexpr HResult SCHED_E_CANNOT_OPEN_TASK = 0x8004130D;
inline constexpr HResult SCHED_E_INVALID_TASK = 0x8004130E;
inline constexpr HResult SCHED_E_ACCOUNT_INFORMATION_NOT_SET = 0x8004130F;
inline constexpr HResult SCHED_E_ACCOUNT_NAME_NOT_FOUND = 0x80041310;
inline constexpr HResult SCHED_E_ACCOUNT_DBASE_CORRUPT = 0x80041311;
inline constexpr HResult SCHED_E_NO_SECURITY_SERVICES = 0x80041312;
inline constexpr HResult SCHED_E_UNKNOWN_OBJECT_VERSION = 0x80041313;
inline constexpr HResult SCHED_E_UNSUPPORTED_ACCOUNT_OPTION = 0x80041314;
inline constexpr HResult SCHED_E_SERVICE_NOT_RUNNING = 0x80041315;

inline constexpr HResult E_OUTOFMEMORY = 0x8007000E;
inline constexpr HResult E_INVALIDARG = 0x80070057;
inline constexpr HResult E_ACCESSDENIED = 0x80070005;
inline constexpr HResult E_FAIL = 0x80004005;

// System errors in their HRESULT form (facility 7).
inline constexpr HResult HR_FILE_NOT_FOUND = 0x80070002;    // no such task, no such program
inline constexpr HResult HR_PATH_NOT_FOUND = 0x80070003;
inline constexpr HResult HR_DISK_FULL = 0x80070070;
inline constexpr HResult HR_INVALID_NAME = 0x8007007B;      // a task name the store cannot hold
inline constexpr HResult HR_BAD_EXE_FORMAT = 0x800700C1;    // the program is not executable
inline constexpr HResult HR_DIRECTORY = 0x8007010B;         // the working directory is not a folder

// The HRESULT of a system error number, for the failures the layer reports.
HResult HResultFromErrno(int err);

// A failure of the task scheduler: an English message and the code the platform would have returned.
class ETaskSchedulerError : public Exception {
public:
    ETaskSchedulerError(HResult code, QString message) : Exception(std::move(message)), m_code(code) {}
    HResult code() const noexcept { return m_code; }

private:
    HResult m_code;
};

}  // namespace tarnel::platform
