/*
 * Maps errno values to HResult through one switch, so system failures and scheduler failures
 * travel in the same type.
 */
#include "TaskScheduler/SchedCodes.h"

#include <cerrno>

namespace tarnel::platform {

HResult HResultFromErrno(int err)
{
    switch (err) {
    case 0:
        return S_OK;
    case ENOENT:
        return HR_FILE_NOT_FOUND;
    case ENOTDIR:
        return HR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
        return E_ACCESSDENIED;
    case ENOMEM:
        return E_OUTOFMEMORY;
    // An exhausted quota is reported as a full disk.
    case ENOSPC:
    case EDQUOT:
        return HR_DISK_FULL;
    case ENOEXEC:
        return HR_BAD_EXE_FORMAT;
    case EINVAL:
        return E_INVALIDARG;
    default:
        return E_FAIL;
    }
}

}  // namespace tarnel::platform
