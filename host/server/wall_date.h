#pragma once

// Wall-clock time points as the wire's Date (seconds since 1970 as a double).
//
// Thread-safety: a pure function; any thread.

#include "kit/model/value.h"

#include <chrono>

namespace lw {

// Whole seconds and the fraction are converted separately: the clock's nanosecond count is above
// 2^53, so converting it whole would already round, and 09:05:07.25 would come out as
// 09:05:07.2499998.
template <class Duration>
Date wallDate(std::chrono::time_point<std::chrono::system_clock, Duration> time)
{
    const auto whole = std::chrono::floor<std::chrono::seconds>(time);
    return Date{static_cast<double>(whole.time_since_epoch().count()) +
                std::chrono::duration<double>(time - whole).count()};
}

} // namespace lw
