#include "platform/heap.h"

#include "platform/dispatch.h"

#include <atomic>
#include <chrono>
#include <malloc.h>

namespace lw {

void keepFreedHeapForReuse()
{
    constexpr int trimThreshold = 64 * 1024 * 1024;
    mallopt(M_TRIM_THRESHOLD, trimThreshold);
    // Setting the trim threshold also fixes the size from which blocks get a mapping of their
    // own at 128 KiB, so every terminal delivery and forward piece (up to 288 KiB) would be
    // mapped, zeroed by the kernel and unmapped again, with a TLB flush on every processor each
    // time. Such blocks come from the heap as well.
    constexpr int mmapThreshold = 4 * 1024 * 1024;
    mallopt(M_MMAP_THRESHOLD, mmapThreshold);
}

void trimFreedHeapSoon()
{
    static std::atomic<bool> pending{false};
    if (pending.exchange(true)) {
        return;
    }
    // A moment later, so the frees of the same burst (the frames leaving their links) are in.
    Queue::global().after(std::chrono::milliseconds{200}, [] {
        pending.store(false);
        ::malloc_trim(0);
    });
}

} // namespace lw
