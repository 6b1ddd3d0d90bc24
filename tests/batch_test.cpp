// Files spread over worker processes: how a stop reaches them.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "cli/batch.h"
#include "interfaces/stderr_interface.h"

namespace {

volatile std::sig_atomic_t worker_told_to_stop = 0;

extern "C" void note_stop(int) { worker_told_to_stop = 1; }

bool worker_stopped() { return worker_told_to_stop != 0 || quit_requested(); }

// The handler a worker has from its start (it inherits it) until it puts the
// program's own in place, so that no SIGTERM finds it without one.
class StopHandlerScope {
public:
    StopHandlerScope() {
        struct sigaction action = {};
        action.sa_handler = note_stop;
        sigemptyset(&action.sa_mask);
        sigaction(SIGTERM, &action, &before_);
    }
    ~StopHandlerScope() { sigaction(SIGTERM, &before_, nullptr); }
    StopHandlerScope(const StopHandlerScope&) = delete;
    StopHandlerScope& operator=(const StopHandlerScope&) = delete;

private:
    struct sigaction before_ = {};
};

// A stop that reached the parent alone before it began to wait for its workers
// broke no wait: it must still be passed on, and the workers must take no
// further file. Here the parent's stop holds from the start; each file waits
// for the stop (or gives up after a long while and counts as rendered).
TEST(RunInWorkers, AStopThatReachedOnlyTheParentBeforeItWaitedReachesTheWorkers) {
    StopHandlerScope handler;
    const pid_t parent = getpid();
    auto stop = [parent] { return getpid() == parent || worker_stopped(); };
    auto work = [](int32_t) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!worker_stopped() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        FileResult result;
        result.status = worker_stopped() ? RESULT_CUT : RESULT_RENDERED;
        return result;
    };
    constexpr int32_t JOBS = 2, FILES = 4;
    std::vector<FileResult> results;
    run_in_workers(JOBS, FILES, [] { return true; }, work, stop, results);
    ASSERT_EQ(results.size(), static_cast<size_t>(FILES));
    int32_t taken = 0;
    for (const FileResult& r : results) {
        EXPECT_NE(r.status, RESULT_RENDERED);
        if (r.status != RESULT_PENDING) ++taken;
    }
    // A worker told to stop before it took a file takes none.
    EXPECT_LE(taken, JOBS);
}

}  // namespace
#endif
