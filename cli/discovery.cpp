/*
 * Turns the environment, the program's own location and fixed system paths into one
 * DiscoveryPlaces record, then searches that record for files. The finders depend only on the
 * record and the disk, so a caller can also fill it by hand. An empty string stands both for an
 * unknown place and for a search without a result. Searches skip empty places and go on to the
 * next candidate, and a candidate that cannot be examined counts as absent.
 */
#include "cli/discovery.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

#ifndef SONIVERA_BANK_DIRECTORY_FROM_PROGRAM
#define SONIVERA_BANK_DIRECTORY_FROM_PROGRAM "../share/sonivera"
#endif

namespace {

// Where an installed tree keeps the bank, seen from the program's directory
// (set by the build from its install directories).
constexpr const char* BANK_DIRECTORY_FROM_PROGRAM = SONIVERA_BANK_DIRECTORY_FROM_PROGRAM;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable becomes an empty string, because a std::string must not be built from a
    // null pointer; unset and empty therefore look the same to the finders.
    return value != nullptr ? value : "";
}

std::string executable_directory(const char* argv0) {
    std::error_code ec;
#ifdef _WIN32
    // The wide form reaches every path Windows allows; the name is then
    // spelt in the code page that the program's narrow file names use; a
    // directory it cannot spell leaves the name the program was started by.
    std::wstring path(32768, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // Zero means the call failed, and a length equal to the buffer size means the path was cut;
    // both fall through to argv0.
    if (length > 0 && length < path.size()) {
        path.resize(length);
        try {
            return fs::path(path).parent_path().string();
        } catch (const std::exception&) {
        }
    }
#else
    // On Linux this link names the running binary however it was started; where it cannot be read,
    // argv0 is used instead.
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) return self.parent_path().string();
#endif
    if (argv0 == nullptr) return "";
    // A relative argv0 is joined to the current directory, so this must run before that changes:
    // bin/player started in /opt gives /opt/bin.
    fs::path given = fs::absolute(fs::path(argv0), ec);
    return ec ? "" : given.parent_path().string();
}

std::string first_existing(const std::vector<std::string>& candidates) {
    for (const std::string& candidate : candidates)
        if (!candidate.empty() && is_regular_file(candidate)) return candidate;
    return "";
}

bool has_extension(const std::string& name, const std::string& extension) {
    return name.size() > extension.size() &&
           name.compare(name.size() - extension.size(), extension.size(), extension) == 0;
}

// default-GM<extension> of the directory, else the other General MIDI
// SoundFonts there (names holding "GM", in name order); empty when none exists.
std::string general_midi_soundfont_in(const std::string& directory, const std::string& extension) {
    if (directory.empty()) return "";
    std::string preferred = join_path(directory, "default-GM" + extension);
    if (is_regular_file(preferred)) return preferred;
    std::vector<std::string> general_midi;
    std::error_code ec;
    // With `ec`, a directory that cannot be opened yields an empty range, so the result is an
    // empty string.
    for (const auto& entry : fs::directory_iterator(directory, ec)) {
        std::string name = entry.path().filename().string();
        if (has_extension(name, extension) && name.find("GM") != std::string::npos &&
            is_regular_file(entry.path().string()))
            general_midi.push_back(entry.path().string());
    }
    // Directory order is unspecified; sorting makes the choice repeatable, so A-GM.sf2 wins over
    // B-GM.sf2.
    std::sort(general_midi.begin(), general_midi.end());
    return general_midi.empty() ? "" : general_midi.front();
}

}  // namespace

bool is_regular_file(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::path(path), ec);
}

std::string join_path(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    return (fs::path(directory) / name).string();
}

DiscoveryPlaces discovery_places_from_process(const char* argv0) {
    DiscoveryPlaces places;
    places.config_from_environment = environment("SONIVERA_CONFIG");
    places.xdg_config_home = environment("XDG_CONFIG_HOME");
#ifdef _WIN32
    places.home = environment("USERPROFILE");
#else
    places.home = environment("HOME");
    places.system_config = "/etc/sonivera/sonivera.cfg";
    places.system_soundfont_directory = "/usr/share/sounds/sf2";
    places.system_compressed_soundfont_directory = "/usr/share/sounds/sf3";
#endif
    places.executable_directory = executable_directory(argv0);
    return places;
}

std::string find_configuration(const DiscoveryPlaces& places) {
    std::string user_config_home = places.xdg_config_home;
    // An empty XDG_CONFIG_HOME counts as unset: home /home/me then leads to
    // /home/me/.config/sonivera/sonivera.cfg. With neither known, user_config stays empty and is
    // skipped.
    if (user_config_home.empty() && !places.home.empty()) user_config_home = join_path(places.home, ".config");
    std::string user_config;
    if (!user_config_home.empty()) user_config = join_path(join_path(user_config_home, "sonivera"), CONFIG_FILE_NAME);
    return first_existing({
        places.config_from_environment,
        join_path(places.current_directory, CONFIG_FILE_NAME),
        user_config,
        places.system_config,
    });
}

std::string find_system_soundfont(const DiscoveryPlaces& places) {
    std::string found = general_midi_soundfont_in(places.system_soundfont_directory, ".sf2");
    if (found.empty()) found = general_midi_soundfont_in(places.system_compressed_soundfont_directory, ".sf3");
    return found;
}

std::string find_builtin_bank(const DiscoveryPlaces& places) {
    if (places.executable_directory.empty()) return "";
    fs::path exe_dir(places.executable_directory);
    // lexically_normal removes the ".." by text alone: /opt/bin with ../share/sonivera becomes
    // /opt/share/sonivera.
    return first_existing({
        (exe_dir / BUILTIN_BANK_NAME).string(),
        (exe_dir / BANK_DIRECTORY_FROM_PROGRAM / BUILTIN_BANK_NAME).lexically_normal().string(),
    });
}
