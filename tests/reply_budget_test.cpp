// The reply budget on its own: who goes at once, who waits, and in which order waiters go as
// shares are given back, shrunk or withdrawn. One table of holders and waiters.

#include "host/server/reply_budget.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

namespace lw {
namespace {

// Takes shares and records the order in which they are granted, keeping every hold.
struct BudgetTaker
{
    std::shared_ptr<ReplyBudget> budget;
    std::vector<std::string> granted;
    std::map<std::string, ReplyBudget::Hold> holds;
    std::map<std::string, ReplyBudget::Ticket> tickets;

    void take(const std::string& device, std::size_t bytes, const std::string& name)
    {
        tickets[name] = budget->take(device, bytes, [this, name](ReplyBudget::Hold hold) {
            granted.push_back(name);
            holds[name] = std::move(hold);
        });
    }
    // What was granted since the last look.
    std::vector<std::string> fresh()
    {
        auto out = std::move(granted);
        granted.clear();
        return out;
    }
};

// One step on the budget: take (device, bytes), or release / shrink / withdraw the call `name`.
struct BudgetStep
{
    enum class Kind
    {
        take,
        release,
        shrink,
        withdraw,
    };
    Kind kind;
    std::string name;
    std::string device = {};
    std::size_t bytes = 0;
    // The calls granted by this step, in order.
    std::vector<std::string> granted = {};
};

BudgetStep budgetTakes(std::string name, std::string device, std::size_t bytes, std::vector<std::string> granted)
{
    return {BudgetStep::Kind::take, std::move(name), std::move(device), bytes, std::move(granted)};
}
BudgetStep budgetReleases(std::string name, std::vector<std::string> granted)
{
    return {BudgetStep::Kind::release, std::move(name), {}, 0, std::move(granted)};
}
BudgetStep budgetShrinks(std::string name, std::size_t bytes, std::vector<std::string> granted)
{
    return {BudgetStep::Kind::shrink, std::move(name), {}, bytes, std::move(granted)};
}
BudgetStep budgetWithdraws(std::string name)
{
    return {BudgetStep::Kind::withdraw, std::move(name)};
}

struct BudgetFairnessCase
{
    std::string rule;
    std::size_t total;
    std::size_t perDevice;
    std::vector<BudgetStep> steps;
    std::size_t heldAtEnd;
};

class ReplyBudgetFairness : public testing::TestWithParam<BudgetFairnessCase>
{
};

TEST_P(ReplyBudgetFairness, HoldersAndWaiters)
{
    const BudgetFairnessCase& c = GetParam();
    BudgetTaker taker{ReplyBudget::make(c.total, c.perDevice), {}, {}, {}};
    for (const BudgetStep& step : c.steps) {
        switch (step.kind) {
        case BudgetStep::Kind::take:
            taker.take(step.device, step.bytes, step.name);
            break;
        case BudgetStep::Kind::release:
        {
            ASSERT_TRUE(taker.holds.contains(step.name)) << step.name << " holds nothing";
            // Out of the map first: giving it back grants others, whose holds go into the map.
            auto given = std::move(taker.holds.at(step.name));
            taker.holds.erase(step.name);
            given.reset();
            break;
        }
        case BudgetStep::Kind::shrink:
            ASSERT_TRUE(taker.holds.contains(step.name)) << step.name << " holds nothing";
            taker.holds[step.name]->resize(step.bytes);
            break;
        case BudgetStep::Kind::withdraw:
            EXPECT_TRUE(taker.budget->withdraw(taker.tickets.at(step.name))) << step.name << " was not waiting";
            break;
        }
        EXPECT_EQ(taker.fresh(), step.granted) << "after the step on " << step.name;
    }
    EXPECT_EQ(taker.budget->held(), c.heldAtEnd);
    // Everything given back, round after round: every waiter goes in the end, and nothing stays
    // held.
    for (int round = 0; round < 10 && !taker.holds.empty(); ++round) {
        auto given = std::move(taker.holds);
        taker.holds = {};
        given.clear();
    }
    EXPECT_EQ(taker.budget->held(), 0u);
    EXPECT_EQ(taker.budget->waiting(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ReplyBudgetFairness,
    testing::Values(
        BudgetFairnessCase{"a small call passes a large one that does not fit",
                     100,
                     60,
                     {budgetTakes("ana 1", "ana", 50, {"ana 1"}), budgetTakes("ben 1", "ben", 40, {"ben 1"}),
                      budgetTakes("cat 1", "cat", 30, {}), budgetTakes("dan 1", "dan", 5, {"dan 1"}),
                      budgetReleases("ben 1", {"cat 1"})},
                     85},
        BudgetFairnessCase{"a device at its share waits alone; every other device passes",
                     100,
                     50,
                     {budgetTakes("ana 1", "ana", 50, {"ana 1"}), budgetTakes("ana 2", "ana", 10, {}),
                      budgetTakes("ben 1", "ben", 10, {"ben 1"}), budgetTakes("ana 3", "ana", 1, {}),
                      budgetReleases("ana 1", {"ana 2", "ana 3"})},
                     21},
        BudgetFairnessCase{"the share is the device's, whatever it asks for",
                     100,
                     40,
                     {budgetTakes("ana 1", "ana", 1000, {"ana 1"}), budgetTakes("ben 1", "ben", 1000, {"ben 1"}),
                      budgetTakes("cat 1", "cat", 30, {})},
                     80},
        BudgetFairnessCase{"room given back goes to every waiter that fits, in order",
                     100,
                     100,
                     {budgetTakes("ana 1", "ana", 100, {"ana 1"}), budgetTakes("ben 1", "ben", 30, {}),
                      budgetTakes("cat 1", "cat", 80, {}), budgetTakes("dan 1", "dan", 20, {}),
                      budgetReleases("ana 1", {"ben 1", "dan 1"}), budgetReleases("ben 1", {"cat 1"})},
                     100},
        BudgetFairnessCase{"a reply shrunk to its frame lets the next call go",
                     100,
                     100,
                     {budgetTakes("ana 1", "ana", 80, {"ana 1"}), budgetTakes("ben 1", "ben", 50, {}),
                      budgetShrinks("ana 1", 30, {"ben 1"})},
                     80},
        BudgetFairnessCase{"a withdrawn waiter never goes",
                     10,
                     10,
                     {budgetTakes("ana 1", "ana", 10, {"ana 1"}), budgetTakes("ben 1", "ben", 5, {}), budgetWithdraws("ben 1"),
                      budgetReleases("ana 1", {})},
                     0}),
    [](const testing::TestParamInfo<BudgetFairnessCase>& param) {
        std::string name;
        for (const char c : param.param.rule) {
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

TEST(ReplyBudget, WithdrawingAGrantedCallChangesNothing)
{
    BudgetTaker taker{ReplyBudget::make(100, 100), {}, {}, {}};
    taker.take("ana", 10, "ana 1");
    EXPECT_FALSE(taker.budget->withdraw(taker.tickets.at("ana 1")));
    EXPECT_EQ(taker.budget->held(), 10u);
}

TEST(ReplyBudget, ReleasedRunsOnceTheBudgetEmptiesAfterALargeBurstOnly)
{
    int released = 0;
    BudgetTaker taker{ReplyBudget::make(100, 100, [&] { ++released; }, 50), {}, {}, {}};
    taker.take("ana", 10, "small");
    taker.holds.clear();
    EXPECT_EQ(released, 0); // never held 50
    taker.take("ana", 40, "a");
    taker.take("ben", 20, "b");
    taker.holds.erase("a");
    EXPECT_EQ(released, 0); // not empty yet
    taker.holds.erase("b");
    EXPECT_EQ(released, 1);
}

TEST(ReplyBudget, AHoldOutlivesItsTakerUntilTheLastCopyGoes)
{
    BudgetTaker taker{ReplyBudget::make(100, 40), {}, {}, {}};
    taker.take("ana", 1000, "huge");
    auto copy = taker.holds.at("huge");
    taker.holds.clear();
    EXPECT_EQ(taker.budget->held(), 40u);
    EXPECT_EQ(taker.budget->heldBy("ana"), 40u);
    copy.reset();
    EXPECT_EQ(taker.budget->held(), 0u);
    EXPECT_EQ(taker.budget->heldBy("ana"), 0u);
}

} // namespace
} // namespace lw
