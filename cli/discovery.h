// Where the program finds its instruments when the command line names none:
// the configuration file, a system General MIDI SoundFont, or the bank built
// with the program.
//
// Threads: main thread, before anything plays.
#pragma once

#include <string>

// The places looked at, filled from the process by discovery_places_from_process
// and replaceable by tests.
struct DiscoveryPlaces {
    std::string config_from_environment;  // $SONIVERA_CONFIG
    std::string current_directory = ".";
    std::string xdg_config_home;  // $XDG_CONFIG_HOME
    std::string home;             // $HOME (USERPROFILE on Windows)
    std::string system_config;    // /etc/sonivera/sonivera.cfg
    std::string system_soundfont_directory;  // /usr/share/sounds/sf2
    std::string system_compressed_soundfont_directory;  // /usr/share/sounds/sf3
    std::string executable_directory;
};

constexpr const char* CONFIG_FILE_NAME = "sonivera.cfg";
constexpr const char* BUILTIN_BANK_NAME = "sonivera-gm.sf2";

DiscoveryPlaces discovery_places_from_process(const char* argv0);

// The first configuration file that exists: $SONIVERA_CONFIG, sonivera.cfg in
// the current directory, $XDG_CONFIG_HOME/sonivera/sonivera.cfg (default
// ~/.config/sonivera/sonivera.cfg), the system one. Empty when none exists.
std::string find_configuration(const DiscoveryPlaces& places);

// default-GM.sf2 of the system SoundFont directory, else the other General MIDI
// SoundFonts there (names holding "GM", in name order); after them the same
// for compressed SoundFonts (.sf3) in their system directory. Empty when none
// exists.
std::string find_system_soundfont(const DiscoveryPlaces& places);

// The bank generated with the program: beside the executable (build tree) or in
// ../share/sonivera (install tree). Empty when neither exists.
std::string find_builtin_bank(const DiscoveryPlaces& places);

bool is_regular_file(const std::string& path);
std::string join_path(const std::string& directory, const std::string& name);
