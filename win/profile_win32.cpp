#include "win/profile_win32.h"

#include <windows.h>

namespace {

std::string last_error_text() {
    const DWORD code = GetLastError();
    char text[256] = "";
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                        text, sizeof text, nullptr);
    std::string result(text, length);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' '))
        result.pop_back();
    return result.empty() ? "error " + std::to_string(code) : result;
}

bool file_exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The service reads values without their outer blanks.
std::string as_read_back(const std::string& value) {
    const size_t first = value.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

bool holds_entries(const std::string& path, const std::string& section, const std::vector<ProfileEntry>& entries) {
    for (const ProfileEntry& entry : entries) {
        std::string value(entry.value.size() + 2, '\0');
        value.resize(GetPrivateProfileStringA(section.c_str(), entry.key.c_str(), "\n", value.data(),
                                              DWORD(value.size()), path.c_str()));
        if (value != as_read_back(entry.value)) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
    }
    return true;
}

// Writes the keys into `fresh`, a copy of the file when there is one.
bool write_copy(const std::string& path, const std::string& fresh, const std::string& section,
                const std::vector<ProfileEntry>& entries) {
    DeleteFileA(fresh.c_str());
    if (file_exists(path) && !CopyFileA(path.c_str(), fresh.c_str(), FALSE)) return false;
    for (const ProfileEntry& entry : entries)
        if (!WritePrivateProfileStringA(section.c_str(), entry.key.c_str(), entry.value.c_str(), fresh.c_str()))
            return false;
    // Everything the service still holds for the copy goes to the disk now; the
    // service answers this request with FALSE whatever happens, and may only
    // write the file here, so the copy is read back before it is trusted.
    WritePrivateProfileStringA(nullptr, nullptr, nullptr, fresh.c_str());
    return holds_entries(fresh, section, entries);
}

}  // namespace

int32_t PrivateProfileFile::read(const char* key, const char* fallback, char* buffer, int32_t size) {
    if (size <= 0) return 0;
    return int32_t(GetPrivateProfileStringA(section().c_str(), key, fallback ? fallback : "", buffer, DWORD(size),
                                            path().c_str()));
}

bool PrivateProfileFile::write(const std::vector<ProfileEntry>& entries, std::string& error) {
    const std::string fresh = path() + ".new";
    if (!write_copy(path(), fresh, section(), entries) ||
        !MoveFileExA(fresh.c_str(), path().c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = last_error_text();
        DeleteFileA(fresh.c_str());
        return false;
    }
    return true;
}
