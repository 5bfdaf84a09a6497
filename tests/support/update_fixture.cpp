#include "tests/support/update_fixture.h"

#include "platform/dispatch.h"

#include <future>
#include <gtest/gtest.h>

namespace lw::test {

namespace {

bool waitFor(std::future<void>& done)
{
    return done.wait_for(std::chrono::seconds{60}) == std::future_status::ready;
}

} // namespace

UpdateFixture::UpdateFixture()
    : certificate(ca.issue("updates", {"IP:127.0.0.1"})), server(certificate.certificate, certificate.key),
      key(scratch / "signing.pem")
{
    home.write("Lanternwick.app/Lanternwick", "old app");
}

UpdateFixture::~UpdateFixture()
{
    Queue::main().sync([this] { updater.reset(); });
}

Updater::Setup UpdateFixture::setup() const
{
    Updater::Setup setup;
    setup.baseUrl = server.base();
    setup.publicKey = key.publicKey();
    setup.extraTrustedCaFile = ca.certificate().string();
    setup.build = 10;
    setup.bundle = home / "Lanternwick.app";
    setup.cacheFolder = home / "cache";
    setup.nobodyConnected = [] { return true; };
    // An install that got this far would end the test process.
    setup.exitProcess = [] { ADD_FAILURE() << "the updater tried to end the process"; };
    return setup;
}

void UpdateFixture::make(Updater::Setup setup)
{
    Queue::main().sync([&] {
        updater = Updater::make(std::move(setup));
    });
}

bool UpdateFixture::check(bool automatic)
{
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    Queue::main().async([this, automatic, done] { updater->check(automatic, [done] { done->set_value(); }); });
    return waitFor(future);
}

bool UpdateFixture::install()
{
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    Queue::main().async([this, done] { updater->install([done] { done->set_value(); }); });
    return waitFor(future);
}

UpdateFixture::State UpdateFixture::state()
{
    return Queue::main().sync([this] {
        return State{updater->available(), updater->busy(), updater->lastError()};
    });
}

std::string UpdateFixture::feedJson(const Release& release)
{
    return "{\"build\":" + std::to_string(release.build) + ",\"version\":\"" + release.version + "\",\"url\":\"" +
           release.url + "\",\"sha256\":\"" + release.sha256 + "\",\"notes\":null,\"extra\":[1]}";
}

void UpdateFixture::serveFeed(const Release& release)
{
    server.setRoute("/mac/latest.json", {200, feedJson(release), std::nullopt, {}});
}

Release UpdateFixture::release(long build, const std::string& sha256) const
{
    return Release{build, "1." + std::to_string(build), server.base() + "/dl/update.zip", sha256, std::nullopt};
}

} // namespace lw::test
