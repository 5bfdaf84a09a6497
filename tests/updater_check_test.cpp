// The update check against a real HTTPS server on 127.0.0.1: what it offers, when it
// speaks, and that it keeps what it had when the service misbehaves.
#include "host/app/updater/update_failure.h"
#include "host/app/updater/update_feed.h"
#include "host/server/relay_transport.h"
#include "tests/support/update_fixture.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <gtest/gtest.h>

namespace lw {
namespace {

using test::FakeUpdateServer;
using test::UpdateFixture;

const std::string anySha(64, 'a');

std::string prefixed(const char* reason)
{
    return std::string(updateText::checkFailed) + reason;
}

// A port nothing listens on: bound, then closed.
std::uint16_t closedPort()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

struct CheckCase
{
    const char* name = "";
    std::function<void(UpdateFixture&)> serve{};
    bool automatic = false;
    bool offeredFirst = false;             // build 11 already on offer from an earlier check
    std::optional<long> expectedBuild{};   // what is on offer afterwards
    std::optional<std::string> expectedError{};
    bool refused = false; // the service's port is closed
    bool untrusted = false; // no authority the client trusts vouches for the service's certificate
};

TEST(UpdaterCheck, OffersNewerBuildsAndKeepsItsOfferWhenTheServiceMisbehaves)
{
    const std::string missingKey = "{\"build\":11,\"version\":\"1.1\",\"url\":\"https://x/u.zip\"}";
    const std::string buildAsText =
        "{\"build\":\"5\",\"version\":\"1.1\",\"url\":\"https://x/u.zip\",\"sha256\":\"" + anySha + "\"}";
    const CheckCase cases[] = {
        {"equal build offers nothing", [](UpdateFixture& f) { f.serveFeed(f.release(10, anySha)); }, false, true,
         std::nullopt, std::nullopt},
        {"greater build is offered", [](UpdateFixture& f) { f.serveFeed(f.release(11, anySha)); }, false, false, 11,
         std::nullopt},
        {"a missing key, manual",
         [&](UpdateFixture& f) { f.server.setRoute("/mac/latest.json", {200, missingKey, std::nullopt, {}}); },
         false, true, 11, prefixed("The data couldn't be read because it is missing.")},
        {"a missing key, automatic",
         [&](UpdateFixture& f) { f.server.setRoute("/mac/latest.json", {200, missingKey, std::nullopt, {}}); },
         true, true, 11, std::nullopt},
        {"\"5\" as the build, manual",
         [&](UpdateFixture& f) { f.server.setRoute("/mac/latest.json", {200, buildAsText, std::nullopt, {}}); },
         false, true, 11, prefixed("The data couldn't be read because it isn't in the correct format.")},
        {"2 MiB of body, manual",
         [](UpdateFixture& f) {
             f.server.setRoute("/mac/latest.json", {200, std::string(2 * 1024 * 1024, ' '), std::nullopt, {}});
         },
         false, true, 11, prefixed("the update service's answer couldn't be used (the server sent more data than expected).")},
        {"2 MiB of body, automatic",
         [](UpdateFixture& f) {
             f.server.setRoute("/mac/latest.json", {200, std::string(2 * 1024 * 1024, ' '), std::nullopt, {}});
         },
         true, true, 11, std::nullopt},
        {"404, manual: no message",
         [](UpdateFixture& f) { f.server.setRoute("/mac/latest.json", {404, "gone", std::nullopt, {}}); }, false,
         true, 11, std::nullopt},
        {"a 302 to the feed is followed",
         [](UpdateFixture& f) {
             f.server.setRoute("/mac/latest.json", {302, "", "/moved/feed.json", {}});
             f.server.setRoute("/moved/feed.json", {200, UpdateFixture::feedJson(f.release(12, anySha)), std::nullopt, {}});
         },
         false, false, 12, std::nullopt},
        {"a redirect loop, manual",
         [](UpdateFixture& f) { f.server.setRoute("/mac/latest.json", {302, "", "latest.json", {}}); }, false, true,
         11, prefixed("the update service's answer couldn't be used (too many redirects).")},
        {"a redirect to plain http, manual: refused before connecting",
         [](UpdateFixture& f) {
             const std::string plain = "http://127.0.0.1:" + std::to_string(closedPort()) + "/mac/latest.json";
             f.server.setRoute("/mac/latest.json", {302, "", plain, {}});
         },
         false, true, 11,
         prefixed("the update service's answer couldn't be used (the server redirected from https to plain http, "
                  "which isn't safe).")},
        {"connection refused, manual", {}, false, false, std::nullopt, prefixed("the update service refused the connection (Connection refused)."), true},
        {"connection refused, automatic", {}, true, false, std::nullopt, std::nullopt, true},
        {"a certificate nobody vouches for, manual: OpenSSL's reason without its library's name",
         [](UpdateFixture& f) { f.serveFeed(f.release(12, anySha)); }, false, false, std::nullopt,
         prefixed("the update service's identity couldn't be verified (certificate verify failed)."), false, true},
    };
    for (const CheckCase& row : cases) {
        SCOPED_TRACE(row.name);
        UpdateFixture fixture;
        auto setup = fixture.setup();
        if (row.refused) {
            setup.baseUrl = "https://127.0.0.1:" + std::to_string(closedPort());
        }
        if (row.untrusted) {
            setup.extraTrustedCaFile.clear();
        }
        fixture.make(std::move(setup));
        if (row.offeredFirst) {
            fixture.serveFeed(fixture.release(11, anySha));
            ASSERT_TRUE(fixture.check(false));
            ASSERT_TRUE(fixture.state().available);
        }
        if (row.serve) {
            row.serve(fixture);
        }
        ASSERT_TRUE(fixture.check(row.automatic));
        const auto state = fixture.state();
        if (row.expectedBuild) {
            ASSERT_TRUE(state.available);
            EXPECT_EQ(state.available->build, *row.expectedBuild);
        } else {
            EXPECT_FALSE(state.available);
        }
        EXPECT_EQ(state.lastError, row.expectedError);
        EXPECT_FALSE(state.busy);
        for (const auto& request : fixture.server.requests()) {
            EXPECT_EQ(request.cacheControl, "no-cache") << request.target;
        }
    }
}

TEST(UpdaterCheck, ANetworkFailureReadsAsOurSentenceWithTheSystemsReasonAfterIt)
{
    namespace error = boost::asio::error;
    // As the fetcher reports them: Asio's codes as standard ones.
    auto asio = [](auto code) { return std::error_code(boost::system::error_code(code)); };
    const struct
    {
        std::error_code error;
        std::string sentence;
        // The system's reason as shown; empty: its message as it is.
        std::string reason;
    } rows[] = {
        {asio(error::host_not_found), "this Mac couldn't look up the update service; is it online?",
         "Host not found, authoritative"},
        {asio(error::host_not_found_try_again), "this Mac couldn't look up the update service; is it online?",
         "Host not found, non-authoritative, try again later"},
        {std::make_error_code(std::errc::timed_out), "the update service didn't answer in time", ""},
        {std::make_error_code(std::errc::network_unreachable),
         "this Mac has no route to the update service; is it online?", ""},
        {asio(error::connection_reset), "the connection to the update service broke off", ""},
        {asio(error::eof), "the connection to the update service broke off", ""},
        {make_error_code(FetchError::tooLarge), "the update service's answer couldn't be used", ""},
        {std::make_error_code(std::errc::permission_denied), "the update service couldn't be reached", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error.message());
        const std::string reason = row.reason.empty() ? row.error.message() : row.reason;
        const std::string text = checkFailureText(row.error);
        EXPECT_EQ(text, prefixed("") + row.sentence + " (" + reason + ").");
        // One pair of brackets, the reason's own folded into it.
        EXPECT_EQ(std::count(text.begin(), text.end(), '('), 1) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), ')'), 1) << text;
    }
}

TEST(UpdaterCheck, TheSystemsReasonLosesItsOwnBracketsAndFullStop)
{
    const struct
    {
        std::string message;
        std::string shown;
    } rows[] = {
        {"Connection refused", "Connection refused"},
        {"Host not found (authoritative)", "Host not found, authoritative"},
        {"Host not found (non-authoritative), try again later", "Host not found, non-authoritative, try again later"},
        {"(nested (twice)) end.", "nested, twice end"},
        {"The answer was too large.", "The answer was too large"},
        {"", ""},
        {"()", ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(systemReason(row.message), row.shown) << row.message;
    }
}

TEST(UpdaterCheck, AFailedCheckIsClearedByTheNextOne)
{
    UpdateFixture fixture;
    fixture.make(fixture.setup());
    fixture.server.setRoute("/mac/latest.json", {200, "not json", std::nullopt, {}});
    ASSERT_TRUE(fixture.check(false));
    EXPECT_TRUE(fixture.state().lastError);
    ASSERT_TRUE(fixture.check(true));
    EXPECT_FALSE(fixture.state().lastError);
}

TEST(UpdaterCheck, AnAutomaticCheckNeverInstallsOutsideApplications)
{
    UpdateFixture fixture;
    fixture.make(fixture.setup());
    fixture.serveFeed(fixture.release(11, anySha));
    ASSERT_TRUE(fixture.check(true));
    const auto state = fixture.state();
    ASSERT_TRUE(state.available);
    EXPECT_FALSE(state.busy);
    EXPECT_EQ(fixture.server.count("/dl/update.zip"), 0);
    EXPECT_FALSE(std::filesystem::exists(fixture.home / "cache"));
}

TEST(UpdateFeed, ReadsStrictlyTypedReleases)
{
    struct Row
    {
        const char* json;
        bool reads;
    };
    const Row rows[] = {
        {R"({"build":3,"version":"v","url":"u","sha256":"s"})", true},
        {R"({"build":3,"version":"v","url":"u","sha256":"s","notes":null})", true},
        {R"({"build":3,"version":"v","url":"u","sha256":"s","notes":"n","other":{}})", true},
        {R"({"build":3.5,"version":"v","url":"u","sha256":"s"})", false},
        {R"({"build":18446744073709551615,"version":"v","url":"u","sha256":"s"})", false},
        {R"({"build":3,"version":1,"url":"u","sha256":"s"})", false},
        {R"({"build":3,"version":"v","url":"u","sha256":"s","notes":4})", false},
        {R"({"build":3,"version":"v","url":"u"})", false},
        {R"([{"build":3,"version":"v","url":"u","sha256":"s"}])", false},
        {"", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json);
        EXPECT_EQ(std::holds_alternative<Release>(decodeRelease(row.json)), row.reads);
    }
    EXPECT_EQ(std::get<Release>(decodeRelease(rows[2].json)).notes, "n");
}

TEST(UpdateFeed, BuildNumbersAreWholeDecimalNumbersOrZero)
{
    EXPECT_EQ(parseBuildNumber("42"), 42);
    EXPECT_EQ(parseBuildNumber("+7"), 7);
    EXPECT_EQ(parseBuildNumber(""), 0);
    EXPECT_EQ(parseBuildNumber("4.2"), 0);
    EXPECT_EQ(parseBuildNumber("42a"), 0);
    EXPECT_EQ(parseBuildNumber("99999999999999999999"), 0);
    EXPECT_EQ(sha256Hex(std::vector<std::uint8_t>{0x00, 0xab, 0x0f}), "00ab0f");
    EXPECT_EQ(signedUpdateText(42, "ab"), "Lanternwick update 42 ab");
}

} // namespace
} // namespace lw
