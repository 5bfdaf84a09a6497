#include "kit/model/device.h"

#include "kit/model/fingerprint.h"

namespace lw {

std::string PairedDevice::id() const
{
    return fingerprint(key);
}

} // namespace lw
