// The songs a run renders: the names on the command line, then those of the
// --files-from lists; and the share of that whole list a --shard run takes.
//
// Threads: main thread, before anything plays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Run K of N (--shard K/N) takes the entries K, K + N, K + 2N, ... of the
// whole list, counted from 1.
struct Shard {
    int32_t index = 1;  // K
    int32_t count = 1;  // N
};

// "K/N": two whole numbers of decimal digits only, 1 <= K <= N.
bool parse_shard(const std::string& text, Shard& shard);

// Whether the entry at `position` of the whole list (counted from 0) is this
// shard's.
bool in_shard(const Shard& shard, size_t position);

// Adds the names of `stream`, one a line, to `names`. Line ends may be LF or
// CR LF; blank lines are passed over and a byte-order mark before the first
// name is dropped; everything else on a line is the name, spaces included. A
// line holding a NUL byte, or a read that fails, is an error, told in `error`
// ("line N ..." or the system's reason).
bool read_name_list(std::FILE* stream, std::vector<std::string>& names, std::string& error);

// The command line's names followed by the names of each list in `lists`
// ("-": standard input). False, with the reason in `error`, when a list cannot
// be read, or when standard input is asked to hold both a list and a song.
bool gather_inputs(const std::vector<std::string>& command_line, const std::vector<std::string>& lists,
                   std::vector<std::string>& inputs, std::string& error);
