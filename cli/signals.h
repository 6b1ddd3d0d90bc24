// Ctrl-C and SIGTERM: the first one asks the song that plays to stop (a WAV file
// being written is finished properly); a second one ends the program at once,
// with the terminal restored and the unfinished output file removed.
//
// A worker of a batch only ever asks to stop: one Ctrl-C reaches it twice (from
// the terminal, which signals the whole process group, and from the parent,
// which passes a stop on), and it must still finish the file it writes.
//
// Threads: installed on the main thread; the handlers run wherever the system
// delivers the signal and only set a flag or restore the terminal.
#pragma once

constexpr int EXIT_INTERRUPTED = 130;

void install_stop_signals();

// In a worker process: every stop signal, however many, only asks to stop.
void install_worker_stop_signals();
