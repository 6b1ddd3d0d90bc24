// The settings file of the Windows program: "Sonivera95.ini" in the Windows
// directory, read and written through the system's profile service.
//
// Threads: the GUI thread only.
#pragma once

#include <cstdint>

#include "win/profile.h"

// The profile of "<Windows directory>\Sonivera95.ini".
ProfileFile& settings_profile();

// The operations of settings_file.h on that file.
int32_t load_configuration();
int32_t load_settings();
int32_t save_settings();
