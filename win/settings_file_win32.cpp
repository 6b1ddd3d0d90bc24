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
    if (length >= path.size()) {
        path.resize(length);
        length = GetWindowsDirectoryA(path.data(), UINT(path.size()));
    }
    path.resize(length < path.size() ? length : 0);
    return path;
}

}  // namespace

ProfileFile& settings_profile() {
    static PrivateProfileFile profile(windows_directory() + "\\" + SETTINGS_FILE_NAME, SETTINGS_SECTION);
    return profile;
}

int32_t load_configuration() { return load_configuration(settings_profile()); }
int32_t load_settings() { return load_settings(settings_profile()); }
int32_t save_settings() { return save_settings(settings_profile()); }
