/*
 * Runs numbered items on a pool of threads, each thread with its own worker from the factory,
 * while the calling thread calls `tick` and waits. Threads take indices from a shared atomic
 * counter. A failed item records its index as the lowest failure, so threads stop past it, while a
 * failure outside any item sets `stop` for every thread. The caller sleeps on a condition variable
 * until the running count reaches zero, then rethrows.
 */
#include "backup/ZipWorkers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace trel::backup {

unsigned workerCount(unsigned wanted, size_t items)
{
    const unsigned threads = wanted ? wanted : std::max(1u, std::thread::hardware_concurrency());
    // Clamps to the item count but at least one: wanted 0 on 8 processors with 3 items gives 3,
    // and 0 items gives 1.
    return unsigned(std::min<size_t>(threads, std::max<size_t>(items, 1)));
}

void forEachItem(size_t count,
                 unsigned threads,
                 const std::function<ItemWork()>& makeWorker,
                 const std::function<void()>& tick)
{
    constexpr size_t NoItem = SIZE_MAX;
    std::atomic<size_t> next {0};
    std::atomic<bool> stop {false};
    // The lowest item that failed so far; items below it are always worked on to their end.
    std::atomic<size_t> lowestFailed {NoItem};
    std::mutex mutex;
    std::condition_variable finished;
    std::exception_ptr itemError;
    std::exception_ptr otherError;
    unsigned running = 0;

    auto fail = [&](std::exception_ptr error, size_t item) {
        std::lock_guard lock(mutex);
        // NoItem marks a failure outside any item, from making a worker or from `tick`: only the
        // first such error is kept, and all threads stop.
        if (item == NoItem) {
            if (!otherError) {
                otherError = error;
            }
            stop = true;
        } else if (item < lowestFailed) {
            itemError = error;
            lowestFailed = item;
        }
    };
    auto work = [&] {
        size_t k = NoItem;
        try {
            const ItemWork item = makeWorker();
            for (;;) {
                k = next++;
                if (k >= count || k > lowestFailed || stop) {
                    break;
                }
                item(k);
            }
        } catch (...) {
            // `k` is still NoItem when makeWorker threw before any index was taken.
            fail(std::current_exception(), k);
        }
        // Decremented under the mutex so the waiter's predicate cannot miss the last thread
        // ending.
        std::lock_guard lock(mutex);
        --running;
        finished.notify_all();
    };

    {
        std::vector<std::jthread> pool;
        // Declared after the pool, so it runs first on the way out: the threads stop taking
        // items before they are joined.
        struct StopOnExit
        {
            std::atomic<bool>& stop;
            ~StopOnExit() { stop = true; }
        } stopOnExit {stop};

        const unsigned n = workerCount(threads, count);
        for (unsigned i = 0; i < n; ++i) {
            {
                std::lock_guard lock(mutex);
                ++running;
            }
            try {
                pool.emplace_back(work);
            } catch (...) {
                // Undoes the count for the thread that never started; unwinding then sets `stop`
                // and joins the started threads.
                std::lock_guard lock(mutex);
                --running;
                throw;
            }
        }
        std::unique_lock lock(mutex);
        for (;;) {
            if (tick && !stop) {
                lock.unlock();
                try {
                    tick();
                } catch (...) {
                    fail(std::current_exception(), NoItem);
                }
                lock.lock();
            }
            // Returns true once every thread has ended; otherwise it times out after 100 ms and
            // loops back to `tick`.
            if (finished.wait_for(lock, std::chrono::milliseconds(100), [&] { return running == 0; })) {
                break;
            }
        }
    }
    if (itemError) {
        std::rethrow_exception(itemError);
    }
    if (otherError) {
        std::rethrow_exception(otherError);
    }
}

} // namespace trel::backup
