// Diagnostic text that the readers write for the standard output and error
// streams. A front end without those streams (the window program) sends it
// elsewhere; by default it goes to the stream named.
//
// Threads: whichever thread reads a file; the sink is set at start-up.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "engine/settings.h"

int32_t print_to_stream(FILE* stream, const char* format, ...) SONIVERA_PRINTF(2, 3);
int32_t vprint_to_stream(FILE* stream, const char* format, va_list args);

// Where text for standard output and standard error goes instead of the
// streams; null puts it back on the streams.
using StandardStreamSink = void (*)(const char* format, va_list args);
void send_standard_streams_to(StandardStreamSink sink);
