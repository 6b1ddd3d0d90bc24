#include "cli/batch.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cli/signals.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

namespace {

void run_here(int32_t count, const std::function<bool()>& setup, const std::function<FileResult(int32_t)>& work,
              const std::function<bool()>& stop, std::vector<FileResult>& results) {
    if (!setup()) {
        for (FileResult& r : results) r.status = RESULT_FAILED;
        return;
    }
    for (int32_t i = 0; i < count && !stop(); ++i) {
        results[static_cast<size_t>(i)] = work(i);
        if (results[static_cast<size_t>(i)].stops_run) break;
    }
}

}  // namespace

#ifdef _WIN32

void run_in_workers(int32_t, int32_t count, const std::function<bool()>& setup,
                    const std::function<FileResult(int32_t)>& work, const std::function<bool()>& stop,
                    std::vector<FileResult>& results) {
    results.assign(static_cast<size_t>(count), FileResult{});
    run_here(count, setup, work, stop, results);
}

#else

namespace {

// Lives in memory shared by the parent and all workers; the result table
// follows it.
struct SharedTable {
    std::atomic<int32_t> next_index;
    std::atomic<int32_t> run_stopped;
    FileResult* results;
};

static_assert(std::atomic<int32_t>::is_always_lock_free, "the shared counter must work across processes");

[[noreturn]] void worker_main(SharedTable* table, int32_t count, int32_t worker, const std::function<bool()>& setup,
                              const std::function<FileResult(int32_t)>& work, const std::function<bool()>& stop) {
    install_worker_stop_signals();
    // Setting up prints the same messages in every worker; the first one speaks
    // for all of them.
    int saved_stderr = -1;
    if (worker > 0) {
        std::fflush(stderr);
        saved_stderr = dup(STDERR_FILENO);
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
            dup2(null_fd, STDERR_FILENO);
            close(null_fd);
        }
    }
    bool ready = setup();
    if (saved_stderr >= 0) {
        std::fflush(stderr);
        dup2(saved_stderr, STDERR_FILENO);
        close(saved_stderr);
    }
    if (!ready) {
        std::fflush(nullptr);
        _exit(1);
    }
    while (!stop() && table->run_stopped.load() == 0) {
        int32_t index = table->next_index.fetch_add(1);
        if (index >= count) break;
        // Known before the work starts, so that the parent can tell whose file
        // a worker that died left unfinished.
        table->results[index].worker = getpid();
        FileResult result = work(index);
        result.worker = getpid();
        table->results[index] = result;
        if (result.stops_run) table->run_stopped.store(1);
    }
    std::fflush(nullptr);
    _exit(0);
}

// How long the parent sleeps between looks at its workers. A stop signal cuts
// the sleep short; one that came just before it is passed on this much later.
constexpr long WORKER_LOOK_NANOSECONDS = 10'000'000;

void wait_for_workers(std::vector<pid_t>& workers, const std::function<bool()>& stop) {
    bool forwarded = false;
    size_t remaining = workers.size();
    while (remaining > 0) {
        // A stop that reached only this process (SIGTERM sent to it alone)
        // must reach the workers too, so that they finish their files. It is
        // looked for on every pass: one that came while this process was not
        // waiting (after forking, or between two workers' ends) broke no wait.
        if (stop() && !forwarded) {
            for (pid_t pid : workers)
                if (pid > 0) kill(pid, SIGTERM);
            forwarded = true;
        }
        int status;
        pid_t done = waitpid(-1, &status, WNOHANG);
        if (done > 0) {
            for (pid_t& pid : workers)
                if (pid == done) pid = 0, --remaining;
            continue;
        }
        if (done < 0 && errno != EINTR) break;
        if (done == 0) {
            timespec pause = {0, WORKER_LOOK_NANOSECONDS};
            nanosleep(&pause, nullptr);
        }
    }
}

}  // namespace

void run_in_workers(int32_t jobs, int32_t count, const std::function<bool()>& setup,
                    const std::function<FileResult(int32_t)>& work, const std::function<bool()>& stop,
                    std::vector<FileResult>& results) {
    results.assign(static_cast<size_t>(count), FileResult{});
    if (jobs > count) jobs = count;
    if (jobs <= 1) {
        run_here(count, setup, work, stop, results);
        return;
    }
    constexpr size_t table_bytes = (sizeof(SharedTable) + alignof(FileResult) - 1) / alignof(FileResult) *
                                   alignof(FileResult);
    size_t bytes = table_bytes + sizeof(FileResult) * static_cast<size_t>(count);
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        run_here(count, setup, work, stop, results);
        return;
    }
    auto* table = new (memory) SharedTable;
    table->next_index.store(0);
    table->run_stopped.store(0);
    table->results = static_cast<FileResult*>(static_cast<void*>(static_cast<char*>(memory) + table_bytes));
    for (int32_t i = 0; i < count; ++i) new (&table->results[i]) FileResult{};

    std::fflush(nullptr);
    std::vector<pid_t> workers;
    for (int32_t worker = 0; worker < jobs; ++worker) {
        pid_t pid = fork();
        if (pid == 0) worker_main(table, count, worker, setup, work, stop);
        if (pid > 0) workers.push_back(pid);
    }
    if (workers.empty()) {
        munmap(memory, bytes);
        run_here(count, setup, work, stop, results);
        return;
    }
    wait_for_workers(workers, stop);
    for (int32_t i = 0; i < count; ++i) results[static_cast<size_t>(i)] = table->results[i];
    munmap(memory, bytes);
}

#endif
