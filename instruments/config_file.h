// The configuration file: search directories, tone banks, drum sets, patch options
// and the SoundFont directives.
//
// Threads: read on the front end's thread while no song plays (start-up, or a new
// file picked in a dialog); config_depth and default_instrument_name are plain
// globals without a lock.
#pragma once

#include <cstdint>
#include <cstdio>

// Number of "source" levels currently open; 0 outside any nested read.
extern int32_t config_depth;
// Deepest "source" nesting still read; one level more is taken for a loop.
constexpr int32_t CONFIG_MAX_DEPTH = 50;

constexpr int32_t CONFIG_LINE_SIZE = 1024;  // longer lines are read as several
constexpr int32_t CONFIG_MAX_WORDS = 10;     // the directive and nine arguments

// Patch named by "default" (or by the front end's settings); empty when none.
constexpr int32_t DEFAULT_INSTRUMENT_NAME_SIZE = 256;
extern char default_instrument_name[DEFAULT_INSTRUMENT_NAME_SIZE];

// Highest "amp" option value, in percent.
constexpr int32_t CONFIG_MAX_AMPLIFICATION = 800;

// Reads one configuration file (and the files it sources). Messages go to the
// error output. Returns 0 when the whole file was read, -1 when it did not open or
// the nesting is too deep, -2 when reading stopped at an error.
int32_t read_config_file(const char* name);
// Reads configuration lines from a stream already open (which stays open),
// `name` naming it in messages; as read_config_file otherwise, the files it
// sources found by name.
int32_t read_config_stream(FILE* file, const char* name);
