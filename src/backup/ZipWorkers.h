#pragma once

#include <cstddef>
#include <functional>

// The worker threads of the archive engine.
namespace trel::backup {

// Work on one item, on a worker thread; each thread gets its own from the factory, so it can keep
// buffers and open files across items.
using ItemWork = std::function<void(size_t item)>;

// Runs a worker's ItemWork for every item in [0, count) on up to `threads` threads (0: one per
// processor) and calls `tick` on the calling thread at the start and about every 100 ms until the
// work is done. Items are taken in order. When item k fails, no item after k is started any more,
// and every item before k is still worked on to its end, so after a failure exactly the items
// before the lowest failed one have been done (an item after it may have been done as well). An
// exception from `tick` stops all work at once. Once every thread has ended, the exception of the
// lowest failed item (else the one from `tick`, or from making a worker) is rethrown here. Nothing
// is left running when this returns or throws.
void forEachItem(size_t count,
                 unsigned threads,
                 const std::function<ItemWork()>& makeWorker,
                 const std::function<void()>& tick);

unsigned workerCount(unsigned wanted, size_t items);

} // namespace trel::backup
