#include "platform/heap.h"

#include <malloc.h>

namespace lw {

void keepFreedHeapForReuse()
{
    constexpr int trimThreshold = 64 * 1024 * 1024;
    mallopt(M_TRIM_THRESHOLD, trimThreshold);
}

} // namespace lw
