/*
 * Finds and opens input files, trying the name as given and then each search directory, and
 * supplies memory that callers need not check for null. Each attempt builds its path in
 * last_opened_name, which is both the argument of the open call and the name shown in later error
 * messages, so it describes only the latest open_on_path call. The search list takes its blocks
 * from alloc_or_exit, which ends the program on failure.
 */
#include "input/search_path.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "engine/settings.h"
#include "input/file_names.h"

// One directory of the search path; the list head is the directory added last.
struct SearchPathEntry {
    // A copy owned by the entry, in a block of its own.
    char* directory;
    SearchPathEntry* next;
};

// Holds the opened path after a success, and the failing path when an error stopped the search
// early. It is empty once a search has run through every candidate.
char last_opened_name[LAST_OPENED_NAME_SIZE];

namespace {

SearchPathEntry* search_path = nullptr;

void* standard_allocator(size_t size) { return std::malloc(size); }
// The search list's blocks are released with std::free, so a replacement must return blocks that
// std::free accepts.
BlockAllocator block_allocator = standard_allocator;

#ifdef _WIN32
constexpr char SEPARATOR = '\\';
bool is_separator(char c) { return c == '\\' || c == '/'; }
#else
constexpr char SEPARATOR = '/';
bool is_separator(char c) { return c == '/'; }
#endif

constexpr size_t NAME_ROOM = LAST_OPENED_NAME_SIZE - 1;
constexpr uint32_t SKIP_PIECE = 1024;

void set_last_opened_name(const char* name) {
    const size_t length = std::min(std::strlen(name), NAME_ROOM);
    std::memcpy(last_opened_name, name, length);
    last_opened_name[length] = '\0';
}

// Puts directory + separator + name into last_opened_name; false when that does
// not fit, which leaves the candidate out rather than opening a cut-off name.
bool set_candidate_name(const char* directory, const char* name) {
    const size_t directory_length = std::strlen(directory);
    // An empty directory gets no separator, which leaves the bare name; "/a/" already ends in one
    // and gets no second.
    const bool needs_separator = directory_length > 0 && !is_separator(directory[directory_length - 1]);
    const size_t name_length = std::strlen(name);
    // needs_separator counts as 1 here: 1000 + 1 + 22 characters just fit the 1023 available.
    if (directory_length + needs_separator + name_length > NAME_ROOM) return false;
    char* end = last_opened_name;
    std::memcpy(end, directory, directory_length);
    end += directory_length;
    if (needs_separator) *end++ = SEPARATOR;
    std::memcpy(end, name, name_length);
    end[name_length] = '\0';
    return true;
}

// Tries last_opened_name; on failure `error` receives the system's error code.
FILE* try_open(int& error) {
    current_interface->message(MSG_INFO, LEVEL_DEBUG, "Trying to open %s", last_opened_name);
    // Cleared so that a code left by an earlier call is not taken for this failure.
    errno = 0;
    FILE* stream = open_named_file(last_opened_name, "rb");
    if (!stream) error = errno;
    return stream;
}

// A failure other than a missing file ends the search when the caller wants errors.
bool search_ends_reported(int error, int32_t report_level) {
    // A missing file lets the search go on at any level; OPEN_SILENT goes on after other errors
    // too.
    if (report_level == OPEN_SILENT || error == ENOENT) return false;
    current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s: %s", last_opened_name, std::strerror(error));
    return true;
}

// Being noreturn, it lets alloc_or_exit finish without a return value. Hooks that are null are
// skipped.
[[noreturn]] void end_program() {
    if (current_interface->close) current_interface->close();
    if (current_output) {
        if (current_output->purge) current_output->purge();
        if (current_output->close) current_output->close();
    }
    std::exit(10);
}

}  // namespace

// Copies the string, so the caller keeps its own. The new entry goes to the head: after adding "a"
// and then "b", "b" is tried first.
void add_search_directory(const char* directory) {
    const size_t length = std::strlen(directory);
    auto* entry = static_cast<SearchPathEntry*>(alloc_or_exit(sizeof(SearchPathEntry)));
    entry->directory = static_cast<char*>(alloc_or_exit(static_cast<uint32_t>(length + 1)));
    std::memcpy(entry->directory, directory, length + 1);
    entry->next = search_path;
    search_path = entry;
}

void clear_search_path() {
    while (search_path) {
        // Read before the entry is freed. The loop ends with search_path null, so clearing twice
        // does no harm.
        SearchPathEntry* next = search_path->next;
        std::free(search_path->directory);
        std::free(search_path);
        search_path = next;
    }
}

FILE* open_on_path(const char* name, int32_t report_level) {
    if (!name || !*name) {
        current_interface->message(MSG_ERROR, LEVEL_NORMAL, "Attempted to open nameless file.");
        return nullptr;
    }
    set_last_opened_name(name);
    int error = ENOENT;
    if (FILE* stream = try_open(error)) return stream;
    if (search_ends_reported(error, report_level)) return nullptr;

    // A name that starts with a separator is not combined with the search directories.
    if (!is_separator(name[0])) {
        for (const SearchPathEntry* entry = search_path; entry; entry = entry->next) {
            // A candidate that is too long is passed over without touching error.
            if (!set_candidate_name(entry->directory, name)) continue;
            if (FILE* stream = try_open(error)) return stream;
            if (search_ends_reported(error, report_level)) return nullptr;
        }
    }

    last_opened_name[0] = '\0';
    // Only ENOENT can reach this message, since at this level any other error has already ended
    // the search. At OPEN_REPORT_ERRORS a file found nowhere gives null without a message.
    if (report_level >= OPEN_REPORT_ALL)
        current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s: %s", name, std::strerror(error));
    return nullptr;
}

void close_input(FILE* stream) {
    if (stream) std::fclose(stream);
}

// Reads and discards instead of seeking, so the stream need not be seekable. A count of 2500 goes
// as 1024, 1024 and 452.
void skip_input(FILE* stream, uint32_t count) {
    char scratch[SKIP_PIECE];
    while (count > 0) {
        const uint32_t piece = std::min(count, SKIP_PIECE);
        // Reduced before the read, so that the loop ends even when reads fail.
        count -= piece;
        errno = 0;
        if (std::fread(scratch, 1, piece, stream) == piece) continue;
        // At the end of the stream there is no system error to name.
        const char* reason = std::ferror(stream) && errno ? std::strerror(errno) : "unexpected end of file";
        current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s: skip: %s", last_opened_name, reason);
    }
}

// Never returns null. A request of exactly ALLOCATION_LIMIT bytes is still passed to the
// allocator.
void* alloc_or_exit(uint32_t size) {
    if (size > ALLOCATION_LIMIT) {
        current_interface->message(MSG_FATAL, LEVEL_NORMAL,
                                   "Strange, I feel like allocating %" PRIu32 " bytes. This must be a bug.", size);
        end_program();
    }
    // Some allocators answer a zero-byte request with null, which is no failure.
    if (void* block = block_allocator(size ? size : 1)) return block;
    current_interface->message(MSG_FATAL, LEVEL_NORMAL, "Sorry. Couldn't malloc %" PRIu32 " bytes.", size);
    end_program();
}

// Null restores the standard allocator; passing the returned pointer back later undoes the
// replacement.
BlockAllocator set_block_allocator(BlockAllocator allocator) {
    BlockAllocator previous = block_allocator;
    block_allocator = allocator ? allocator : standard_allocator;
    return previous;
}
