#include "kit/wire/event.h"

namespace lw {

bool operator==(const Event& a, const Event& b)
{
    return valueEqual(a, b);
}

} // namespace lw
