/*
 * Forwards requests from the settings file and dialogs through function pointers; since front_end
 * starts zeroed, a call made before its slot is filled does nothing.
 */
#include "win/front_end_links.h"

#include "win/window_hooks.h"

FrontEndLinks front_end = {};

void move_volume_slider(int32_t amplification) {
    if (front_end.set_trackbar_amplification) front_end.set_trackbar_amplification(amplification);
}

void show_or_hide_message_window(bool shown) {
    if (front_end.show_message_window_now) front_end.show_message_window_now(shown);
}

void show_error_box_request(const char* text) {
    if (window_hooks.show_error_box) window_hooks.show_error_box(text);
}
