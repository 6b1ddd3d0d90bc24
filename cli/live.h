// sonivera --live: a JACK client that plays the MIDI messages sent to its port
// midi_in on its audio ports, with a status line and keys on a terminal.
//
// Threads: run_live runs on the main thread; the process callback on libjack's
// audio thread; the instrument loader on its own (see engine/live_play.h).
#pragma once

#include <functional>

#include "cli/options.h"

// Plays until Ctrl-C, q, or the server going away (status 1); `set_up` reads
// the instruments once the server's rate is known. Returns the exit status.
int run_live(const CliOptions& options, const std::function<bool()>& set_up);
