// The decisions of the main window, apart from the window calls that act on
// them: the command table with its refusals while a file plays, the volume
// slider's mapping, the held forward and back buttons, the status line and
// caption texts, and the items of the Output menu.
//
// Threads: GUI thread only; every function here is pure and reads only what
// it is given (output_menu_items reads the output-mode table).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "win/resource.h"

enum class CommandAction {
    nothing,
    open_files,
    quit,
    open_dialog,     // argument: the dialog id
    previous_entry,
    start_play,
    toggle_pause,
    stop_play,
    next_entry,
    choose_output,   // argument: the index into output_modes
};

struct CommandDecision {
    CommandAction action = CommandAction::nothing;
    int32_t argument = 0;
    bool operator==(const CommandDecision&) const = default;
};

// What a menu or toolbar command does. The configuration dialogs and the
// output-mode choice are refused while a file plays (About still opens); the
// output-mode choice also needs notification code 0.
CommandDecision decide_command(int32_t id, int32_t notification, bool playing, int32_t output_menu_end);

// The volume slider runs 0 (top, loudest) to 800 (bottom).
constexpr int32_t TRACKBAR_LAST_POSITION = 800;
constexpr int32_t TRACKBAR_TICK_STEP = 20;

// Slider position for an amplification: 800 - a, limited to 0..800.
int32_t trackbar_position_for(int32_t amplification);
// Amplification read from a slider position: 800 - position, never below 1.
int32_t amplification_at(int32_t position);
// Only page up (2), page down (3) and thumb position (4) change the volume.
bool volume_scroll_acts(int32_t scroll_code);

// A rectangle in toolbar client coordinates; a point is on it when it lies
// strictly inside.
struct ButtonRect {
    int32_t left, top, right, bottom;
};

struct HeldButtonStep {
    int32_t command;  // CMD_FORWARD, CMD_BACK or CMD_NONE
    bool repeat;      // post the private message to look again
};

// One look at the held forward (sixth) and back (second) buttons: while the
// left button is down on one of them the look repeats, and a playing file gets
// the skip command; anywhere else, or with the button up, tracking ends.
HeldButtonStep held_button_step(bool left_button_down, int32_t x, int32_t y, const ButtonRect& back,
                                const ButtonRect& forward, bool playing);

// The shown and total times of the status line.
struct StatusTimes {
    int32_t shown_minutes, shown_seconds, total_minutes, total_seconds;
};

// "Track %2d of %2d   Playing %2d:%02d   Total %2d:%02d  " for a list with
// entries; "no files in play list" and 32 blanks, to paint over a longer
// previous text, for an empty one.
std::string status_line_text(int32_t index, int32_t count, const StatusTimes& times);

// The width in pixels of a text in the font the status line is drawn with;
// the Win32 layer measures it on the window's drawing context.
using TextWidth = std::function<int32_t(const std::string&)>;

// The status line's text for `space` pixels: the text above without its
// trailing blanks (the line is cleared before it is drawn) when it fits, else
// the first shorter form that does, keeping the track, the count, the
// position and the length; the shortest form when none fits.
std::string fitted_status_text(int32_t index, int32_t count, const StatusTimes& times, int32_t space,
                               const TextWidth& width);

// The size in points of the "0dB" label's font, which starts at `x` beside
// the slider: the status line's 8 points, or the largest smaller size down
// to 6 whose inked width (ink_width, for a size) ends inside the client area;
// 6 when none does.
int32_t label_points(int32_t x, int32_t client_right, const std::function<int32_t(int32_t)>& ink_width);

// The window title for the current entry's name (null when there is none):
// the name after its last directory separator, or "Sonivera95".
std::string caption_for(const char* current_name);

struct OutputMenuItem {
    int32_t id;
    std::string text;
    bool checked;
    bool operator==(const OutputMenuItem&) const = default;
};

// One item per output mode, ids from 150, the current mode checked.
std::vector<OutputMenuItem> output_menu_items();
