// The large-reply budget on its own: who goes at once, who waits, and in which order waiters go
// as shares are given back.

#include "host/server/reply_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lw {
namespace {

// Takes shares and records the order in which they are granted, keeping every hold.
struct Taker
{
    std::shared_ptr<ReplyBudget> budget;
    std::vector<std::string> granted;
    std::vector<ReplyBudget::Hold> holds;

    void take(const void* owner, std::size_t bytes, std::string name)
    {
        budget->take(owner, bytes, [this, name = std::move(name)](ReplyBudget::Hold hold) {
            granted.push_back(name);
            holds.push_back(std::move(hold));
        });
    }
    // Gives back the share granted as `name`.
    void send(const std::string& name)
    {
        for (std::size_t i = 0; i < granted.size(); ++i) {
            if (granted[i] == name && holds[i]) {
                holds[i].reset();
                return;
            }
        }
        ADD_FAILURE() << name << " holds nothing";
    }
};

// Three connections, known by address.
int slow = 0;
int fast = 0;
int third = 0;

TEST(ReplyBudget, AWaiterThatNeedsTheWholeBudgetIsNotPassedButOneStoppedByItsOwnShareIs)
{
    Taker taker{ReplyBudget::make(100, 60), {}, {}};
    taker.take(&slow, 60, "slow 1");
    taker.take(&slow, 30, "slow 2"); // its own share is full: waits
    taker.take(&fast, 30, "fast 1"); // passes the slow phone's waiter
    EXPECT_EQ(taker.granted, (std::vector<std::string>{"slow 1", "fast 1"}));
    EXPECT_EQ(taker.budget->held(), 90u);

    taker.take(&third, 40, "third 1"); // no room in the whole budget: waits
    taker.take(&fast, 5, "fast 2");    // would fit, but passes no one waiting for the whole budget
    EXPECT_EQ(taker.granted.size(), 2u);
    EXPECT_EQ(taker.budget->waiting(), 3u);

    taker.send("fast 1"); // 60 held: room for the third phone, none left for the fast one
    EXPECT_EQ(taker.granted, (std::vector<std::string>{"slow 1", "fast 1", "third 1"}));
    taker.send("slow 1"); // the slow phone's waiter first, then the fast one's, in order
    EXPECT_EQ(taker.granted, (std::vector<std::string>{"slow 1", "fast 1", "third 1", "slow 2", "fast 2"}));
    EXPECT_EQ(taker.budget->held(), 75u);
    taker.holds.clear();
    EXPECT_EQ(taker.budget->held(), 0u);
    EXPECT_EQ(taker.budget->waiting(), 0u);
}

TEST(ReplyBudget, AShareLargerThanAConnectionMayHoldStillGetsItsTurn)
{
    Taker taker{ReplyBudget::make(100, 40), {}, {}};
    taker.take(&slow, 1000, "huge");
    ASSERT_EQ(taker.granted, std::vector<std::string>{"huge"});
    EXPECT_EQ(taker.budget->held(), 40u);
    // The hold outlives the taker's own copy until the last one goes.
    auto copy = taker.holds.front();
    taker.holds.clear();
    EXPECT_EQ(taker.budget->held(), 40u);
    copy.reset();
    EXPECT_EQ(taker.budget->held(), 0u);
}

} // namespace
} // namespace lw
