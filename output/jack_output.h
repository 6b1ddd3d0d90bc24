// The JACK output mode (Linux): the song's float samples (as the f32 encoding
// has them) on two audio ports, or one in mono, fed through a ring buffer that
// the server's process callback empties in real time. The server's rate is the
// output rate. A song starts once the ring holds a good start (or the whole
// song) and every port is connected, so no sample is lost to a late
// connection. While the server freewheels the callback waits for the song
// rather than play silence, so a freewheeling graph records it whole.
//
// Threads: the play thread opens and feeds the mode; the process callback runs
// on libjack's audio thread and takes nothing but the ring and atomic flags.
#pragma once

#include <cstdint>

#include "engine/settings.h"

#ifdef SONIVERA_HAVE_JACK
extern OutputMode jack_output_mode;

// Opens the client `name` (before the first song, so that the server's rate is
// known while the songs are read) and remembers whether to connect the ports
// to the system's playback ports; 0, or -1 after the error message.
int32_t connect_jack_output(const char* name, bool connect_to_system);
#endif
