#include "output/file_output.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "engine/convert.h"
#include "input/file_names.h"
#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <climits>
#include <csignal>
#include <cstdlib>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// The output file now open: its failure, and whether it is a temporary file of
// this run (`own`).
OpenOutputFile open_file;
bool& failure_reported = open_file.failure_reported;
int& failure_error = open_file.failure_error;

// The names of the temporary files being written, for a signal handler to
// read: a slot holds its own copy of a name until the file is gone from it.
constexpr int32_t TEMPORARY_SLOTS = 32;
const char* volatile temporaries_being_written[TEMPORARY_SLOTS] = {};

int32_t register_temporary(const std::string& name) {
    for (int32_t slot = 0; slot < TEMPORARY_SLOTS; ++slot) {
        if (temporaries_being_written[slot] != nullptr) continue;
        auto* copy = static_cast<char*>(std::malloc(name.size() + 1));
        if (copy == nullptr) return -1;
        std::memcpy(copy, name.c_str(), name.size() + 1);
        temporaries_being_written[slot] = copy;
        return slot;
    }
    return -1;
}

void unregister_temporary(int32_t slot) {
    if (slot < 0) return;
    const char* name = temporaries_being_written[slot];
    temporaries_being_written[slot] = nullptr;
    std::free(const_cast<char*>(name));
}

// --- the process's low-level file calls -------------------------------------

#ifdef _WIN32
constexpr int CREATED_PERMISSIONS = _S_IREAD | _S_IWRITE;
int32_t system_open_existing(const char* name) { return open_named_descriptor(name, _O_WRONLY | _O_BINARY, 0); }
// Shared for deletion, so that a second Ctrl-C can remove the file while it is
// still open (remove_output_at_once).
int32_t system_create_new(const char* name, int) {
    HANDLE file = CreateFileW(wide_of_name(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        errno = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? EEXIST
                : error == ERROR_ACCESS_DENIED                             ? EACCES
                : error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND ? ENOENT
                                                                           : EIO;
        return -1;
    }
    int32_t handle = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
    if (handle < 0) CloseHandle(file);
    return handle;
}
bool is_regular_handle(int32_t handle, int* permissions) {
    struct _stat info {};
    if (_fstat(handle, &info) != 0) return false;
    *permissions = CREATED_PERMISSIONS;
    return (info.st_mode & _S_IFMT) == _S_IFREG;
}
void keep_permissions(int32_t, int) {}
int64_t system_write(int32_t handle, const unsigned char* data, uint32_t bytes) {
    return _write(handle, data, bytes);
}
bool system_seek(int32_t handle, int32_t offset) { return _lseek(handle, offset, SEEK_SET) == offset; }
// The room is found as the file grows.
bool system_reserve(int32_t, uint64_t, uint64_t) { return false; }
bool system_give_back_room(int32_t, uint64_t) { return true; }
int system_close(int32_t handle) { return _close(handle); }
bool system_rename(const std::string& from, const std::string& to) {
    if (MoveFileExW(wide_of_name(from).c_str(), wide_of_name(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
    return false;
}
int64_t process_id() { return _getpid(); }
// A link is written through, so that the file it names is the one replaced.
std::string followed_links(const char* name) { return name; }
void prepare_direct_output(int32_t handle) { _setmode(handle, _O_BINARY); }
bool means_no_room(int error) { return error == ENOSPC || error == EFBIG; }
#else
constexpr int CREATED_PERMISSIONS = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;
int32_t system_open_existing(const char* name) { return open(name, O_WRONLY); }
int32_t system_create_new(const char* name, int permissions) {
    return open(name, O_WRONLY | O_CREAT | O_EXCL, permissions);
}
bool is_regular_handle(int32_t handle, int* permissions) {
    struct stat info {};
    if (fstat(handle, &info) != 0) return false;
    *permissions = static_cast<int>(info.st_mode & 07777);
    return S_ISREG(info.st_mode);
}
// The umask shaped the new file; the one it replaces had its own permissions.
void keep_permissions(int32_t handle, int permissions) { fchmod(handle, static_cast<mode_t>(permissions)); }
int64_t system_write(int32_t handle, const unsigned char* data, uint32_t bytes) {
    return write(handle, data, bytes);
}
bool system_seek(int32_t handle, int32_t offset) { return lseek(handle, offset, SEEK_SET) == offset; }
// Room on the disk for `bytes` from `offset` on, the file's size left as it is.
bool system_reserve(int32_t handle, uint64_t offset, uint64_t bytes) {
#if defined(__linux__)
    return fallocate(handle, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(bytes)) == 0;
#else
    (void)handle, (void)offset, (void)bytes;
    return false;
#endif
}
// Reserved room past the file's end goes back to the file system when the
// file is cut to its own size.
bool system_give_back_room(int32_t handle, uint64_t end) { return ftruncate(handle, static_cast<off_t>(end)) == 0; }
int system_close(int32_t handle) { return close(handle); }
bool system_rename(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }
int64_t process_id() { return getpid(); }
// A link is written through, so that the file it names is the one replaced;
// a link whose target does not exist yet names the file to create, as a live
// one names the file to replace.
std::string followed_links(const char* name) {
    struct stat info {};
    if (lstat(name, &info) != 0 || !S_ISLNK(info.st_mode)) return name;
    char resolved[PATH_MAX];
    if (realpath(name, resolved) != nullptr) return resolved;
    constexpr int32_t MAX_LINKS = 40;
    std::string path = name;
    for (int32_t hop = 0; hop < MAX_LINKS; ++hop) {
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) break;
        char target[PATH_MAX];
        ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
        if (length <= 0) break;
        fs::path next(std::string(target, static_cast<size_t>(length)));
        path = next.is_absolute() ? next.string() : (fs::path(path).parent_path() / next).string();
    }
    return path;
}
// A reader that goes away (of standard output, a pipe or a FIFO) must not end
// the program: the write fails with EPIPE and is reported like any other write
// failure.
void prepare_direct_output(int32_t) { std::signal(SIGPIPE, SIG_IGN); }
bool means_no_room(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }
#endif

void report_failure(const OutputMode& mode, int error, const char* reason) {
    if (failure_reported) return;
    failure_reported = true;
    failure_error = error;
    current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s: %s", mode.file_name, reason);
}

void report_failure(const OutputMode& mode, int error) { report_failure(mode, error, std::strerror(error)); }

void report_open_failure(const OutputMode& mode) {
    current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s: %s", mode.file_name, std::strerror(errno));
}

bool is_standard_output(const OutputMode& mode) { return mode.handle == STANDARD_OUTPUT_HANDLE; }

// A file of this run takes its data in writes of OWN_FILE_WRITE_BYTES: a
// system write for every block of samples costs more than the copy into the
// file, and a render with stems writes many files at once. A stream, which
// someone may be listening to, gets every block as it comes.

void write_all(OutputMode& mode, const unsigned char* next, size_t bytes) {
    while (bytes > 0) {
        const auto piece = static_cast<uint32_t>(std::min<size_t>(bytes, UINT32_MAX));
        const int64_t written = system_write(mode.handle, next, piece);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // A write that takes nothing would repeat forever; count it as an I/O error.
            report_failure(mode, written < 0 ? errno : EIO);
            return;
        }
        next += written;
        bytes -= static_cast<size_t>(written);
    }
}

void write_pending(OutputMode& mode) {
    if (open_file.pending_bytes == 0) return;
    write_all(mode, open_file.pending.data(), open_file.pending_bytes);
    open_file.pending_bytes = 0;
}

// Tries at a new temporary name before giving up.
constexpr int32_t TEMPORARY_ATTEMPTS = 100;

// The temporary name of `target` (a name whose links are followed) for
// process `pid`, at its `attempt`th try.
std::string temporary_name_beside(const std::string& target, int64_t pid, int32_t attempt) {
    const fs::path path = path_of_name(target);
    // Appended piece by piece: g++ 12 at -O3 warns falsely about "." + string.
    std::string hidden = ".";
    hidden += name_of_path(path.filename());
    hidden += '.';
    hidden += std::to_string(pid);
    hidden += ".tmp";
    if (attempt > 0) {
        hidden += '.';
        hidden += std::to_string(attempt);
    }
    return name_of_path(path.parent_path() / path_of_name(hidden));
}

// A new file of this run beside `target`; a name left by an earlier run of the
// same process id is passed over, never reused.
int32_t create_temporary(const std::string& target, int permissions) {
    for (int32_t attempt = 0; attempt < TEMPORARY_ATTEMPTS; ++attempt) {
        std::string name = temporary_name_beside(target, process_id(), attempt);
        int32_t handle = system_create_new(name.c_str(), CREATED_PERMISSIONS);
        if (handle >= 0) {
            if (permissions >= 0) keep_permissions(handle, permissions);
            open_file.own = true;
            open_file.discard = false;
            open_file.temporary_slot = register_temporary(name);
            open_file.temporary_name = name;
            open_file.final_name = target;
            return handle;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// Gives the finished temporary file its name, or removes it. The name stays
// visible to a signal handler until the file is gone from it, so that an end
// at once in between leaves no temporary file behind.
void settle_own_file(const OutputMode& mode) {
    if (!open_file.own) return;
    bool kept = false;
    if (!open_file.discard && !failure_reported) {
        kept = system_rename(open_file.temporary_name, open_file.final_name);
        if (!kept) report_failure(mode, errno);
    }
    if (!kept) remove_named_file(open_file.temporary_name.c_str());
    unregister_temporary(open_file.temporary_slot);
    OpenOutputFile settled_failure;
    settled_failure.failure_reported = failure_reported;
    settled_failure.failure_error = failure_error;
    open_file = settled_failure;
}

}  // namespace

int32_t open_output_file(OutputMode& mode) {
    unregister_temporary(open_file.temporary_slot);
    open_file = OpenOutputFile{};
    // No name is no file: it would become a hidden temporary file with nothing
    // to be renamed to, and the song would be lost without a word.
    if (mode.file_name == nullptr || mode.file_name[0] == '\0') {
        current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s", "The output file has no name");
        return -1;
    }
    if (std::strcmp(mode.file_name, "-") == 0) {
        // Text already buffered for standard output goes ahead of the samples.
        std::fflush(stdout);
        prepare_direct_output(STANDARD_OUTPUT_HANDLE);
        mode.handle = STANDARD_OUTPUT_HANDLE;
        return 0;
    }
    // Opening what is there, without truncating it, tells a device, pipe or
    // FIFO (written as it is) from a regular file (replaced by a new one at
    // close).
    int permissions = -1;
    int32_t existing = system_open_existing(mode.file_name);
    if (existing >= 0) {
        if (!is_regular_handle(existing, &permissions)) {
            prepare_direct_output(existing);
            mode.handle = existing;
            return 0;
        }
        system_close(existing);
    } else if (errno != ENOENT) {
        report_open_failure(mode);
        return -1;
    }
    mode.handle = create_temporary(followed_links(mode.file_name), permissions);
    if (mode.handle >= 0) return 0;
    report_open_failure(mode);
    return -1;
}

namespace {

// Room for `bytes` at the end of what waits for the open file's next write,
// once what waits has gone ahead if it would overflow; null when the bytes go
// to the file directly.
unsigned char* pending_room(OutputMode& mode, uint32_t bytes) {
    if (!open_file.own || open_file.pending_bytes + bytes > OWN_FILE_WRITE_BYTES) write_pending(mode);
    if (!open_file.own || bytes >= OWN_FILE_WRITE_BYTES) return nullptr;
    // Grown only as far as the file needs: a stem hands over its whole writes
    // directly, and what waits here of it is little more than its header.
    const size_t needed = open_file.pending_bytes + bytes;
    if (open_file.pending.size() < needed)
        open_file.pending.resize(std::min<size_t>(OWN_FILE_WRITE_BYTES, std::max(needed, 2 * open_file.pending.size())));
    unsigned char* room = open_file.pending.data() + open_file.pending_bytes;
    open_file.pending_bytes += bytes;
    return room;
}

// The file's end once `bytes` more were handed to it where it stands.
void advance_position(uint32_t bytes) {
    open_file.position += bytes;
    open_file.end = std::max(open_file.end, open_file.position);
}

// The frames of the song being written, as expect_output_frames gave them.
int64_t expected_frames = 0;

// The song's frames in `encoding` from here on, reserved at the first of a
// file's converted frames. A reservation that failed may have taken part of
// the room: what the file does not fill goes back at close either way.
void reserve_for_song(OutputMode& mode, int32_t encoding) {
    if (!open_file.own || open_file.reserve_tried || expected_frames <= 0) return;
    open_file.reserve_tried = true;
    const uint64_t bytes = static_cast<uint64_t>(expected_frames) * converted_bytes(encoding, 1);
    errno = 0;
    if (system_reserve(mode.handle, open_file.position, bytes) || means_no_room(errno))
        open_file.reserved_end = open_file.position + bytes;
}

}  // namespace

void expect_output_frames(int64_t frames) { expected_frames = frames; }

void write_output(OutputMode& mode, const void* data, uint32_t bytes) {
    advance_position(bytes);
    unsigned char* room = pending_room(mode, bytes);
    if (room == nullptr)
        write_all(mode, static_cast<const unsigned char*>(data), bytes);
    else
        std::memcpy(room, data, bytes);
}

uint32_t write_converted(OutputMode& mode, int32_t* buffer, int32_t frames, int32_t encoding) {
    reserve_for_song(mode, encoding);
    const uint32_t bytes = converted_bytes(encoding, frames);
    advance_position(bytes);
    if (unsigned char* room = pending_room(mode, bytes)) return convert_frames_into(buffer, frames, encoding, room);
    convert_frames(buffer, frames, encoding);
    write_all(mode, reinterpret_cast<const unsigned char*>(buffer), bytes);
    return bytes;
}

void report_output_failure(OutputMode& mode, const char* reason) { report_failure(mode, 0, reason); }

bool output_is_own_file() { return open_file.own; }

bool seek_output(OutputMode& mode, int32_t offset) {
    write_pending(mode);
    errno = 0;
    open_file.position = static_cast<uint64_t>(offset);
    if (system_seek(mode.handle, offset)) return true;
    report_failure(mode, errno != 0 ? errno : EIO);
    return false;
}

void close_output_file(OutputMode& mode) {
    if (mode.handle >= 0) write_pending(mode);
    // A file that keeps the room it did not take is whole all the same.
    if (mode.handle >= 0 && open_file.reserved_end > open_file.end) system_give_back_room(mode.handle, open_file.end);
    if (mode.handle >= 0 && !is_standard_output(mode)) {
        // Some file systems only report a failed write when the file is closed.
        if (system_close(mode.handle) != 0 && errno != EINTR) report_failure(mode, errno);
    }
    mode.handle = -1;
    settle_own_file(mode);
}

void keep_output_as(const std::string& name) {
    if (open_file.own) open_file.final_name = name;
}

void discard_output() { open_file.discard = true; }

bool output_discarded() { return open_file.own && open_file.discard; }

void remove_output_at_once() {
    for (int32_t slot = 0; slot < TEMPORARY_SLOTS; ++slot) {
        const char* name = temporaries_being_written[slot];
        if (name == nullptr) continue;
#ifdef _WIN32
        // Called from the console's control handler, a thread of its own, where
        // converting the name is allowed.
        remove_named_file(name);
#else
        unlink(name);
#endif
    }
}

void swap_open_output_file(OpenOutputFile& other) { std::swap(open_file, other); }

void adopt_output_failure(const OpenOutputFile& other) {
    if (!other.failure_reported || failure_reported) return;
    failure_reported = true;
    failure_error = other.failure_error;
}

std::string output_final_name() { return open_file.own ? open_file.final_name : std::string(); }

void no_pending_audio() {}

bool output_failed() { return failure_reported; }

bool output_out_of_room() { return failure_reported && means_no_room(failure_error); }

int32_t output_error() { return failure_reported ? failure_error : 0; }

#ifdef _WIN32
namespace {

// The volume and the number of the file on it, the same for every name the file
// has (a hard or symbolic link too); "" where the file system keeps no number.
std::string file_number(const std::string& name) {
    HANDLE file = CreateFileW(wide_of_name(name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "";
    BY_HANDLE_FILE_INFORMATION info = {};
    const BOOL known = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    if (!known || (info.nFileIndexHigh == 0 && info.nFileIndexLow == 0)) return "";
    return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(info.nFileIndexHigh) + ":" +
           std::to_string(info.nFileIndexLow);
}

}  // namespace
#endif

std::string file_identity(const std::string& name) {
#ifdef _WIN32
    std::error_code ec;
    if (!fs::exists(path_of_name(name), ec)) return "";
    std::string number = file_number(name);
    if (!number.empty()) return number;
    std::string full = name_of_path(fs::absolute(path_of_name(name), ec).lexically_normal());
    if (ec) return "";
    // Windows file names do not tell upper from lower case, nor / from \.
    for (char& c : full) c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return full;
#else
    struct stat info {};
    if (stat(name.c_str(), &info) != 0) return "";
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
#endif
}

std::string temporary_output_name(const std::string& final_name, int64_t pid, int32_t attempt) {
    return temporary_name_beside(followed_links(final_name.c_str()), pid, attempt);
}

void remove_temporary_outputs(const std::string& final_name, int64_t pid) {
    const std::string target = followed_links(final_name.c_str());
    for (int32_t attempt = 0; attempt < TEMPORARY_ATTEMPTS; ++attempt) {
        std::string name = temporary_name_beside(target, pid, attempt);
        std::error_code ec;
        if (fs::symlink_status(path_of_name(name), ec).type() == fs::file_type::regular) fs::remove(path_of_name(name), ec);
    }
}

std::string unfinished_output_name(const std::string& final_name) {
    return followed_links(final_name.c_str()) + UNFINISHED_SUFFIX;
}
