// An output mode that passes everything to another one and counts, per file,
// the converted samples that sit at full scale (where clipped samples end up),
// so that the program can warn about a song that clipped.
//
// Threads: the thread that plays, like every output mode.
#pragma once

#include <cstdint>

#include "engine/settings.h"

// The wrapping record for `mode` (one wrapper per process); its rate, encoding,
// fragments and file name are handed to `mode` at every open, and what `mode`'s
// open settles (the encoding it accepts) comes back.
OutputMode* counting_output(OutputMode* mode);

// Samples at full scale since the last open of the wrapper.
int64_t full_scale_samples();
