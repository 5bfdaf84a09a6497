#include "host/app/pairing/pair_view.h"

#include "host/app/pairing/expiry_text.h"

namespace lw {

PairViewState pairViewState(const std::optional<PairingInvite>& pairing,
                            std::optional<std::chrono::system_clock::time_point> expires,
                            std::chrono::system_clock::time_point now)
{
    PairViewState state;
    if (!pairing) {
        return state;
    }
    state.code = pairing->url();
    if (expires) {
        state.countdown = expiryText(*expires, now);
    }
    return state;
}

void PairShowings::shown(std::size_t deviceCount)
{
    ++m_showing;
    m_startCount = deviceCount;
    m_onScreen = true;
}

void PairShowings::hidden()
{
    m_onScreen = false;
}

std::optional<std::uint64_t> PairShowings::devicesChanged(std::size_t deviceCount) const
{
    if (!m_onScreen || deviceCount <= m_startCount) {
        return std::nullopt;
    }
    return m_showing;
}

} // namespace lw
