#include "output/file_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <csignal>
#include <unistd.h>
#endif

namespace {

bool failure_reported = false;

// --- the process's low-level file calls -------------------------------------

#ifdef _WIN32
int32_t system_open(const char* name) {
    return _open(name, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
}
int64_t system_write(int32_t handle, const unsigned char* data, uint32_t bytes) {
    return _write(handle, data, bytes);
}
bool system_seek(int32_t handle, int32_t offset) { return _lseek(handle, offset, SEEK_SET) == offset; }
int system_close(int32_t handle) { return _close(handle); }
void prepare_standard_output() { _setmode(STANDARD_OUTPUT_HANDLE, _O_BINARY); }
constexpr int UNSEEKABLE = EINVAL;
#else
int32_t system_open(const char* name) {
    return open(name, O_WRONLY | O_CREAT | O_TRUNC, S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
}
int64_t system_write(int32_t handle, const unsigned char* data, uint32_t bytes) {
    return write(handle, data, bytes);
}
bool system_seek(int32_t handle, int32_t offset) { return lseek(handle, offset, SEEK_SET) == offset; }
int system_close(int32_t handle) { return close(handle); }
// A reader that goes away must not end the program: the write fails with EPIPE
// and is reported like any other write failure.
void prepare_standard_output() { std::signal(SIGPIPE, SIG_IGN); }
constexpr int UNSEEKABLE = ESPIPE;
#endif

void report_failure(const OutputMode& mode, int error) {
    if (failure_reported) return;
    failure_reported = true;
    current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s: %s", mode.file_name, std::strerror(error));
}

bool is_standard_output(const OutputMode& mode) { return mode.handle == STANDARD_OUTPUT_HANDLE; }

}  // namespace

int32_t open_output_file(OutputMode& mode) {
    failure_reported = false;
    if (std::strcmp(mode.file_name, "-") == 0) {
        // Text already buffered for standard output goes ahead of the samples.
        std::fflush(stdout);
        prepare_standard_output();
        mode.handle = STANDARD_OUTPUT_HANDLE;
        return 0;
    }
    mode.handle = system_open(mode.file_name);
    if (mode.handle >= 0) return 0;
    current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s: %s", mode.file_name, std::strerror(errno));
    return -1;
}

void write_output(OutputMode& mode, const void* data, uint32_t bytes) {
    const auto* next = static_cast<const unsigned char*>(data);
    while (bytes > 0) {
        const int64_t written = system_write(mode.handle, next, bytes);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // A write that takes nothing would repeat forever; count it as an I/O error.
            report_failure(mode, written < 0 ? errno : EIO);
            return;
        }
        next += written;
        bytes -= static_cast<uint32_t>(written);
    }
}

bool seek_output(OutputMode& mode, int32_t offset) {
    errno = 0;
    if (system_seek(mode.handle, offset)) return true;
    if (errno != UNSEEKABLE) report_failure(mode, errno);
    return false;
}

void close_output_file(OutputMode& mode) {
    if (mode.handle >= 0 && !is_standard_output(mode)) {
        // Some file systems only report a failed write when the file is closed.
        if (system_close(mode.handle) != 0 && errno != EINTR) report_failure(mode, errno);
    }
    mode.handle = -1;
}

void no_pending_audio() {}

bool output_failed() { return failure_reported; }
