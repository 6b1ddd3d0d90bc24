#include "engine/settings.h"

// The device modes join this list ahead of the file modes as they are built.
OutputMode* output_modes[] = {nullptr};
OutputMode* current_output = output_modes[0];
