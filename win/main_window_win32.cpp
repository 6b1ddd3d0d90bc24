/*
 * Builds the main window with its toolbar and volume slider, and turns its messages into calls on
 * the player, playlist and dialogs. Menu and toolbar commands pass through handle_command, which
 * asks decide_command what to do and then does it. The play thread's requests arrive as WM_PLAYER_
 * messages, so drawing and error boxes stay on the GUI thread. The status line and frame are drawn
 * straight on the window and redrawn on WM_PAINT. create_main_window has to run before
 * build_output_menu, and program_instance must be set before either.
 */
#include "win/main_window_win32.h"

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <string>

#include "engine/settings.h"
#include "input/file_names.h"
#include "interfaces/gui_interface.h"
#include "win/dialogs_win32.h"
#include "win/file_choice_win32.h"
#include "win/main_window.h"
#include "win/main_window_rules.h"
#include "win/message_window.h"
#include "win/message_window_win32.h"
#include "win/play_thread.h"
#include "win/playlist.h"
#include "win/resource.h"
#include "win/settings_file_win32.h"
#include "win/status_font_win32.h"

HINSTANCE program_instance = nullptr;
HWND main_window = nullptr;
HWND toolbar = nullptr;
HWND volume_trackbar = nullptr;
// One past the last output item's id. It equals the first id until build_output_menu runs, so
// until then no id counts as an output choice.
int32_t output_menu_end = IDM_OUTPUT_FIRST;

namespace {

constexpr int WINDOW_WIDTH = 270;
constexpr int WINDOW_HEIGHT = 125;
// The toolbar takes its parent's width when it is created: this one ends left
// of the slider.
constexpr int TOOLBAR_PARENT_WIDTH = 220;
constexpr int BUTTON_WIDTH = 30;
constexpr int BUTTON_HEIGHT = 24;
constexpr int PICTURE_SIZE = 16;
// Positions in the toolbar, from 0.
constexpr int BACK_BUTTON = IDT_BACK - IDT_PREVIOUS;
// The subtraction works because create_toolbar adds the buttons in id order without gaps or
// separators; inserting one breaks both positions.
constexpr int FORWARD_BUTTON = IDT_FORWARD - IDT_PREVIOUS;

void register_window_class(WNDPROC procedure) {
    // A window of the wide-character interface: its title holds any name.
    WNDCLASSW window_class{};
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = program_instance;
    window_class.hIcon = LoadIconW(program_instance, MAKEINTRESOURCEW(IDI_MAIN_ICON));
    window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    // Windows takes a system colour as a class brush only with 1 added to its index.
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    window_class.lpszMenuName = MAKEINTRESOURCEW(IDR_MAIN_MENU);
    window_class.lpszClassName = L"sonivera";
    RegisterClassW(&window_class);
}

void create_toolbar() {
    // Narrows the window just while the toolbar is created and sized; the full width comes back at
    // the end of this method.
    SetWindowPos(main_window, nullptr, 0, 0, TOOLBAR_PARENT_WIDTH, WINDOW_HEIGHT, SWP_NOMOVE | SWP_NOZORDER);
    toolbar = CreateWindowExA(0, TOOLBARCLASSNAMEA, nullptr, WS_CHILD | CCS_ADJUSTABLE, 0, 0, 0, 0, main_window,
                              reinterpret_cast<HMENU>(IDC_TOOLBAR), program_instance, nullptr);
    // The toolbar must know the size of TBBUTTON before any button is added.
    SendMessageA(toolbar, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
    // The pictures are 16 x 16; the buttons around them 30 x 24.
    SendMessageA(toolbar, TB_SETBITMAPSIZE, 0, MAKELPARAM(PICTURE_SIZE, PICTURE_SIZE));
    SendMessageA(toolbar, TB_SETBUTTONSIZE, 0, MAKELPARAM(BUTTON_WIDTH, BUTTON_HEIGHT));
    TBADDBITMAP bitmap{program_instance, IDB_TOOLBAR};
    SendMessageA(toolbar, TB_ADDBITMAP, TOOLBAR_PICTURES, reinterpret_cast<LPARAM>(&bitmap));
    TBBUTTON buttons[TOOLBAR_PICTURES]{};
    for (int i = 0; i < TOOLBAR_PICTURES; ++i) {
        buttons[i].iBitmap = i;
        buttons[i].idCommand = IDT_PREVIOUS + i;
        buttons[i].fsState = TBSTATE_ENABLED;
        // Pause is a check button, so it stays pressed after a click; the others spring back.
        buttons[i].fsStyle = IDT_PREVIOUS + i == IDT_PAUSE ? TBSTYLE_CHECK : TBSTYLE_BUTTON;
    }
    SendMessageA(toolbar, TB_ADDBUTTONSA, TOOLBAR_PICTURES, reinterpret_cast<LPARAM>(buttons));
    ShowWindow(toolbar, SW_SHOW);
    SendMessageA(toolbar, TB_AUTOSIZE, 0, 0);
    SetWindowPos(main_window, nullptr, 0, 0, WINDOW_WIDTH, WINDOW_HEIGHT, SWP_NOMOVE | SWP_NOZORDER);
}

void create_volume_trackbar() {
    volume_trackbar = CreateWindowExA(0, TRACKBAR_CLASSA, "Vol ", WS_CHILD | TBS_VERT | TBS_AUTOTICKS | TBS_ENABLESELRANGE,
                                      225, 1, 20, 75, main_window, reinterpret_cast<HMENU>(IDC_VOLUME_TRACKBAR),
                                      program_instance, nullptr);
    ShowWindow(volume_trackbar, SW_SHOW);
    SendMessageA(volume_trackbar, TBM_SETRANGE, TRUE, MAKELPARAM(0, TRACKBAR_LAST_POSITION));
    SendMessageA(volume_trackbar, TBM_SETTICFREQ, TRACKBAR_TICK_STEP, 0);
    // Starts the slider at position 700, since the position is 800 less the amplification. The
    // range must be set first, or the slider's default range would limit the position.
    set_trackbar_amplification(100);
}

ButtonRect toolbar_button_rect(int position) {
    RECT rect{};
    SendMessageA(toolbar, TB_GETITEMRECT, position, reinterpret_cast<LPARAM>(&rect));
    return {int32_t(rect.left), int32_t(rect.top), int32_t(rect.right), int32_t(rect.bottom)};
}

// Clears the check on each output item before setting the new one, so exactly one stays checked.
// The loop covers the ids below output_menu_end, which build_output_menu must have set.
void check_output_item(HMENU popup, int32_t id) {
    for (int32_t item = IDM_OUTPUT_FIRST; item < output_menu_end; ++item)
        CheckMenuItem(popup, item, MF_BYCOMMAND | MF_UNCHECKED);
    CheckMenuItem(popup, id, MF_BYCOMMAND | MF_CHECKED);
}

// Counted from 0, so this is the third popup of the menu bar; moving the menus in the resource
// means changing it.
constexpr int OUTPUT_POPUP = 2;

// mode_index has to be a valid index into output_modes. decide_command ensures this by accepting
// only ids of items that were built from that table.
void choose_output(int32_t mode_index) {
    current_output = output_modes[mode_index];
    check_output_item(GetSubMenu(GetMenu(main_window), OUTPUT_POPUP), IDM_OUTPUT_FIRST + mode_index);
}

// The status line and its label are drawn in the font the window's layout
// was made for (status_font_win32.h); the system's GUI font of today is wider.
constexpr int STATUS_X = 8;
constexpr int STATUS_BASELINE = 60;
constexpr int LABEL_X = 245;
constexpr int LABEL_BASELINE = 55;
constexpr int FRAME_X = 217;
constexpr int FRAME_BOTTOM = 117;
constexpr int FRAME_Y = 35;

// The status text on a cleared band left of the vertical frame line, so that
// nothing of a longer text before stays and nothing reaches the line.
void draw_status_text(HDC context, const std::string& text) {
    // The band follows the selected font: with an ascent of 11 and a descent of 3 it runs from 48
    // up to, but not including, 64. Its right edge is exclusive too, so column 217, the frame
    // line, is left alone. The caller must have selected the font, set the background colour and
    // chosen baseline alignment.
    TEXTMETRICW metrics{};
    GetTextMetricsW(context, &metrics);
    const RECT band{0, STATUS_BASELINE - metrics.tmAscent - 1, FRAME_X, STATUS_BASELINE + metrics.tmDescent + 1};
    ExtTextOutA(context, STATUS_X, STATUS_BASELINE, ETO_OPAQUE | ETO_CLIPPED, &band, text.data(), UINT(text.size()),
                nullptr);
}

// Beside the slider, in the largest size that ends inside the window.
void draw_label(HDC context, const char* text) {
    RECT client{};
    GetClientRect(main_window, &client);
    const std::string label = text;
    const int32_t points = label_points(LABEL_X, int32_t(client.right), [context, &label](int32_t size) {
        // Each trial size is selected only for measuring, and the former font goes back before the
        // next trial.
        HGDIOBJ old = SelectObject(context, status_font(context, size));
        const int32_t width = ink_width(context, label);
        SelectObject(context, old);
        return width;
    });
    HGDIOBJ status = SelectObject(context, status_font(context, points));
    TextOutA(context, LABEL_X, LABEL_BASELINE, label.data(), int(label.size()));
    SelectObject(context, status);
}

void draw_line(HDC context, int color, int x0, int y0, int x1, int y1) {
    // A new pen is made for each line, so a change of the system colours shows at the next
    // drawing. It must be deselected before it is deleted.
    HPEN pen = CreatePen(PS_SOLID, 1, GetSysColor(color));
    HGDIOBJ old = SelectObject(context, pen);
    MoveToEx(context, x0, y0, nullptr);
    LineTo(context, x1, y1);
    SelectObject(context, old);
    DeleteObject(pen);
}

// The highlight lies one pixel right of and below the shadow, which makes the pair look like a
// groove. LineTo leaves out the end point, so a line to y 117 stops at 116.
void draw_etched_line(HDC context, int x0, int y0, int x1, int y1) {
    draw_line(context, COLOR_BTNSHADOW, x0, y0, x1, y1);
    draw_line(context, COLOR_BTNHIGHLIGHT, x0 + 1, y0 + 1, x1 + 1, y1 + 1);
}

LRESULT on_destroy() {
    // Quitting from the menu has already called quit_play_thread before destroying the window, so
    // that call must tolerate being made twice. Closing by the title bar reaches it only here.
    quit_play_thread();
    PostQuitMessage(0);
    return 0;
}

// The message window goes away with the main window and returns only if the show_message_window
// flag is set at that time.
void on_size(WPARAM kind) {
    if (kind == SIZE_MINIMIZED)
        hide_message_window();
    else if ((kind == SIZE_RESTORED || kind == SIZE_MAXIMIZED) && show_message_window)
        show_message_window_now();
}

void on_paint(HWND window) {
    // Validating first: the background erase that comes with it would
    // otherwise wipe what was drawn.
    PAINTSTRUCT paint;
    BeginPaint(window, &paint);
    EndPaint(window, &paint);
    draw_status_line();
    draw_frame_lines();
}

void on_volume_scroll(WPARAM wparam, LPARAM lparam) {
    // lparam holds the handle of the control that scrolled, and the low word of wparam the scroll
    // code. Codes that volume_scroll_acts refuses leave the stored volume as it was.
    if (reinterpret_cast<HWND>(lparam) != volume_trackbar || !volume_scroll_acts(LOWORD(wparam))) return;
    store_volume_change(read_trackbar_amplification());
}

// The message carries ownership of the text: the sender must allocate it with new[], and it is
// freed here once it has been appended.
void on_player_message(LPARAM lparam) {
    char* line = reinterpret_cast<char*>(lparam);
    append_message_text(line);
    delete[] line;
}

void on_player_error(LPARAM lparam) {
    char* text = reinterpret_cast<char*>(lparam);
    // The box is modal, so the text has to live until the user closes it; only then is it freed.
    show_error_box(text);
    delete[] text;
}

// WM_SIZE is acted on and still goes to the default procedure, as does every message not listed;
// the other cases end here.
LRESULT CALLBACK main_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_DESTROY: return on_destroy();
        case WM_SIZE: on_size(wparam); break;
        case WM_PAINT: on_paint(window); return 0;
        case WM_CLOSE: DestroyWindow(window); return 0;
        case WM_COMMAND: handle_command(LOWORD(wparam), HIWORD(wparam)); return 0;
        case WM_VSCROLL: on_volume_scroll(wparam, lparam); return 0;
        case WM_DROPFILES: drop_files(reinterpret_cast<HDROP>(wparam)); return 0;
        case WM_PLAYER_CAPTION: update_caption(); return 0;
        case WM_PLAYER_STATUS: draw_status_line(); return 0;
        case WM_PLAYER_MESSAGE: on_player_message(lparam); return 0;
        case WM_PLAYER_ERROR: on_player_error(lparam); return 0;
        default: break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

void create_main_window(int show_mode) {
    register_window_class(main_window_procedure);
    // The class brings the menu, so the window has it from the start. WS_CLIPCHILDREN keeps
    // drawing on the window from painting over the toolbar and slider. The handle must be stored
    // before the steps below, which all use main_window.
    main_window = CreateWindowExW(WS_EX_DLGMODALFRAME, L"sonivera", L"",
                                  WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, CW_USEDEFAULT, 0,
                                  WINDOW_WIDTH, WINDOW_HEIGHT, nullptr, nullptr, program_instance, nullptr);
    update_caption();
    DragAcceptFiles(main_window, TRUE);
    create_toolbar();
    create_volume_trackbar();
    draw_frame_lines();
    draw_status_line();
    ShowWindow(main_window, show_mode);
}

void build_output_menu() {
    HMENU popup = GetSubMenu(GetMenu(main_window), OUTPUT_POPUP);
    // The resource's placeholder item is removed, and one item per output mode takes its place.
    DeleteMenu(popup, IDM_OUTPUT_PLACEHOLDER, MF_BYCOMMAND);
    const std::vector<OutputMenuItem> items = output_menu_items();
    for (const OutputMenuItem& item : items)
        AppendMenuA(popup, MF_STRING | (item.checked ? MF_CHECKED : MF_UNCHECKED), item.id, item.text.c_str());
    // With four modes this gives 154, so ids 150 to 153 are accepted as output choices.
    output_menu_end = IDM_OUTPUT_FIRST + int32_t(items.size());
}

// The playing state is read once, when the command arrives, and decide_command does the refusing;
// the branches below do not check it again.
void handle_command(int32_t id, int32_t notification) {
    const CommandDecision decision = decide_command(id, notification, playing != 0, output_menu_end);
    switch (decision.action) {
        case CommandAction::nothing: break;
        case CommandAction::open_files: open_files_command(choose_midi_files); break;
        case CommandAction::quit:
            quit_play_thread();
            // Sends WM_DESTROY before it returns, and on_destroy then posts the quit message that
            // ends the message loop.
            DestroyWindow(main_window);
            break;
        case CommandAction::open_dialog: open_dialog(decision.argument); break;
        case CommandAction::previous_entry: previous_entry(); break;
        case CommandAction::start_play: start_play_thread(); break;
        case CommandAction::toggle_pause: toggle_pause(); break;
        case CommandAction::stop_play: stop_play_thread(); break;
        case CommandAction::next_entry: next_entry(); break;
        case CommandAction::choose_output: choose_output(decision.argument); break;
    }
}

// Has to be given messages from the message loop, because a press on the toolbar goes to the
// toolbar's own window and not to main_window_procedure. A press starts the tracking, and each
// WM_HELD_BUTTON posted below continues it. The comparison with MK_LBUTTON is exact, so a press
// with Shift or Ctrl held does not start it.
void track_held_buttons(const MSG& message) {
    const bool left_press = message.message == WM_LBUTTONDOWN && message.wParam == MK_LBUTTON;
    const bool own_repeat = message.message == WM_HELD_BUTTON && message.hwnd == main_window &&
                            message.wParam == 0 && message.lParam == 0;
    if (!left_press && !own_repeat) return;
    // The cursor and button are read as they are now, not as the message recorded them, so sliding
    // off the button or letting go ends the repeat.
    POINT cursor{};
    GetCursorPos(&cursor);
    ScreenToClient(toolbar, &cursor);
    const bool held = (GetAsyncKeyState(VK_LBUTTON) & 0x8000) != 0;
    const HeldButtonStep step = held_button_step(held, cursor.x, cursor.y, toolbar_button_rect(BACK_BUTTON),
                                                 toolbar_button_rect(FORWARD_BUTTON), playing != 0);
    if (step.command != CMD_NONE) store_command(step.command);
    // Posting instead of looping lets other messages be handled between two looks.
    if (step.repeat) PostMessageA(main_window, WM_HELD_BUTTON, 0, 0);
}

void show_error_box(const char* text) {
    MessageBoxA(main_window, text, "Sonivera95", MB_ICONERROR | MB_OK);
}

// Setting the position by message does not send WM_VSCROLL, so this does not come back through
// on_volume_scroll and store the volume again.
void set_trackbar_amplification(int32_t amplification) {
    SendMessageA(volume_trackbar, TBM_SETPOS, TRUE, trackbar_position_for(amplification));
}

// The value survives a round trip from 1 to 800: 100 is set as position 700 and read back as 100.
int32_t read_trackbar_amplification() {
    return amplification_at(int32_t(SendMessageA(volume_trackbar, TBM_GETPOS, 0, 0)));
}

void update_caption() {
    const PlaylistView view = view_playlist();
    // An empty list or an empty current name both become null, for which caption_for gives the
    // program's name.
    const std::string caption = caption_for(view.count > 0 && !view.current.empty() ? view.current.c_str() : nullptr);
    SetWindowTextW(main_window, wide_of_name(caption).c_str());
}

void draw_status_line() {
    HDC context = GetDC(main_window);
    // Keeps the font that was selected before, so that it can be put back before the context is
    // released.
    HGDIOBJ old_font = SelectObject(context, status_font(context));
    SetBkColor(context, GetSysColor(COLOR_BTNFACE));
    // STATUS_BASELINE and LABEL_BASELINE are baselines, so without this setting both texts would
    // sit too low, with their tops at those heights.
    SetTextAlign(context, TA_BASELINE);
    draw_label(context, "0dB");
    const PlaylistView view = view_playlist();
    const StatusTimes times{shown_minutes, shown_seconds, total_minutes, total_seconds};
    // One pixel stays free before the frame line.
    const int32_t space = FRAME_X - STATUS_X - 1;
    // The space is 217 - 8 - 1 = 208 pixels. The width is measured on the same context and font
    // that draw the text, otherwise a form could be chosen that does not fit.
    draw_status_text(context, fitted_status_text(view.index, view.count, times, space,
                                                 [context](const std::string& text) { return text_width(context, text); }));
    SelectObject(context, old_font);
    ReleaseDC(main_window, context);
}

// Draws at once without waiting for WM_PAINT; on_paint calls it again whenever the window needs
// repainting.
void draw_frame_lines() {
    HDC context = GetDC(main_window);
    draw_etched_line(context, FRAME_X, 0, FRAME_X, FRAME_BOTTOM);
    draw_etched_line(context, 0, FRAME_Y, FRAME_X, FRAME_Y);
    ReleaseDC(main_window, context);
}
