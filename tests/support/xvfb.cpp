#include "tests/support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace lw::test {

Xvfb::Xvfb(const std::string& screen) : m_folder(std::string("lw-xvfb"))
{
    if (!nettest::haveProgram("Xvfb")) {
        return;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return;
    }
    // The writing end is inherited by the server (and by nothing else we start meanwhile that
    // would matter: the test's other threads start no programs).
    ::fcntl(ends[1], F_SETFD, 0);
    m_pid = nettest::startProgram({"Xvfb", "-displayfd", std::to_string(ends[1]), "-screen", "0", screen, "-nolisten",
                                   "tcp", "-noreset"},
                                  {}, m_folder / "xvfb.log");
    ::close(ends[1]);
    std::string number;
    pollfd wait{ends[0], POLLIN, 0};
    char c = 0;
    while (::poll(&wait, 1, 20'000) > 0 && ::read(ends[0], &c, 1) == 1 && c != '\n') {
        number.push_back(c);
    }
    ::close(ends[0]);
    if (!number.empty()) {
        m_display = ":" + number;
    }
}

Xvfb::~Xvfb()
{
    if (m_pid > 0) {
        nettest::stopProgram(m_pid);
    }
}

std::string Xvfb::log() const
{
    return nettest::readText(m_folder / "xvfb.log");
}

} // namespace lw::test
