#pragma once

// A program running on a pseudo-terminal of its own: its output reaches the owner through a
// callback, the owner's bytes are typed into it, and its end is reported with its exit status.
// Every step runs on the terminal's own strand ("lwk.pty") on the I/O pool and never blocks:
// the master is non-blocking and a pidfd reports the child's end.

#include "host/machine/machine_services.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lw {

// One delivery gathers reads of readPiece bytes until more than deliveryLimit are gathered, so
// it holds at most readPiece + deliveryLimit bytes.
inline constexpr std::size_t ptyReadPiece = 32768;
inline constexpr std::size_t ptyDeliveryLimit = 262144;

class PosixPty final : public Pty, public std::enable_shared_from_this<PosixPty>
{
public:
    // Starts `executable` (a full path, no search) with `arguments` after it, in `cwd` when given
    // (a folder that cannot be entered is ignored), with exactly `environment`. Throws
    // std::system_error with the system's error when the terminal or the child cannot be made.
    static std::shared_ptr<PosixPty> start(const std::string& executable,
                                           const std::vector<std::string>& arguments,
                                           const std::optional<std::string>& cwd,
                                           const std::map<std::string, std::string>& environment,
                                           std::int64_t cols, std::int64_t rows);
    ~PosixPty() override;

    void setHandlers(std::function<void(Data)> onOutput,
                     std::function<void(std::optional<std::int32_t>)> onExit) override;
    void write(Data bytes) override;
    void resize(std::int64_t cols, std::int64_t rows) override;
    void close() override;

    void pauseOutput() override;
    void resumeOutput() override;

    std::int32_t pid() const { return m_pid; }

    struct Impl;

private:
    PosixPty() = default;
    std::shared_ptr<Impl> m_impl;
    std::int32_t m_pid = 0;
    std::atomic<bool> m_closeCalled = false;
};

} // namespace lw
