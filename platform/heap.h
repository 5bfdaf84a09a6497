#pragma once

// How the process's heap treats memory it has freed.

namespace lw {

// Keeps up to 64 MiB of freed heap for reuse instead of handing it back to the kernel after
// each burst. A stream moves 64 KiB frames through a few short-lived buffers; with the C
// library's default threshold every burst returns the top of the heap and the next one faults
// it in again, which costs more than the sealing itself. Call once, early in main(), before
// any thread starts. Has no effect under AddressSanitizer, whose allocator is its own.
void keepFreedHeapForReuse();

} // namespace lw
