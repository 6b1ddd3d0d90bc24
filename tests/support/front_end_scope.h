// The Windows program's settings state for one test: the window hooks and the
// front-end links filled with recorders (error boxes, message lines, slider,
// message window), and the settings, output modes, masks and hooks given back
// as they were when the scope goes. Combine with RecordingScope (interface,
// output, engine settings) and BankTablesScope (configuration).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/settings.h"
#include "win/front_end_links.h"
#include "win/settings_file.h"
#include "win/window_hooks.h"

struct FrontEndRecorder {
    // In call order: "error box: TEXT", "trackbar N", "message window shown",
    // "message window hidden".
    std::vector<std::string> events;
    // Lines of the message window (once the GUI interface is installed).
    std::vector<std::string> lines;

    std::vector<std::string> error_boxes() const;
    bool has_line_containing(const std::string& part) const;
};

class FrontEndScope {
public:
    FrontEndScope();
    ~FrontEndScope();
    FrontEndScope(const FrontEndScope&) = delete;
    FrontEndScope& operator=(const FrontEndScope&) = delete;

    FrontEndRecorder& recorder;

private:
    FrontEndLinks saved_links;
    WindowHooks saved_hooks;
    char saved_config_file_name[CONFIG_FILE_NAME_SIZE];
    int32_t saved_controls_per_second;
    int32_t saved_show_message_window;
    int32_t saved_quiet_channel_mask;
    int32_t saved_reverb_pos;
    int32_t saved_trust_device_rate;
    int32_t saved_applied_amplification;
    int32_t saved_pending_volume_delta;
    std::vector<OutputMode> saved_modes;
};
