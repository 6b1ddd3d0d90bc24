// Decoding the compressed streams of the instruments about to be loaded on
// several threads, ahead of the loading, which takes each stream's points
// when it comes to that stream; the decoding thread also copies out the
// sample data of each of the stream's records (place_ahead: records whose
// data ends at the same point share one block of it), pre-resampled for a
// fixed note where the loading would do that next, so that the loading has no
// copy to make and no conversion. Records that place the same stream (the
// same bytes of the file) share one decoding. Each stream is decoded whole by
// one thread, so its points are the same whatever the number of threads.
//
// The threads begin no stream more than streams_ahead(threads) places past the
// one the loading asked for last, and among those the longest first, so that
// no long stream is begun near the end and left to one thread. The loading
// thread, while another decodes the stream it asks for, decodes one too. What
// waits to be taken is the sample data of at most that many streams, which
// the loading keeps when it takes it (and their points, for the records none
// could be made for); each thread holds one decoder's working memory and one
// stream's points at a time, in room it keeps from stream to stream (as much
// as the longest it has decoded) until the decoding ends.
//
// Threads: the loading thread makes a DecodingAhead, calls take and ends it;
// the decoding threads it starts call only `decode`, which must be safe to
// call from any thread, and place_ahead.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "instruments/soundfont.h"
#include "instruments/soundfont_samples.h"

class DecodingAhead {
public:
    // Decodes a record's stream, reading and decoding in the scratch's room.
    using Decode = std::function<DecodedStream(const SfSampleRecord&, StreamScratch&)>;

    // Starts threads - 1 decoding threads over the streams of `records`, given
    // in the order the loading will ask for them, each once; the loading
    // thread is the last one, as it decodes what no thread has begun when it
    // asks, and other streams while it waits.
    DecodingAhead(std::vector<const SfSampleRecord*> records, int32_t threads, Decode decode);
    // Stops the threads once their current streams are done, dropping what
    // was not taken.
    ~DecodingAhead();
    DecodingAhead(const DecodingAhead&) = delete;
    DecodingAhead& operator=(const DecodingAhead&) = delete;

    // The decoded stream of `record`: at once when a thread has decoded it,
    // once it has when one is decoding it (this thread decoding others
    // meanwhile), decoded on this thread when none has begun. Valid until the
    // next call; the data made ahead for `record` may be taken from it. Null
    // when `record` is not one of the records or was taken before.
    DecodedStream* take(const SfSampleRecord* record);

private:
    enum class State { waiting, decoding, done, taken };
    struct Job {
        // The stream's records in the loading's order, set before any thread starts.
        std::vector<const SfSampleRecord*> records;
        int32_t bytes;  // of the compressed stream
        State state;
        int32_t takers;  // records still to take the points
        DecodedStream stream;
    };

    void run();
    Job* next_job();
    void decode_job(Job& job, StreamScratch& scratch, std::unique_lock<std::mutex>& hold);

    std::vector<Job> jobs_;
    std::unordered_map<const SfSampleRecord*, size_t> job_of_;
    Decode decode_;
    std::mutex lock_;
    std::condition_variable changed_;
    size_t first_waiting_ = 0;  // no job before it waits
    size_t wanted_ = 0;         // the job the loading asked for last
    size_t reach_;              // how far past it a thread may begin one
    bool stopping_ = false;
    std::vector<std::thread> threads_;
    DecodedStream last_taken_;  // the stream its last record took
    StreamScratch loading_scratch_;  // the loading thread's
};

// The cores this process may run on (at least 1).
int32_t usable_core_count();
// The threads a load decodes on: the `decode_threads` setting, or one per core
// the process may run on when it is 0.
int32_t decoding_thread_count();

// How many places past the stream the loading asked for last the threads may
// begin one.
size_t streams_ahead(int32_t threads);
