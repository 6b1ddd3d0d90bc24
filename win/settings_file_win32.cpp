/*
 * Binds the profile-independent settings code to one file in the Windows directory. The overloads
 * without arguments pass the shared profile on, and the start-up one first records the program's
 * own directory, which the search for the configuration file consults.
 */
#include "win/settings_file_win32.h"

#include <windows.h>

#include <string>

#include "win/profile_win32.h"
#include "win/settings_file.h"

namespace {

// The Windows directory, whatever its length.
std::string windows_directory() {
    std::string path(MAX_PATH, '\0');
    UINT length = GetWindowsDirectoryA(path.data(), UINT(path.size()));
    // A buffer too small returns the size needed, terminator included; success returns the length
    // without it.
    if (length >= path.size()) {
        path.resize(length);
        length = GetWindowsDirectoryA(path.data(), UINT(path.size()));
    }
    path.resize(length < path.size() ? length : 0);
    return path;
}

// The directory of the program's file, in the code page's spelling of the
// narrow names the program opens files by; empty when it cannot be spelt.
std::string own_directory() {
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    // A result equal to the buffer size means the path was cut.
    if (length == 0 || length >= path.size()) return "";
    path.resize(length);
    const size_t end = path.find_last_of(L"\\/");
    if (end == std::wstring::npos) return "";
    path.resize(end);
    const int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, path.c_str(), int(path.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string narrow(size_t(size > 0 ? size : 0), '\0');
    // Set when a character has no equivalent in the code page. Such a path is given up, since the
    // altered spelling would name another directory.
    BOOL lossy = FALSE;
    if (size <= 0 || WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, path.c_str(), int(path.size()), narrow.data(),
                                         size, nullptr, &lossy) != size || lossy)
        return "";
    return narrow;
}

}  // namespace

ProfileFile& settings_profile() {
    // Built on the first call and shared by all later ones.
    static PrivateProfileFile profile(windows_directory() + "\\" + SETTINGS_FILE_NAME, SETTINGS_SECTION);
    return profile;
}

int32_t load_configuration() {
    program_directory = own_directory();
    return load_configuration(settings_profile());
}
int32_t load_settings() { return load_settings(settings_profile()); }
int32_t save_settings() { return save_settings(settings_profile()); }
