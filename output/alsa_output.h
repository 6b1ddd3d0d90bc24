// The Linux sound-card output mode ('d'), built on ALSA: a ring of extra[0]
// fragments of 4096 frames in the device's buffer. output blocks until the
// device has room for a fragment (the device sets the pace), flush waits until
// everything queued has played, purge drops what is queued at once. The data is
// 16-bit signed or 8-bit unsigned, at exactly the rate asked for.
//
// Without libasound at build time the mode exists but its open reports that it
// is not available.
//
// Threads: the thread that plays opens, feeds and closes it.
#pragma once

#include "engine/settings.h"

extern OutputMode alsa_output_mode;

// The ALSA device name the next open uses ("default" unless changed).
void set_alsa_device_name(const char* name);

constexpr int32_t ALSA_FRAGMENT_FRAMES = 4096;
constexpr int32_t ALSA_DEFAULT_FRAGMENTS = 4;
