// PLACEHOLDER: replaced by the SoundFont instruments.
#include "instruments/soundfont.h"
char* soundfont_file_name = nullptr;
int32_t soundfont_default_order = 0;
void add_font_exclusion(int32_t, int32_t, int32_t) {}
void add_font_order(int32_t, int32_t, int32_t, int32_t) {}
bool is_font_excluded(int32_t, int32_t, int32_t) { return false; }
void open_soundfont(const char*, int32_t) {}
Instrument* load_soundfont_instrument(int32_t, int32_t, int32_t, int32_t) { return nullptr; }
