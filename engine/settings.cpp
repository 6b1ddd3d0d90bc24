/*
 * Holds the engine's process-wide settings and routes messages and display updates to the
 * interface that current_interface points at. A built-in interface stands there from the start, so
 * messages can be sent before a front end sets its own; it prints to standard error and offers no
 * commands. The notify functions read the pointer at each call, so a change of interface takes
 * effect with the next update.
 */
#include "engine/settings.h"

#include <cstdio>
#include <cstring>

EngineSettings engine_settings;
int32_t quiet_channel_mask = 0;
int32_t initial_program = 0;

int32_t control_ratio_for(int32_t rate, int32_t controls_per_second) {
    if (controls_per_second <= 0) controls_per_second = 1000;
    // Whole-number division: 44100 / 1000 gives 44. A rate below the update count gives 0, which
    // is raised to 1, and 65000 / 100 = 650 is held at 255.
    int32_t ratio = rate / controls_per_second;
    if (ratio < 1) return 1;
    if (ratio > 255) return 255;
    return ratio;
}

bool message_shown(int32_t verbosity, int32_t kind, int32_t level) {
    if (kind == MSG_ERROR || kind == MSG_FATAL) return true;
    return level <= verbosity;
}

void format_message(char* buffer, int size, const char* format, va_list args) {
    // Without this, a size of 0 would let the failure branch write outside the buffer, and a
    // negative one would turn into a huge size_t.
    if (size <= 0) return;
    int written = std::vsnprintf(buffer, static_cast<size_t>(size), format, args);
    if (written < 0) buffer[0] = '\0';
}

namespace {

// Until a front end installs its own, errors go to standard error.
int32_t fallback_message(int32_t kind, int32_t level, const char* format, ...) {
    if (!message_shown(0, kind, level)) return 0;
    char text[MESSAGE_MAX];
    va_list args;
    va_start(args, format);
    format_message(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "%s\n", text);
    return 0;
}

int32_t fallback_read(int32_t*) { return CMD_NONE; }

// Slots are filled by position, so they must follow the order of ControlInterface. The empty open,
// pass_playing_list and close have no notify wrapper that tests them first.
ControlInterface fallback_interface = {
    "standard error", 's', 0, 0, 0,
    nullptr, nullptr, nullptr, fallback_read, fallback_message,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

ControlInterface* current_interface = &fallback_interface;

namespace notify {
void refresh() { if (current_interface->refresh) current_interface->refresh(); }
void reset() { if (current_interface->reset) current_interface->reset(); }
void file_name(const char* name) { if (current_interface->file_name) current_interface->file_name(name); }
void total_time(int32_t samples) { if (current_interface->total_time) current_interface->total_time(samples); }
void current_time(int32_t samples) { if (current_interface->current_time) current_interface->current_time(samples); }
void note(int32_t voice) { if (current_interface->note) current_interface->note(voice); }
void master_volume(int32_t amplification) {
    if (current_interface->master_volume) current_interface->master_volume(amplification);
}
void program(int32_t channel, int32_t value) { if (current_interface->program) current_interface->program(channel, value); }
void volume(int32_t channel, int32_t value) { if (current_interface->volume) current_interface->volume(channel, value); }
void expression(int32_t channel, int32_t value) {
    if (current_interface->expression) current_interface->expression(channel, value);
}
void panning(int32_t channel, int32_t value) { if (current_interface->panning) current_interface->panning(channel, value); }
void sustain(int32_t channel, int32_t value) { if (current_interface->sustain) current_interface->sustain(channel, value); }
void pitch_bend(int32_t channel, int32_t value) {
    if (current_interface->pitch_bend) current_interface->pitch_bend(channel, value);
}
}  // namespace notify
