/*
 * Routes the program's window output into one static recorder while a scope lives. Hook functions
 * turn each call into a text event or a line, and the scope saves the globals, installs those
 * hooks and later writes the saved values back. The settings are only saved, not reset, so a test
 * starts with their current values.
 */
#include "support/front_end_scope.h"

#include <cstring>

#include "engine/reverb.h"
#include "interfaces/gui_interface.h"
#include "interfaces/print_to_stream.h"
#include "output/wave_out.h"
#include "win/message_window.h"

namespace {

// The hooks have no parameter for a target, so they all write here; a second scope would clear and
// share the same record.
FrontEndRecorder front_end_recorder;

void note(const std::string& event) { front_end_recorder.events.push_back(event); }
void record_error_box(const char* text) { note(std::string("error box: ") + text); }
void record_line(const char* text) { front_end_recorder.lines.push_back(text); }
void record_trackbar(int32_t amplification) { note("trackbar " + std::to_string(amplification)); }
void record_message_window(bool shown) { note(shown ? "message window shown" : "message window hidden"); }

}  // namespace

std::vector<std::string> FrontEndRecorder::error_boxes() const {
    std::vector<std::string> boxes;
    // Matches the prefix only at the start of an event and cuts its 11 characters: "error box: no
    // file" gives "no file".
    for (const std::string& event : events)
        if (event.rfind("error box: ", 0) == 0) boxes.push_back(event.substr(11));
    return boxes;
}

bool FrontEndRecorder::has_line_containing(const std::string& part) const {
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

FrontEndScope::FrontEndScope()
    : recorder(front_end_recorder),
      saved_links(front_end),
      saved_hooks(window_hooks),
      saved_controls_per_second(controls_per_second),
      saved_show_message_window(show_message_window),
      saved_quiet_channel_mask(quiet_channel_mask),
      saved_reverb_pos(reverb_pos),
      saved_trust_device_rate(trust_device_rate),
      saved_applied_amplification(applied_amplification),
      saved_pending_volume_delta(pending_volume_delta) {
    std::memcpy(saved_config_file_name, config_file_name, sizeof saved_config_file_name);
    // The list ends at a null pointer. Modes are copied by value, so changes to their fields are
    // undone; the destructor writes them back by index and relies on the list keeping its order.
    for (int i = 0; output_modes[i]; ++i) saved_modes.push_back(*output_modes[i]);
    front_end_recorder = FrontEndRecorder{};
    front_end = FrontEndLinks{record_trackbar, record_message_window};
    // Starting from an empty set drops every hook installed earlier; just the two assigned below
    // record.
    window_hooks = WindowHooks{};
    window_hooks.show_error_box = record_error_box;
    window_hooks.append_message = record_line;
}

FrontEndScope::~FrontEndScope() {
    // Runs while the recording hooks are still installed; they go back just after.
    send_standard_streams_to(nullptr);
    front_end = saved_links;
    window_hooks = saved_hooks;
    std::memcpy(config_file_name, saved_config_file_name, sizeof saved_config_file_name);
    controls_per_second = saved_controls_per_second;
    show_message_window = saved_show_message_window;
    quiet_channel_mask = saved_quiet_channel_mask;
    reverb_pos = saved_reverb_pos;
    trust_device_rate = saved_trust_device_rate;
    applied_amplification = saved_applied_amplification;
    pending_volume_delta = saved_pending_volume_delta;
    for (size_t i = 0; i < saved_modes.size(); ++i) *output_modes[i] = saved_modes[i];
}
