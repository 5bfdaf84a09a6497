#include "host/machine/shell_reply.h"

#include <gtest/gtest.h>

namespace lw {
namespace {

Shell::Result result(std::int32_t status, std::string out, std::string err)
{
    return {.status = status, .out = std::move(out), .err = std::move(err)};
}

TEST(ShellReply, SuccessGivesTheCallersReplyAndFailureTheCommandsText)
{
    const Reply ok = ReplyCase::Ok{};
    const Reply channel = ReplyCase::Channel{7};
    EXPECT_EQ(Shell::reply(result(0, "", "warning\n")), ok);
    EXPECT_EQ(Shell::reply(result(0, "", ""), channel), channel);
    EXPECT_EQ(Shell::reply(result(127, "", "tmux is not installed"), channel),
              Reply(ReplyCase::Error{"tmux is not installed"}));
    EXPECT_EQ(Shell::reply(result(1, "  from output \n", "")), Reply(ReplyCase::Error{"from output"}));
    EXPECT_EQ(Shell::reply(result(1, "output", "from error\n")), Reply(ReplyCase::Error{"from error"}));
}

} // namespace
} // namespace lw
