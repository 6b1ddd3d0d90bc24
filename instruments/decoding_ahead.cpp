#include "instruments/decoding_ahead.h"

#include <algorithm>
#include <map>
#include <utility>

#include "engine/settings.h"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>
#endif

namespace {

// Streams a thread may begin past the one asked for, for each thread: enough
// that a thread finding its next stream taken has another to go on with, and
// that the longest of them may be begun first while the loading thread decodes
// a stream of its own.
constexpr size_t STREAMS_AHEAD_PER_THREAD = 8;

}  // namespace

DecodingAhead::DecodingAhead(std::vector<const SfSampleRecord*> records, int32_t threads, Decode decode)
    : decode_(std::move(decode)), reach_(streams_ahead(threads)) {
    std::map<std::pair<int32_t, int32_t>, size_t> job_of_bytes;
    for (const SfSampleRecord* record : records) {
        if (job_of_.count(record) != 0) continue;
        auto [found, added] = job_of_bytes.try_emplace({record->data_offset, record->data_length}, jobs_.size());
        if (added) jobs_.push_back(Job{{}, record->data_length, State::waiting, 0, {}});
        job_of_[record] = found->second;
        jobs_[found->second].records.push_back(record);
        jobs_[found->second].takers += 1;
    }
    for (int32_t t = 1; t < threads && static_cast<size_t>(t) < jobs_.size() + 1; ++t)
        threads_.emplace_back([this] { run(); });
}

DecodingAhead::~DecodingAhead() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

// Under the lock: the waiting job to begin next, the one of the longest stream
// within the reach, so that no long stream is begun last; null when there is
// none.
DecodingAhead::Job* DecodingAhead::next_job() {
    while (first_waiting_ < jobs_.size() && jobs_[first_waiting_].state != State::waiting) ++first_waiting_;
    const size_t end = std::min(jobs_.size(), wanted_ + reach_ + 1);
    Job* longest = nullptr;
    for (size_t i = first_waiting_; i < end; ++i) {
        Job& job = jobs_[i];
        if (job.state == State::waiting && (longest == nullptr || job.bytes > longest->bytes)) longest = &job;
    }
    return longest;
}

// Decodes a waiting job with the lock let go meanwhile, so that the others go on.
void DecodingAhead::decode_job(Job& job, StreamScratch& scratch, std::unique_lock<std::mutex>& hold) {
    job.state = State::decoding;
    hold.unlock();
    DecodedStream stream = decode_(*job.records.front(), scratch);
    // The records need no more than the data made for them: the room goes to the next stream.
    if (place_ahead(job.records, &stream)) scratch.points = std::move(stream.points);
    hold.lock();
    job.stream = std::move(stream);
    job.state = State::done;
}

void DecodingAhead::run() {
    StreamScratch scratch;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        Job* job = nullptr;
        changed_.wait(hold, [this, &job] {
            job = next_job();
            return stopping_ || job != nullptr || first_waiting_ >= jobs_.size();
        });
        if (stopping_ || job == nullptr) return;
        decode_job(*job, scratch, hold);
        changed_.notify_all();
    }
}

DecodedStream* DecodingAhead::take(const SfSampleRecord* record) {
    auto found = job_of_.find(record);
    if (found == job_of_.end()) return nullptr;
    const size_t index = found->second;
    job_of_.erase(found);
    std::unique_lock<std::mutex> hold(lock_);
    Job& job = jobs_[index];
    if (index > wanted_) {
        wanted_ = index;
        changed_.notify_all();
    }
    if (job.state == State::waiting) decode_job(job, loading_scratch_, hold);
    // While a thread decodes this one, the loading thread decodes others
    // rather than leave its core idle.
    while (job.state != State::done) {
        Job* other = nullptr;
        changed_.wait(hold, [this, &job, &other] {
            if (job.state == State::done) return true;
            other = next_job();
            return other != nullptr;
        });
        if (job.state == State::done) break;
        decode_job(*other, loading_scratch_, hold);
        changed_.notify_all();
    }
    // No thread touches a job once it is done but this one.
    if (--job.takers > 0) return &job.stream;
    last_taken_ = std::move(job.stream);
    job.stream = DecodedStream{};
    job.state = State::taken;
    return &last_taken_;
}

int32_t usable_core_count() {
    // A process given fewer cores than the machine has (taskset, a cluster's
    // task, a container) decodes on as many threads as it may run at once.
#if defined(_WIN32)
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
        int32_t cores = 0;
        for (; process_mask != 0; process_mask &= process_mask - 1) ++cores;
        return cores;
    }
#elif defined(__linux__)
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) return CPU_COUNT(&allowed);
#endif
    unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? static_cast<int32_t>(cores) : 1;
}

int32_t decoding_thread_count() {
    if (engine_settings.decode_threads > 0) return engine_settings.decode_threads;
    return usable_core_count();
}

size_t streams_ahead(int32_t threads) {
    return STREAMS_AHEAD_PER_THREAD * static_cast<size_t>(threads > 1 ? threads : 1);
}
