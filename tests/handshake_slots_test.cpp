// Which connection in its handshake is closed to make room for a newcomer: the silent ones
// first, oldest first, within the newcomer's own source when that source is at its bound; one
// that has spoken only once past the grace, or past the hard bound. The newcomer is never the one.

#include "host/server/handshake_slots.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace lw {
namespace {

// One step of a case: a connection entering from `source` ("+a"), having spoken at once ("+a!"),
// hearing from entry n ("!n"), or the handshake of entry n ending ("-n").
struct SlotCase
{
    const char* name;
    HandshakeSlots::Limits limits;
    std::vector<std::string> steps;
    // Which entries (in order of entering) were closed to make room.
    std::vector<std::size_t> evicted;
    std::size_t sizeAfter;
};

constexpr auto noGrace = std::chrono::seconds{0};
constexpr auto longGrace = std::chrono::hours{1};

const SlotCase slotCases[] = {
    {"under the bounds nothing is closed", {3, 3, 3, noGrace}, {"+a", "+a", "+a"}, {}, 3},
    {"the oldest silent one makes room", {3, 3, 3, noGrace}, {"+a", "+a", "+a", "+a"}, {0}, 3},
    {"one that has spoken is passed over", {3, 3, 3, longGrace}, {"+a", "+a", "+a", "!0", "+a"}, {1}, 3},
    {"one that spoke when accepted is passed over", {3, 3, 3, longGrace}, {"+a!", "+a", "+a", "+a"}, {1}, 3},
    {"a source at its bound makes room among its own",
     {10, 2, 10, noGrace},
     {"+b", "+a", "+a", "+a"},
     {1},
     3},
    {"past the grace a spoken one goes, oldest first",
     {2, 2, 2, noGrace},
     {"+a!", "+a!", "+a!"},
     {0},
     2},
    {"spoken and young: taken over the bound up to the hard bound",
     {2, 2, 4, longGrace},
     {"+a!", "+a!", "+a!", "+a!"},
     {},
     4},
    {"at the hard bound the oldest goes whatever it said",
     {2, 2, 4, longGrace},
     {"+a!", "+a!", "+a!", "+a!", "+b"},
     {0},
     4},
    {"a silent one of another source goes before a young spoken one",
     {2, 2, 3, longGrace},
     {"+a!", "+b", "+a!", "+a!"},
     {1},
     3},
    {"an ended handshake frees its place", {2, 2, 2, noGrace}, {"+a", "+a", "-0", "+a"}, {}, 2},
};

TEST(HandshakeSlots, RoomIsMadeByClosingTheOldestSilentConnection)
{
    for (const auto& c : slotCases) {
        SCOPED_TRACE(c.name);
        const auto slots = HandshakeSlots::make(c.limits);
        std::vector<std::shared_ptr<HandshakeSlots::Ticket>> tickets;
        for (const auto& step : c.steps) {
            const auto index = [&] { return static_cast<std::size_t>(std::stoul(step.substr(1))); };
            switch (step[0]) {
            case '+':
                tickets.push_back(slots->enter(nullptr, step.substr(1, 1), step.size() > 2));
                break;
            case '!':
                tickets.at(index())->heard();
                break;
            case '-':
                tickets.at(index())->release();
                break;
            default:
                FAIL() << "unknown step " << step;
            }
        }
        std::vector<std::size_t> evicted;
        for (std::size_t i = 0; i < tickets.size(); ++i) {
            if (tickets[i]->evicted()) {
                evicted.push_back(i);
            }
        }
        EXPECT_EQ(evicted, c.evicted);
        EXPECT_EQ(slots->size(), c.sizeAfter);
    }
}

TEST(HandshakeSlots, WithNoDescriptorLeftTheOldestSilentOneGivesItsOwnUp)
{
    const auto slots = HandshakeSlots::make({8, 8, 8, std::chrono::hours{1}});
    EXPECT_FALSE(slots->evictOne());
    const auto spoken = slots->enter(nullptr, "a", true);
    const auto silent = slots->enter(nullptr, "a");
    EXPECT_EQ(slots->silent(), 1u);
    EXPECT_TRUE(slots->evictOne());
    EXPECT_TRUE(silent->evicted());
    EXPECT_FALSE(spoken->evicted());
    // Spoken and young, but the only one: it goes too.
    EXPECT_TRUE(slots->evictOne());
    EXPECT_TRUE(spoken->evicted());
    EXPECT_EQ(slots->size(), 0u);
}

TEST(HandshakeSlots, ATicketDroppedOrOutlivingItsSlotsFreesOrDoesNothing)
{
    auto slots = HandshakeSlots::make({2, 2, 2, std::chrono::seconds{0}});
    {
        const auto dropped = slots->enter(nullptr, "a");
        EXPECT_EQ(slots->size(), 1u);
    }
    EXPECT_EQ(slots->size(), 0u);
    auto kept = slots->enter(nullptr, "a");
    slots.reset();
    kept->heard();
    kept->release();
    EXPECT_FALSE(kept->evicted());
}

} // namespace
} // namespace lw
