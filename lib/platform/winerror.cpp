// errno to Win32 error number mapping.
#include "platform/winerror.h"

#include <cerrno>

namespace plat {

// Several errno values share one number. EIO and any value not listed give ERROR_GEN_FAILURE (31);
// for example, EAGAIN gives 8 and ENOENT gives 2.
uint32_t Win32ErrorFromErrno(int err) {
    switch (err) {
        // 0 maps to ERROR_SUCCESS, so an errno of 0 passes through as success.
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        // The per-process and system-wide descriptor limits report the same number.
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        // A read-only file system and a refused operation report the same "access denied" as a
        // missing permission.
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case ENOMEM:
        // pthread_create reports a lack of resources as EAGAIN, so a failed thread start surfaces
        // here as ERROR_NOT_ENOUGH_MEMORY.
        case EAGAIN:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case EPIPE:
            return ERROR_BROKEN_PIPE;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case ENOEXEC:
            return ERROR_BAD_EXE_FORMAT;
        case ETIMEDOUT:
            return ERROR_TIMEOUT;
        // A busy resource and a busy executable both read as a sharing violation.
        case EBUSY:
        case ETXTBSY:
            return ERROR_SHARING_VIOLATION;
        case ENOSYS:
        // On Linux ENOTSUP has the same value as EOPNOTSUPP, so both reach this case.
        case EOPNOTSUPP:
            return ERROR_NOT_SUPPORTED;
        case EIO:
            return ERROR_GEN_FAILURE;
        default:
            return ERROR_GEN_FAILURE;
    }
}

}  // namespace plat

namespace plat {

namespace {

// Pairs an error number with the text FormatSystemMessage gives for it.
struct MessageEntry {
    uint32_t code;
    const char* text;
};

// Every number the system reports, in the wording administrators know.
constexpr MessageEntry kMessages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {21, "The device is not ready."},
    {29, "The system cannot write to the specified device."},
    {30, "The system cannot read from the specified device."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {112, "There is not enough space on the disk."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {124, "The system call level is not correct."},
    {183, "Cannot create a file when that file already exists."},
    {193, "The file is not a valid application."},
    {206, "The filename or extension is too long."},
    {232, "The pipe is being closed."},
    {234, "More data is available."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {1009, "The configuration registry database is corrupt."},
    {1011, "The configuration registry key could not be opened."},
    {1016, "An I/O operation initiated by the registry failed unrecoverably."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1052, "The requested control is not valid for this service."},
    {1053, "The service did not respond to the start or control request in a timely fashion."},
    {1056, "An instance of the service is already running."},
    {1058,
     "The service cannot be started, either because it is disabled or because it has no enabled "
     "devices associated with it."},
    {1060, "The specified service does not exist as an installed service."},
    {1061, "The service cannot accept control messages at this time."},
    {1062, "The service has not been started."},
    {1063, "The service process could not connect to the service controller."},
    {1067, "The process terminated unexpectedly."},
    {1072, "The specified service has been marked for deletion."},
    {1073, "The specified service already exists."},
    {1314, "A required privilege is not held by the client."},
    {1332, "No mapping between account names and security IDs was done."},
    {1460, "This operation returned because the timeout period expired."},
};

}  // namespace

// Scans the table in order and takes the first entry whose code matches, adding a line end. Code
// 87 gives "The parameter is incorrect." and a line end. Code 995 is declared in the header but
// has no entry, so it falls through to the empty result. text must point to a string.
bool FormatSystemMessage(uint32_t code, std::string* text) {
    for (const MessageEntry& m : kMessages) {
        if (m.code == code) {
            *text = std::string(m.text) + "\n";
            return true;
        }
    }
    // Cleared, so a caller that ignores the false return never prints text left over from an
    // earlier call.
    text->clear();
    return false;
}

}  // namespace plat
