// Once: of several finishers, racing from several threads, exactly one reaches the
// continuation, and each learns whether it was the one.

#include "kit/link/once.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace lw {
namespace {

TEST(Once, TheFirstFinisherWinsAndTheOthersAreTold)
{
    std::vector<std::string> outcomes;
    Once<int, std::string> once([&](Once<int, std::string>::Outcome outcome) {
        outcomes.push_back(outcome.index() == 0 ? std::to_string(std::get<0>(outcome))
                                                : std::get<1>(outcome));
    });
    EXPECT_FALSE(once.finished());
    EXPECT_TRUE(once.fail("timed out"));
    EXPECT_TRUE(once.finished());
    EXPECT_FALSE(once.succeed(42));
    EXPECT_FALSE(once.fail("closed"));
    EXPECT_EQ(outcomes, std::vector<std::string>{"timed out"});
}

TEST(Once, RacingFinishersResumeTheCallerExactlyOnce)
{
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> resumed{0};
        std::atomic<int> winners{0};
        Once<int, int> once([&](Once<int, int>::Outcome) { resumed.fetch_add(1); });
        std::vector<std::thread> finishers;
        for (int i = 0; i < 4; ++i) {
            finishers.emplace_back([&, i] {
                const bool won = i % 2 == 0 ? once.succeed(i) : once.fail(i);
                winners.fetch_add(won ? 1 : 0);
            });
        }
        for (auto& finisher : finishers) {
            finisher.join();
        }
        ASSERT_EQ(resumed.load(), 1);
        ASSERT_EQ(winners.load(), 1);
    }
}

TEST(Once, TheContinuationMayFinishAgainFromInsideWithoutDeadlock)
{
    int calls = 0;
    Once<int, int>* self = nullptr;
    Once<int, int> once([&](Once<int, int>::Outcome) {
        ++calls;
        EXPECT_FALSE(self->fail(1)) << "the lock is not held while the continuation runs";
    });
    self = &once;
    EXPECT_TRUE(once.succeed(0));
    EXPECT_EQ(calls, 1);
}

} // namespace
} // namespace lw
