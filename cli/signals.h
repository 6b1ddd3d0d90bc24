// Ctrl-C and SIGTERM: the first one asks the song that plays to stop (a WAV file
// being written is finished properly); a second one ends the program at once,
// with the terminal restored.
//
// Threads: installed on the main thread; the handlers run wherever the system
// delivers the signal and only set a flag or restore the terminal.
#pragma once

constexpr int EXIT_INTERRUPTED = 130;

void install_stop_signals();
