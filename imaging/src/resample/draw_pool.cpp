#include "resample/draw_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "imaging/draw_settings.h"

namespace imaging {

namespace {

std::atomic<unsigned> threadLimit{0};

// One call's rows cut into shares, taken one at a time by whichever thread is free.
struct Batch {
    RowWork work;
    const Job* job;
    int64_t row0, rows;
    int shares;
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};

    // Runs shares until none are left; a failed allocation inside one must not escape.
    void RunShares() {
        for (int s; (s = next.fetch_add(1)) < shares;) {
            try {
                work(*job, row0 + rows * s / shares, row0 + rows * (s + 1) / shares);
            } catch (...) {
                failed = true;
            }
        }
    }
};

// Threads that help with big draws. They start on the first draw that wants them, wait
// between draws, and are joined when the program ends: starting threads for every call
// would cost more than a whole draw on many cores.
class DrawPool {
public:
    ~DrawPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }

    // Runs the batch on the calling thread and up to `helpers` pool threads. While another
    // call holds the pool, or when no thread can be started, the calling thread does it all.
    void Run(Batch& batch, unsigned helpers) {
        std::unique_lock<std::mutex> busy(runMutex_, std::try_to_lock);
        if (busy.owns_lock() && Start(helpers)) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                batch_ = &batch;
                ++generation_;
            }
            wake_.notify_all();
        }
        batch.RunShares();
        if (!busy.owns_lock()) return;
        std::unique_lock<std::mutex> lock(mutex_);
        batch_ = nullptr;
        done_.wait(lock, [&] { return working_ == 0; });
    }

private:
    // Makes sure up to `wanted` threads exist; true when there is at least one.
    bool Start(unsigned wanted) noexcept {
        try {
            while (threads_.size() < wanted) threads_.emplace_back([this] { Serve(); });
        } catch (...) {
            // No more threads to be had: the ones there are will do.
        }
        return !threads_.empty();
    }

    void Serve() {
        uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || (batch_ && generation_ != seen); });
            if (stopping_) return;
            seen = generation_;
            Batch* batch = batch_;
            ++working_;
            lock.unlock();
            batch->RunShares();
            lock.lock();
            if (--working_ == 0) done_.notify_all();
        }
    }

    std::mutex runMutex_;  // held by the one call using the pool
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::vector<std::thread> threads_;
    Batch* batch_ = nullptr;
    uint64_t generation_ = 0;
    int working_ = 0;
    bool stopping_ = false;
};

DrawPool& Pool() {
    static DrawPool pool;
    return pool;
}

}  // namespace

void SetDrawThreads(unsigned threads) { threadLimit = threads; }

unsigned UsableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

bool RunRows(const Job& job, RowWork work, int64_t row0, int64_t rows, double costPerRow) {
    const double kWorkPerThread = 3.0e5;  // filter taps worth a thread's wake-up
    const double wanted = std::max(1.0, static_cast<double>(rows) * costPerRow / kWorkPerThread);
    const unsigned limit = threadLimit.load();
    unsigned threads = limit ? limit : UsableProcessors();
    threads = std::min<unsigned>({threads, 16u, static_cast<unsigned>(std::min<double>(wanted, 16.0))});
    threads = static_cast<unsigned>(std::min<int64_t>(threads, rows));

    Batch batch{work, &job, row0, rows, static_cast<int>(threads)};
    if (threads > 1) {
        Pool().Run(batch, threads - 1);
    } else {
        batch.RunShares();
    }
    return !batch.failed;
}

}  // namespace imaging
