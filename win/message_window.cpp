#include "win/message_window.h"

int32_t show_message_window = 0;
