#include "win/message_window_win32.h"

#include <cstring>
#include <string>

#include "win/main_window_win32.h"
#include "win/message_window.h"

HWND message_window = nullptr;

namespace {

ScreenRect screen_rect_of(const RECT& rect) {
    return {int32_t(rect.left), int32_t(rect.top), int32_t(rect.right), int32_t(rect.bottom)};
}

// Beside the main window, inside the work area of the screen it is on.
ScreenRect opening_place() {
    RECT main{}, work{};
    GetWindowRect(main_window, &main);
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    return message_window_place(screen_rect_of(main), screen_rect_of(work));
}

// Removes the oldest lines when `incoming` more units would pass the limit;
// the caret or selection keeps its place in the text that stays.
void make_room(size_t incoming) {
    const int length = GetWindowTextLengthW(message_window);
    if (size_t(length) + incoming <= MESSAGE_WINDOW_TEXT_LIMIT) return;
    std::wstring text(size_t(length) + 1, L'\0');
    text.resize(size_t(GetWindowTextW(message_window, text.data(), length + 1)));
    const std::u16string_view view(reinterpret_cast<const char16_t*>(text.data()), text.size());
    const DWORD cut = DWORD(message_text_to_drop(view, incoming, MESSAGE_WINDOW_TEXT_LIMIT));
    if (cut == 0) return;
    DWORD start = 0, end = 0;
    SendMessageW(message_window, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    SendMessageW(message_window, EM_SETSEL, 0, cut);
    SendMessageW(message_window, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(L""));
    SendMessageW(message_window, EM_SETSEL, start > cut ? start - cut : 0, end > cut ? end - cut : 0);
}

// Names in the messages are UTF-8; a text from a MIDI file may be in the
// ANSI code page instead, and is shown as that when it is not UTF-8.
std::wstring wide_of_message(const char* text) {
    const int length = int(std::strlen(text));
    UINT code_page = CP_UTF8;
    int units = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, text, length, nullptr, 0);
    if (units == 0 && length > 0) {
        code_page = CP_ACP;
        units = MultiByteToWideChar(code_page, 0, text, length, nullptr, 0);
    }
    std::wstring wide(size_t(units), L'\0');
    MultiByteToWideChar(code_page, 0, text, length, wide.data(), units);
    return wide;
}

}  // namespace

void create_message_window() {
    const ScreenRect place = opening_place();
    message_window = CreateWindowExW(WS_EX_CLIENTEDGE | WS_EX_TOOLWINDOW | WS_EX_DLGMODALFRAME, L"EDIT", L"",
                                     WS_THICKFRAME | WS_VSCROLL | ES_READONLY | ES_AUTOVSCROLL | ES_MULTILINE,
                                     place.left, place.top, MESSAGE_WINDOW_WIDTH, MESSAGE_WINDOW_HEIGHT, nullptr,
                                     nullptr, program_instance, nullptr);
    // The control's own limit would stop taking text; the oldest lines go
    // instead (make_room), so its limit only has to be above ours.
    SendMessageW(message_window, EM_SETLIMITTEXT, MESSAGE_WINDOW_TEXT_LIMIT * 2, 0);
    if (show_message_window) show_message_window_now();
}

void show_message_window_now() {
    if (message_window != nullptr) ShowWindow(message_window, SW_SHOWNOACTIVATE);
}

void hide_message_window() {
    if (message_window != nullptr) ShowWindow(message_window, SW_HIDE);
}

void append_message_text(const char* text) {
    if (message_window == nullptr || !IsWindow(message_window)) return;
    const std::wstring wide = wide_of_message(text);
    make_room(wide.size());
    SendMessageW(message_window, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(wide.c_str()));
}

void destroy_message_window() {
    if (message_window != nullptr && IsWindow(message_window)) DestroyWindow(message_window);
    message_window = nullptr;
}
