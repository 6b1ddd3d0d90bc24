#include "interfaces/terminal.h"

#ifdef _WIN32
#include <conio.h>
#include <io.h>
#include <windows.h>

// _isatty answers yes for every character device, the NUL device among them;
// only a console has a console mode.
bool terminal_is_tty(TerminalStream stream) {
    if (!_isatty(static_cast<int>(stream))) return false;
    auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(static_cast<int>(stream)));
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

bool terminal_enter_key_mode() { return terminal_is_tty(TERMINAL_STDIN); }

void terminal_restore() {}

namespace {

// The console reports extended keys as a prefix (0 or 0xE0) and a scan code.
int32_t translate_extended(int scan) {
    switch (scan) {
        case 0x4D: return KEY_RIGHT;
        case 0x4B: return KEY_LEFT;
        case 0x48: return KEY_UP;
        case 0x50: return KEY_DOWN;
        default: return KEY_NONE;
    }
}

}  // namespace

int32_t terminal_read_key(int32_t timeout_ms) {
    const int32_t step_ms = 10;
    for (int32_t waited = 0; !_kbhit(); waited += step_ms) {
        if (timeout_ms >= 0 && waited >= timeout_ms) return KEY_NONE;
        Sleep(step_ms);
    }
    int c = _getch();
    if (c == 0 || c == 0xE0) return translate_extended(_getch());
    return c;
}

#else
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

struct termios saved_settings;
struct termios key_settings;
volatile bool settings_saved = false;

int32_t read_byte(int32_t timeout_ms) {
    struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) return KEY_NONE;
    unsigned char byte;
    if (read(STDIN_FILENO, &byte, 1) != 1) return KEY_NONE;
    return byte;
}

// An escape sequence for the arrow keys arrives as ESC '[' letter (or ESC 'O'
// letter in application mode) within a few milliseconds of the ESC.
int32_t read_escape_sequence() {
    const int32_t sequence_wait_ms = 30;
    int32_t second = read_byte(sequence_wait_ms);
    if (second != '[' && second != 'O') return 27;
    switch (read_byte(sequence_wait_ms)) {
        case 'C': return KEY_RIGHT;
        case 'D': return KEY_LEFT;
        case 'A': return KEY_UP;
        case 'B': return KEY_DOWN;
        default: return KEY_NONE;
    }
}

// Only the foreground may set the terminal; from the background the attempt
// would stop the process again.
void apply_key_mode_in_foreground() {
    if (settings_saved && tcgetpgrp(STDIN_FILENO) == getpgrp()) tcsetattr(STDIN_FILENO, TCSANOW, &key_settings);
}

void set_handler(int number, void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(number, &action, nullptr);
}

// The shell gets its terminal back as it gave it: restored, then stopped the way
// Ctrl-Z stops any program.
extern "C" void on_terminal_stop(int) {
    int saved_errno = errno;
    if (settings_saved) tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
    set_handler(SIGTSTP, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    raise(SIGTSTP);
    // Here again after fg (or at once where nobody could continue a stop).
    set_handler(SIGTSTP, on_terminal_stop);
    apply_key_mode_in_foreground();
    errno = saved_errno;
}

// After fg the shell has left its own settings on the terminal.
extern "C" void on_continue(int) {
    int saved_errno = errno;
    apply_key_mode_in_foreground();
    errno = saved_errno;
}

}  // namespace

bool terminal_is_tty(TerminalStream stream) { return isatty(static_cast<int>(stream)) != 0; }

bool terminal_enter_key_mode() {
    if (!terminal_is_tty(TERMINAL_STDIN)) return false;
    if (settings_saved) return true;
    struct termios settings;
    if (tcgetattr(STDIN_FILENO, &settings) != 0) return false;
    saved_settings = settings;
    settings.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    key_settings = settings;
    settings_saved = true;
    tcsetattr(STDIN_FILENO, TCSANOW, &key_settings);
    set_handler(SIGTSTP, on_terminal_stop);
    set_handler(SIGCONT, on_continue);
    return true;
}

void terminal_restore() {
    if (!settings_saved) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
    settings_saved = false;
}

int32_t terminal_read_key(int32_t timeout_ms) {
    int32_t byte = read_byte(timeout_ms);
    if (byte == 27) return read_escape_sequence();
    return byte;
}
#endif
