/*
 * Text for standard output or standard error goes to the installed sink when there is one; without
 * a sink, or for any other stream such as an open file, it is written directly.
 */
#include "interfaces/print_to_stream.h"

namespace {

StandardStreamSink standard_stream_sink = nullptr;

}  // namespace

void send_standard_streams_to(StandardStreamSink sink) { standard_stream_sink = sink; }

int32_t vprint_to_stream(FILE* stream, const char* format, va_list args) {
    if (standard_stream_sink != nullptr && (stream == stdout || stream == stderr))
        standard_stream_sink(format, args);
    else
        std::vfprintf(stream, format, args);
    return 0;
}

int32_t print_to_stream(FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprint_to_stream(stream, format, args);
    va_end(args);
    return 0;
}
