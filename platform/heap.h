#pragma once

// How the process's heap treats memory it has freed.

namespace lw {

// Keeps up to 64 MiB of freed heap for reuse instead of handing it back to the kernel after
// each burst. A stream moves 64 KiB frames through a few short-lived buffers; with the C
// library's default threshold every burst returns the top of the heap and the next one faults
// it in again, which costs more than the sealing itself. Call once, early in main(), before
// any thread starts. Has no effect under AddressSanitizer, whose allocator is its own.
void keepFreedHeapForReuse();

// Gives the freed memory of every thread's heap back to the system, once, shortly (the C
// library's malloc_trim, on the blocking pool): after a burst of large replies the heap would
// otherwise keep its high-water mark, scattered over the pool threads' arenas, until the
// process ends. Calls while one is pending are folded into it. Any thread; returns at once.
void trimFreedHeapSoon();

} // namespace lw
