// Rendering a list of files in several worker processes that share it: each
// worker takes the next file not yet taken, so the work spreads evenly, and the
// result of every file lands in a table the parent reads after the workers end.
//
// Threads: each worker process is single-threaded; the parent only waits.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

constexpr int32_t RESULT_PENDING = 0;  // never finished (its worker died)
constexpr int32_t RESULT_RENDERED = 1;
constexpr int32_t RESULT_FAILED = 2;
constexpr int32_t RESULT_SKIPPED = 3;
constexpr int32_t RESULT_CUT = 4;  // cut short by a stop request
constexpr int32_t RESULT_STOPPED = 5;  // stopped before a render was kept: nothing written

struct FileResult {
    int32_t status = RESULT_PENDING;
    int32_t stops_run = 0;  // the output can take no more: no further file is started
    int32_t stop_error = 0;  // why it can take no more (an errno value)
    int64_t frames = 0;     // output frames rendered
    int64_t worker = 0;     // the process that took the file (with several jobs)
};

// Runs setup once in every worker, then work(index) for the indices 0..count-1
// spread over `jobs` workers; stops taking new files once stop() is true or a
// result stops the run.
// With one job (and on systems without fork) everything runs in this process.
void run_in_workers(int32_t jobs, int32_t count, const std::function<bool()>& setup,
                    const std::function<FileResult(int32_t)>& work, const std::function<bool()>& stop,
                    std::vector<FileResult>& results);
