// Opening input files along the search path, and the readers' allocator.
//
// Threads: no locks; the search path and last_opened_name are process-wide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr int32_t OPEN_SILENT = 0;
constexpr int32_t OPEN_REPORT_ERRORS = 1;
constexpr int32_t OPEN_REPORT_ALL = 2;

constexpr int32_t LAST_OPENED_NAME_SIZE = 1024;
extern char last_opened_name[LAST_OPENED_NAME_SIZE];

// Largest single request of alloc_or_exit.
constexpr uint32_t ALLOCATION_LIMIT = 1073741824u;

void add_search_directory(const char* directory);
// Forgets every search directory (for a new configuration, and for tests).
void clear_search_path();
FILE* open_on_path(const char* name, int32_t report_level);
void close_input(FILE* stream);
void skip_input(FILE* stream, uint32_t count);
void* alloc_or_exit(uint32_t size);

// The allocation behind alloc_or_exit (std::malloc unless replaced); tests put in
// their own to see which requests pass the limit without making them. Returns the
// allocator it replaces.
using BlockAllocator = void* (*)(size_t size);
BlockAllocator set_block_allocator(BlockAllocator allocator);
