// A small platform layer for the terminal: whether a stream is a terminal, key
// input without line buffering or echo, and restoring the terminal afterwards.
//
// Threads: main/play thread only; terminal_restore is also safe to call from a
// signal handler and more than once.
#pragma once

#include <cstdint>

enum TerminalStream : int32_t { TERMINAL_STDIN = 0, TERMINAL_STDOUT = 1, TERMINAL_STDERR = 2 };

bool terminal_is_tty(TerminalStream stream);

// Puts standard input into key-at-a-time mode (no echo, no line editing; Ctrl-C
// still raises SIGINT). The mode follows job control: Ctrl-Z gives the shell its
// settings back, and continuing in the foreground takes key mode again. Returns
// false when standard input is not a terminal.
bool terminal_enter_key_mode();
// Puts back the settings saved by terminal_enter_key_mode, if any.
void terminal_restore();

// Key codes beyond the plain bytes.
constexpr int32_t KEY_NONE = -1;
constexpr int32_t KEY_RIGHT = 0x1001;
constexpr int32_t KEY_LEFT = 0x1002;
constexpr int32_t KEY_UP = 0x1003;
constexpr int32_t KEY_DOWN = 0x1004;

// The next key pressed, waiting at most timeout_ms (0: do not wait, negative:
// wait until a key comes); KEY_NONE when none came.
int32_t terminal_read_key(int32_t timeout_ms);
