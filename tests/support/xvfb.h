#pragma once

// A private X server for a test (CI has no display): started with -displayfd, so it picks a free
// display number and tells us once it accepts connections. Stopped at the end.

#include "tests/support/process.h"

#include <string>
#include <sys/types.h>

namespace lw::test {

class Xvfb
{
public:
    // `screen` as Xvfb's -screen takes it ("WxHxDepth"). display() is empty when Xvfb is not
    // installed or did not start.
    explicit Xvfb(const std::string& screen = "1280x800x24");
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& display() const { return m_display; }
    std::string log() const;

private:
    nettest::ScratchDir m_folder;
    pid_t m_pid = -1;
    std::string m_display;
};

} // namespace lw::test
