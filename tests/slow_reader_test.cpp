// A phone that reads slowly but steadily is never cut off: a large reply reaches it whole however
// long it takes at its pace, with pauses, as long as it keeps pinging, both on the local network
// and through the relay; and answers that would pass the link's bound together wait their turn
// instead of closing the link. The liveness limits are scaled down (a ping every 0.5 s, silence
// 5 s, stall 15 s) and the phone's pace with them; the phone's bytes pass through a relay on
// 127.0.0.1 that hands on the host's bytes at the chosen pace, so the host's socket fills as
// behind a slow phone.

#include "host/server/host_server.h"
#include "host/server/host_store.h"
#include "host/server/relay_client.h"
#include "platform/dispatch.h"
#include "tests/support/fake_relay.h"
#include "tests/support/host_fixture.h"
#include "tests/support/host_phone.h"
#include "tests/support/process.h"
#include "tests/support/slow_relay.h"
#include "tests/support/temp_folder.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <random>
#include <thread>

namespace lw {
namespace {

using namespace std::chrono_literals;
using test::HostFixture;
using test::HostPhone;
using test::PhoneConnection;
using test::SlowRelay;

// Silence is still far shorter than the phone's pause, yet longer than the phone's own strand
// takes to open and decode a reply of megabytes in a sanitized build on a busy machine (it pings
// from that strand, so it says nothing meanwhile).
PeerTiming scaledHostTiming()
{
    PeerTiming timing;
    timing.pingInterval = 500ms;
    timing.silenceLimit = 5s;
    timing.stallLimit = 15s;
    return timing;
}

// The phone pings on its own schedule, and hears nothing while a large reply trickles in: its own
// silence limit is out of the way.
ConnectTiming slowPhoneTiming()
{
    ConnectTiming timing;
    timing.peer.pingInterval = 250ms;
    timing.peer.silenceLimit = 10min;
    timing.peer.stallLimit = 10min;
    return timing;
}

// A file of random bytes (nothing a compressor or a tidy text would make small).
Data randomFile(const std::filesystem::path& path, std::size_t size, unsigned seed)
{
    std::mt19937_64 random(seed);
    Data bytes(size);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t value = random();
        std::memcpy(bytes.data() + i, &value, 8);
    }
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

enum class Way
{
    lan,   // TCP, through a relay on 127.0.0.1 that paces the host's bytes
    relay, // the host's WebSocket to the relay service, paced before the relay takes it
};

struct SlowReaderCase
{
    const char* name;
    Way way;
};

class SlowReader : public ::testing::TestWithParam<SlowReaderCase>
{
protected:
    HostFixture::Config config()
    {
        HostFixture::Config c;
        c.realFiles = true;
        c.acceptTiming.peer = scaledHostTiming();
        if (GetParam().way == Way::relay) {
            c.relayUrl = "ws://127.0.0.1:" + std::to_string(towardsRelay.port());
        }
        return c;
    }

    // Pairs the phone by invite, through the paced way, at full speed.
    std::unique_ptr<PhoneConnection> pair(HostPhone& phone, SlowRelay& lan)
    {
        const Peer::Target target{host.hostKey(), host.startPairing()};
        Peer::ConnectResult result;
        if (GetParam().way == Way::lan) {
            result = phone.start(lan.port(), target, false, slowPhoneTiming()).get();
        } else {
            if (!nettest::waitUntil([&] { return host.context().relay->isUp(); }, 10s)) {
                ADD_FAILURE() << "the relay never came up";
                return nullptr;
            }
            const auto hostId = host.context().store->identity().id();
            auto link = Link::connect(ioContext().get_executor(), relay.phoneUrl(hostId, "slow"));
            result = phone.start(link, target, false, slowPhoneTiming()).get();
        }
        if (!result) {
            ADD_FAILURE() << "pairing failed: " << result.errorText;
            return nullptr;
        }
        return std::make_unique<PhoneConnection>(result.peer);
    }

    // The relay's bytes, or the host's own for the LAN: whatever is paced.
    SlowRelay& paced(SlowRelay& lan) { return GetParam().way == Way::lan ? lan : towardsRelay; }

    test::FakeRelay relay;
    SlowRelay towardsRelay{relay.port(), SlowRelay::Paced::fromConnector};
    HostFixture host{config()};
    test::TempFolder files;
};

// An 8 MB reply at 2 MiB/s, with a pause of two and a half silence limits in the middle (the
// phone still pinging): the host keeps reading the pings, so the reply arrives whole. The pause
// stays within the stall limit: a phone that reads nothing at all for that long is gone.
TEST_P(SlowReader, AReaderAtASteadySlowPaceThatPausesGetsTheWholeReply)
{
    SlowRelay lan(host.port());
    HostPhone phone("Slow phone");
    auto connection = pair(phone, lan);
    ASSERT_TRUE(connection);
    SlowRelay& pace = paced(lan);

    const auto path = files.path() / "large.bin";
    const Data content = randomFile(path, 6 * 1024 * 1024, 55);
    constexpr std::size_t rate = 2 * 1024 * 1024;
    const std::size_t passedBefore = pace.passedToPhone();
    pace.setPace(rate);

    auto reply = std::async(std::launch::async, [&] {
        return connection->call(CallCase::FileRead{path.string(), static_cast<std::int64_t>(content.size())},
                                120s);
    });
    // A third of the reply, then the phone stops reading for a while, then goes on.
    ASSERT_TRUE(nettest::waitUntil([&] { return pace.passedToPhone() - passedBefore > 3 * 1024 * 1024; }, 60s));
    pace.setPace(0);
    // The pause is the phone's own doing, not a wait for the host: 2.5 silence limits, within the
    // stall limit.
    std::this_thread::sleep_for(12500ms);
    EXPECT_FALSE(connection->seen().closed) << "cut off while it paused";
    pace.setPace(rate);

    Reply answer;
    ASSERT_NO_THROW(answer = reply.get());
    const auto* data = std::get_if<ReplyCase::Data>(&answer);
    ASSERT_NE(data, nullptr) << "not the file's bytes";
    EXPECT_TRUE(data->_0 == content) << "the bytes differ";
    EXPECT_FALSE(connection->seen().closed);
    pace.setPace(std::nullopt);
    EXPECT_EQ(connection->call(CallCase::Hello{"Slow phone"}).index(), Reply{ReplyCase::Hello{}}.index());
}

INSTANTIATE_TEST_SUITE_P(Ways, SlowReader,
                         ::testing::Values(SlowReaderCase{"lan", Way::lan}, SlowReaderCase{"relay", Way::relay}),
                         [](const auto& p) { return std::string(p.param.name); });

// Three reads of a 30 MiB file sent at once, read at 16 MiB/s: together their answers pass what
// the link may queue, so the later ones wait for room, and the phone gets all three.
TEST(SlowReaderLarge, ThreeLargeFileReadsAtOnceAllGetTheirAnswers)
{
    HostFixture::Config config;
    config.realFiles = true;
    // The host's own liveness limits: the phone opens and decodes each 40 MB answer on the strand
    // it pings from, which in a sanitized build takes longer than the scaled silence limit.
    HostFixture host(config);
    SlowRelay lan(host.port());
    HostPhone phone("Phone reading three files");
    auto result = phone.start(lan.port(), {host.hostKey(), host.startPairing()}, false, slowPhoneTiming()).get();
    ASSERT_TRUE(result) << result.errorText;
    PhoneConnection connection(result.peer);

    test::TempFolder files;
    std::vector<std::filesystem::path> paths;
    std::vector<Data> contents;
    for (unsigned i = 0; i < 3; ++i) {
        paths.push_back(files.path() / ("file" + std::to_string(i)));
        contents.push_back(randomFile(paths.back(), 30 * 1024 * 1024, i));
    }
    lan.setPace(16 * 1024 * 1024);

    std::vector<std::shared_ptr<std::promise<std::pair<std::error_code, Reply>>>> answers;
    for (unsigned i = 0; i < 3; ++i) {
        auto answer = std::make_shared<std::promise<std::pair<std::error_code, Reply>>>();
        answers.push_back(answer);
        result.peer->call(CallCase::FileRead{paths[i].string(), static_cast<std::int64_t>(contents[i].size())},
                          120s, [answer](std::error_code error, Reply reply) {
                              answer->set_value({error, std::move(reply)});
                          });
    }
    for (unsigned i = 0; i < 3; ++i) {
        SCOPED_TRACE("file " + std::to_string(i));
        auto future = answers[i]->get_future();
        ASSERT_EQ(future.wait_for(150s), std::future_status::ready);
        auto [error, reply] = future.get();
        ASSERT_FALSE(error) << error.message();
        const auto* data = std::get_if<ReplyCase::Data>(&reply);
        ASSERT_NE(data, nullptr) << "not the file's bytes";
        EXPECT_TRUE(data->_0 == contents[i]) << "the bytes differ";
    }
    EXPECT_FALSE(connection.seen().closed);
}

} // namespace
} // namespace lw
