/*
 * Turns plain numbers and names into decisions and texts for the main window, without calling
 * Windows. A command id goes in and comes out as an action with an argument, which the window
 * layer then carries out. Text that must fit is measured through a function the caller passes in,
 * so the layout rules do not depend on a drawing context. Only the output menu reads shared state:
 * the mode table and the current mode.
 */
#include "win/main_window_rules.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/settings.h"

namespace {

CommandDecision configuration_dialog(int32_t dialog, bool playing) {
    if (playing) return {};
    return {CommandAction::open_dialog, dialog};
}

// The edges belong to no button: with left 30 and right 60, x counts from 31 to 59, so a point on
// the border shared by two adjacent buttons hits neither.
bool inside(const ButtonRect& rect, int32_t x, int32_t y) {
    return rect.left < x && x < rect.right && rect.top < y && y < rect.bottom;
}

}  // namespace

CommandDecision decide_command(int32_t id, int32_t notification, bool playing, int32_t output_menu_end) {
    switch (id) {
        case IDM_OPEN: return {CommandAction::open_files};
        case IDM_QUIT: return {CommandAction::quit};
        case IDM_CONFIGURE_MIDI: return configuration_dialog(IDD_MIDI, playing);
        case IDM_CONFIGURE_GENERAL: return configuration_dialog(IDD_GENERAL, playing);
        case IDM_CONFIGURE_OUTPUT: return configuration_dialog(IDD_OUTPUT, playing);
        case IDM_CONFIGURE_SPECIAL: return configuration_dialog(IDD_SPECIAL, playing);
        case IDM_ABOUT: return {CommandAction::open_dialog, IDD_ABOUT};
        case IDT_PREVIOUS: return {CommandAction::previous_entry};
        case IDT_PLAY: return {CommandAction::start_play};
        case IDT_PAUSE: return {CommandAction::toggle_pause};
        case IDT_STOP: return {CommandAction::stop_play};
        case IDT_NEXT: return {CommandAction::next_entry};
        default: break;
    }
    // output_menu_end is one past the last item. With three modes the ids are 150 to 152 and the
    // end is 153, so id 151 gives index 1 in output_modes.
    if (id >= IDM_OUTPUT_FIRST && id < output_menu_end && notification == 0 && !playing)
        return {CommandAction::choose_output, id - IDM_OUTPUT_FIRST};
    return {};
}

int32_t trackbar_position_for(int32_t amplification) {
    // Amplification 100 gives position 700; 900 would give -100 and is held at 0, the top.
    return std::clamp(TRACKBAR_LAST_POSITION - amplification, 0, TRACKBAR_LAST_POSITION);
}

int32_t amplification_at(int32_t position) {
    // The bottom position, 800, gives 1 and not 0, so an amplification of 0 put on the slider
    // reads back as 1.
    return std::max(TRACKBAR_LAST_POSITION - position, 1);
}

bool volume_scroll_acts(int32_t scroll_code) {
    return scroll_code == 2 || scroll_code == 3 || scroll_code == 4;
}

HeldButtonStep held_button_step(bool left_button_down, int32_t x, int32_t y, const ButtonRect& back,
                                const ButtonRect& forward, bool playing) {
    if (!left_button_down) return {CMD_NONE, false};
    // The repeat goes on even when nothing plays, so a button still held when a file starts begins
    // to skip without a new press.
    if (inside(forward, x, y)) return {playing ? CMD_FORWARD : CMD_NONE, true};
    if (inside(back, x, y)) return {playing ? CMD_BACK : CMD_NONE, true};
    return {CMD_NONE, false};
}

std::string status_line_text(int32_t index, int32_t count, const StatusTimes& times) {
    if (count <= 0) return "no files in play list" + std::string(32, ' ');
    char text[128];
    std::snprintf(text, sizeof text, "Track %2d of %2d   Playing %2d:%02d   Total %2d:%02d  ", int(index + 1),
                  int(count), int(times.shown_minutes), int(times.shown_seconds), int(times.total_minutes),
                  int(times.total_seconds));
    return text;
}

namespace {

std::string formatted(const char* format, int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f) {
    char text[128];
    std::snprintf(text, sizeof text, format, int(a), int(b), int(c), int(d), int(e), int(f));
    return text;
}

}  // namespace

std::string fitted_status_text(int32_t index, int32_t count, const StatusTimes& times, int32_t space,
                               const TextWidth& width) {
    std::string text = status_line_text(index, count, times);
    // An all-blank text would become empty: find_last_not_of then returns npos, and adding 1 wraps
    // to 0.
    text.erase(text.find_last_not_of(' ') + 1);
    // The empty-list text is returned even when too wide, because the shorter forms have no
    // numbers to show.
    if (count <= 0 || width(text) <= space) return text;
    // Shorter and shorter; every form holds all six numbers.
    static const char* const SHORTER_FORMS[] = {
        "Track %d of %d  Playing %d:%02d  Total %d:%02d",
        "Track %d/%d  Playing %d:%02d  Total %d:%02d",
        "Track %d/%d  %d:%02d of %d:%02d",
        "%d/%d  %d:%02d/%d:%02d",
    };
    for (const char* form : SHORTER_FORMS) {
        text = formatted(form, index + 1, count, times.shown_minutes, times.shown_seconds, times.total_minutes,
                         times.total_seconds);
        // When no form fits, the loop ends with the last and shortest one still in text.
        if (width(text) <= space) break;
    }
    return text;
}

int32_t label_points(int32_t x, int32_t client_right, const std::function<int32_t(int32_t)>& ink_width) {
    constexpr int32_t LARGEST = 8;
    constexpr int32_t SMALLEST = 6;
    // Only 8 and 7 are measured; 6 is the fallback and is returned whether or not it fits.
    for (int32_t points = LARGEST; points > SMALLEST; --points)
        if (x + ink_width(points) <= client_right) return points;
    return SMALLEST;
}

std::string caption_for(const char* current_name) {
    if (current_name == nullptr) return "Sonivera95";
    // Names from the dialogs and drops use backslashes; the command line may
    // bring forward slashes, which Windows takes as well.
    const char* base = current_name;
    // base moves past each separator, so "C:\midi\a.mid" ends as "a.mid"; a name without
    // separators is returned whole, and one ending in a separator gives an empty caption.
    for (const char* p = current_name; *p != '\0'; ++p)
        if (*p == '\\' || *p == '/') base = p + 1;
    return base;
}

std::vector<OutputMenuItem> output_menu_items() {
    std::vector<OutputMenuItem> items;
    for (int32_t i = 0; output_modes[i] != nullptr; ++i) {
        // Modes are matched by the text of id_name, not by pointer; with no current mode no item
        // is checked.
        const bool current = current_output != nullptr && std::strcmp(output_modes[i]->id_name, current_output->id_name) == 0;
        items.push_back({IDM_OUTPUT_FIRST + i, output_modes[i]->id_name, current});
    }
    return items;
}
