// Drives a running Sonivera95 from outside, the way a user would, for the
// end-to-end tests: finds its window, sends it commands, moves its slider,
// holds its buttons and reads back its title, its message window, its menu
// and its dialogs. One action per run:
//
//   sonivera95_driver ACTION [ARGUMENTS...]
//
// Waits poll a condition every 20 ms up to a generous limit and fail with
// exit code 1 when it does not come; other failures also exit 1.
#include <windows.h>
#include <commctrl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <cwchar>

#include "input/file_names.h"

namespace {

constexpr int WAIT_LIMIT_SECONDS = 120;

bool wait_for(const std::function<bool()>& condition) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(WAIT_LIMIT_SECONDS);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

HWND main_window() { return FindWindowA("sonivera", nullptr); }

HWND require_main_window() {
    HWND window = nullptr;
    if (!wait_for([&] { return (window = main_window()) != nullptr && IsWindowVisible(window); })) {
        std::fprintf(stderr, "no window of class sonivera\n");
        std::exit(1);
    }
    return window;
}

// As UTF-8, whatever characters the window's text holds.
std::string window_text(HWND window) {
    // WM_GETTEXT is carried across processes; the length first.
    const LRESULT length = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
    std::wstring text(size_t(length) + 1, L'\0');
    SendMessageW(window, WM_GETTEXT, WPARAM(text.size()), reinterpret_cast<LPARAM>(text.data()));
    return name_of_wide(text.c_str(), std::wcslen(text.c_str()));
}

std::string class_of(HWND window) {
    char name[64] = {};
    GetClassNameA(window, name, sizeof name);
    return name;
}

struct WindowSearch {
    DWORD process;
    const char* class_name;
    const char* caption;
    std::vector<HWND> found;
};

BOOL CALLBACK match_window(HWND window, LPARAM parameter) {
    auto& s = *reinterpret_cast<WindowSearch*>(parameter);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process != s.process || class_of(window) != s.class_name) return TRUE;
    if (s.caption != nullptr && window_text(window) != s.caption) return TRUE;
    s.found.push_back(window);
    return TRUE;
}

// The top-level windows of the program's process with this class (and
// caption, when one is given), topmost first.
std::vector<HWND> program_windows(const char* class_name, const char* caption) {
    WindowSearch search{0, class_name, caption, {}};
    HWND main = main_window();
    if (main == nullptr) return {};
    GetWindowThreadProcessId(main, &search.process);
    EnumWindows(match_window, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND program_window(const char* class_name, const char* caption) {
    const std::vector<HWND> windows = program_windows(class_name, caption);
    return windows.empty() ? nullptr : windows.front();
}

HWND require_program_window(const char* class_name, const char* caption) {
    HWND window = nullptr;
    if (!wait_for([&] { return (window = program_window(class_name, caption)) != nullptr && IsWindowVisible(window); })) {
        std::fprintf(stderr, "no %s window \"%s\"\n", class_name, caption ? caption : "");
        std::exit(1);
    }
    return window;
}

// Memory in the program's process, for messages whose answer is written
// through a pointer (those are not carried across processes).
class RemoteBuffer {
public:
    RemoteBuffer(HWND window, size_t size) : size_(size) {
        DWORD process_id = 0;
        GetWindowThreadProcessId(window, &process_id);
        process_ = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, process_id);
        address_ = VirtualAllocEx(process_, nullptr, size, MEM_COMMIT, PAGE_READWRITE);
    }
    ~RemoteBuffer() {
        VirtualFreeEx(process_, address_, 0, MEM_RELEASE);
        CloseHandle(process_);
    }
    LPARAM address() const { return reinterpret_cast<LPARAM>(address_); }
    void read(void* into) const { ReadProcessMemory(process_, address_, into, size_, nullptr); }

private:
    size_t size_;
    HANDLE process_;
    void* address_;
};

RECT toolbar_button_on_screen(HWND main, int position) {
    HWND toolbar = GetDlgItem(main, 500);
    RemoteBuffer remote(toolbar, sizeof(RECT));
    SendMessageA(toolbar, TB_GETITEMRECT, position, remote.address());
    RECT rect{};
    remote.read(&rect);
    MapWindowPoints(toolbar, nullptr, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

void press_left_button(bool down) {
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dwFlags = down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
    SendInput(1, &input, sizeof input);
}

int fail(const char* text) {
    std::fprintf(stderr, "%s\n", text);
    return 1;
}

// ---- actions

int wait_window(int, char**) {
    require_main_window();
    return 0;
}

int wait_no_window(int, char**) {
    return wait_for([] { return main_window() == nullptr; }) ? 0 : fail("the window is still there");
}

int post_command(int argc, char** argv) {
    if (argc < 1) return fail("post-command ID");
    PostMessageA(require_main_window(), WM_COMMAND, WPARAM(std::atoi(argv[0])), 0);
    return 0;
}

// Sent, so that it has been handled when the driver ends.
int send_command(int argc, char** argv) {
    if (argc < 1) return fail("send-command ID");
    SendMessageA(require_main_window(), WM_COMMAND, WPARAM(std::atoi(argv[0])), 0);
    return 0;
}

int print_caption(int, char**) {
    std::printf("%s\n", window_text(require_main_window()).c_str());
    return 0;
}

int wait_caption(int argc, char** argv) {
    if (argc < 1) return fail("wait-caption TEXT");
    HWND main = require_main_window();
    if (wait_for([&] { return window_text(main) == argv[0]; })) return 0;
    std::fprintf(stderr, "caption \"%s\", not \"%s\"\n", window_text(main).c_str(), argv[0]);
    return 1;
}

int print_messages(int, char**) {
    require_main_window();
    HWND edit = program_window("Edit", nullptr);
    if (edit == nullptr) return fail("no message window");
    std::printf("%s", window_text(edit).c_str());
    return 0;
}

int wait_message(int argc, char** argv) {
    if (argc < 1) return fail("wait-message TEXT");
    require_main_window();
    if (wait_for([&] {
            HWND edit = program_window("Edit", nullptr);
            return edit != nullptr && window_text(edit).find(argv[0]) != std::string::npos;
        }))
        return 0;
    std::fprintf(stderr, "no \"%s\" in the message window\n", argv[0]);
    return 1;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// Waits until TEXT stands COUNT times in the message window.
int wait_message_count(int argc, char** argv) {
    if (argc < 2) return fail("wait-message-count TEXT COUNT");
    require_main_window();
    const size_t wanted = size_t(std::atoi(argv[1]));
    if (wait_for([&] {
            HWND edit = program_window("Edit", nullptr);
            return edit != nullptr && occurrences(window_text(edit), argv[0]) >= wanted;
        }))
        return 0;
    std::fprintf(stderr, "\"%s\" not %zu times in the message window\n", argv[0], wanted);
    return 1;
}

int print_message_window_visible(int, char**) {
    require_main_window();
    HWND edit = program_window("Edit", nullptr);
    if (edit == nullptr) return fail("no message window");
    std::printf("%s\n", IsWindowVisible(edit) ? "visible" : "hidden");
    return 0;
}

// Moves the slider as a user's page or thumb move would: the position, then
// the scroll notification the trackbar sends its parent.
int move_slider(int argc, char** argv) {
    if (argc < 1) return fail("slider POSITION");
    HWND main = require_main_window();
    HWND slider = GetDlgItem(main, 400);
    const int position = std::atoi(argv[0]);
    SendMessageA(slider, TBM_SETPOS, TRUE, position);
    SendMessageA(main, WM_VSCROLL, MAKEWPARAM(TB_THUMBPOSITION, position), reinterpret_cast<LPARAM>(slider));
    return 0;
}

int print_slider(int, char**) {
    HWND main = require_main_window();
    std::printf("%d\n", int(SendMessageA(GetDlgItem(main, 400), TBM_GETPOS, 0, 0)));
    return 0;
}

int64_t file_size(const char* name) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(name, GetFileExInfoStandard, &data)) return 0;
    return (int64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Holds the left mouse button on toolbar button POSITION (from 0) until FILE
// (the sound captured so far) holds BYTES.
int hold_button_until(int argc, char** argv) {
    if (argc < 3) return fail("hold-button POSITION FILE BYTES");
    HWND main = require_main_window();
    SetForegroundWindow(main);
    const RECT button = toolbar_button_on_screen(main, std::atoi(argv[0]));
    const POINT target{(button.left + button.right) / 2, (button.top + button.bottom) / 2};
    // The press goes where the cursor is: it must be on the button first.
    if (!wait_for([&] {
            SetCursorPos(target.x, target.y);
            POINT cursor{};
            GetCursorPos(&cursor);
            return cursor.x == target.x && cursor.y == target.y;
        }))
        return fail("the cursor does not reach the button");
    press_left_button(true);
    const int64_t bytes = std::atoll(argv[2]);
    const bool grown = wait_for([&] { return file_size(argv[1]) >= bytes; });
    press_left_button(false);
    return grown ? 0 : fail("the file does not grow while the button is held");
}

// The Output popup: one line per item, "ID TEXT" with " checked" after the
// current one.
int print_output_menu(int, char**) {
    HWND main = require_main_window();
    HMENU popup = GetSubMenu(GetMenu(main), 2);
    const int count = GetMenuItemCount(popup);
    if (count <= 0) return fail("no Output popup");
    for (int i = 0; i < count; ++i) {
        char text[128] = {};
        GetMenuStringA(popup, i, text, sizeof text, MF_BYPOSITION);
        const UINT state = GetMenuState(popup, i, MF_BYPOSITION);
        std::printf("%u %s%s\n", GetMenuItemID(popup, i), text, (state & MF_CHECKED) ? " checked" : "");
    }
    return 0;
}

// A dialog (or message box) of the program with this caption: waits for it
// and prints its screen rectangle as WxH+X+Y.
int wait_dialog(int argc, char** argv) {
    if (argc < 1) return fail("wait-dialog CAPTION");
    HWND dialog = require_program_window("#32770", argv[0]);
    // In front of the main window, for the screenshots.
    SetWindowPos(dialog, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    RECT rect{};
    GetWindowRect(dialog, &rect);
    std::printf("%ldx%ld+%ld+%ld\n", rect.right - rect.left, rect.bottom - rect.top, rect.left, rect.top);
    return 0;
}

int print_window_rect(int, char**) {
    HWND main = require_main_window();
    RECT rect{};
    GetWindowRect(main, &rect);
    std::printf("%ldx%ld+%ld+%ld\n", rect.right - rect.left, rect.bottom - rect.top, rect.left, rect.top);
    return 0;
}

int print_message_window_rect(int, char**) {
    require_main_window();
    HWND edit = program_window("Edit", nullptr);
    if (edit == nullptr) return fail("no message window");
    RECT rect{};
    GetWindowRect(edit, &rect);
    std::printf("%ldx%ld+%ld+%ld\n", rect.right - rect.left, rect.bottom - rect.top, rect.left, rect.top);
    return 0;
}

// Sets the text of control ID in the dialog CAPTION.
int set_dialog_text(int argc, char** argv) {
    if (argc < 3) return fail("set-dialog-text CAPTION ID TEXT");
    HWND control = GetDlgItem(require_program_window("#32770", argv[0]), std::atoi(argv[1]));
    if (control == nullptr) return fail("no such control");
    SendMessageW(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide_of_name(argv[2]).c_str()));
    return 0;
}

int print_dialog_text(int argc, char** argv) {
    if (argc < 2) return fail("dialog-text CAPTION ID");
    HWND control = GetDlgItem(require_program_window("#32770", argv[0]), std::atoi(argv[1]));
    if (control == nullptr) return fail("no such control");
    std::printf("%s\n", window_text(control).c_str());
    return 0;
}

// Presses button ID of the dialog CAPTION; posted, since the dialog's answer
// may be another modal box.
int press_dialog_button(int argc, char** argv) {
    if (argc < 2) return fail("press CAPTION ID");
    HWND dialog = require_program_window("#32770", argv[0]);
    const int id = std::atoi(argv[1]);
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
    return 0;
}

// The static texts of a message box, one per line.
int print_box_texts(int argc, char** argv) {
    if (argc < 1) return fail("box-texts CAPTION");
    HWND box = require_program_window("#32770", argv[0]);
    for (HWND child = GetWindow(box, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT))
        if (class_of(child) == "Static" && !window_text(child).empty()) std::printf("%s\n", window_text(child).c_str());
    return 0;
}

// How many dialogs (or message boxes) of the program with this caption are
// shown now.
int print_dialog_count(int argc, char** argv) {
    if (argc < 1) return fail("dialog-count CAPTION");
    require_main_window();
    int count = 0;
    for (HWND dialog : program_windows("#32770", argv[0])) count += IsWindowVisible(dialog) ? 1 : 0;
    std::printf("%d\n", count);
    return 0;
}

// Waits until a box with this caption shows this text.
int wait_box_text(int argc, char** argv) {
    if (argc < 2) return fail("wait-box-text CAPTION TEXT");
    const bool shown = wait_for([&] {
        HWND box = program_window("#32770", argv[0]);
        if (box == nullptr) return false;
        for (HWND child = GetWindow(box, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT))
            if (class_of(child) == "Static" && window_text(child) == argv[1]) return true;
        return false;
    });
    return shown ? 0 : fail("no box with that text");
}

// Where the main window's client area starts within its window rectangle,
// as "X Y" (for finding its pixels in a screenshot of the window).
int print_client_offset(int, char**) {
    HWND main = require_main_window();
    RECT window{};
    GetWindowRect(main, &window);
    POINT origin{0, 0};
    ClientToScreen(main, &origin);
    RECT client{};
    GetClientRect(main, &client);
    std::printf("%ld %ld %ld\n", origin.x - window.left, origin.y - window.top, client.right);
    return 0;
}

int wait_no_dialog(int argc, char** argv) {
    if (argc < 1) return fail("wait-no-dialog CAPTION");
    return wait_for([&] { return program_window("#32770", argv[0]) == nullptr; }) ? 0 : fail("the dialog stays");
}

void press_key(WORD key, bool down) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
    SendInput(1, &input, sizeof input);
}

// Alt and a letter, as a user opens a menu of the menu bar; waits until the
// popup is up.
int open_menu(int argc, char** argv) {
    if (argc < 1) return fail("open-menu LETTER");
    HWND main = require_main_window();
    SetForegroundWindow(main);
    if (!wait_for([&] { return GetForegroundWindow() == main; })) return fail("the window does not come to the front");
    press_key(VK_MENU, true);
    press_key(WORD(argv[0][0]), true);
    press_key(WORD(argv[0][0]), false);
    press_key(VK_MENU, false);
    // The popup is a window of the system's menu class.
    return wait_for([] { return FindWindowA("#32768", nullptr) != nullptr; }) ? 0 : fail("no menu came up");
}

int close_menu(int, char**) {
    press_key(VK_ESCAPE, true);
    press_key(VK_ESCAPE, false);
    press_key(VK_ESCAPE, true);
    press_key(VK_ESCAPE, false);
    return wait_for([] { HWND menu = FindWindowA("#32768", nullptr); return menu == nullptr || !IsWindowVisible(menu); })
               ? 0
               : fail("the menu stays");
}

int minimize(int, char**) {
    HWND main = require_main_window();
    PostMessageA(main, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    return wait_for([&] { return IsIconic(main) != 0; }) ? 0 : fail("not minimised");
}

// The window is restored and in front.
int wait_in_front(int, char**) {
    HWND main = require_main_window();
    return wait_for([&] { return !IsIconic(main) && GetForegroundWindow() == main; }) ? 0 : fail("not in front");
}

int close_window(int, char**) {
    PostMessageA(require_main_window(), WM_CLOSE, 0, 0);
    return 0;
}

struct Action {
    const char* name;
    int (*run)(int argc, char** argv);
};

const Action ACTIONS[] = {
    {"wait-window", wait_window},         {"wait-no-window", wait_no_window},
    {"post-command", post_command},       {"send-command", send_command},
    {"caption", print_caption},           {"wait-caption", wait_caption},
    {"messages", print_messages},         {"wait-message", wait_message},
    {"wait-message-count", wait_message_count},
    {"message-window-state", print_message_window_visible},
    {"slider", move_slider},              {"slider-position", print_slider},
    {"hold-button", hold_button_until},   {"output-menu", print_output_menu},
    {"wait-dialog", wait_dialog},         {"window-rect", print_window_rect},
    {"message-window-rect", print_message_window_rect},
    {"set-dialog-text", set_dialog_text}, {"dialog-text", print_dialog_text},
    {"press", press_dialog_button},       {"box-texts", print_box_texts},
    {"wait-no-dialog", wait_no_dialog},   {"open-menu", open_menu},
    {"dialog-count", print_dialog_count}, {"wait-box-text", wait_box_text},
    {"client-offset", print_client_offset},
    {"close-menu", close_menu},           {"minimize", minimize},
    {"wait-in-front", wait_in_front},
    {"close", close_window},
};

}  // namespace

// The arguments as UTF-8, from the wide command line: a caption to wait for
// may hold any character.
int main(int, char**) {
    std::vector<std::string> arguments = program_arguments();
    std::vector<char*> pointers;
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    const int argc = int(arguments.size());
    char** argv = pointers.data();
    if (argc >= 2)
        for (const Action& action : ACTIONS)
            if (std::strcmp(argv[1], action.name) == 0) return action.run(argc - 2, argv + 2);
    std::fprintf(stderr, "usage: sonivera95_driver ACTION [ARGUMENTS...]; actions:");
    for (const Action& action : ACTIONS) std::fprintf(stderr, " %s", action.name);
    std::fprintf(stderr, "\n");
    return 2;
}
