#pragma once
// The pieces every updater test needs: a fake update service behind the test certificate
// authority, a signing key, a private folder holding the running app's bundle and the cache,
// and an Updater driven on the main queue with waits on its own `finished` calls.

#include "host/app/updater/updater.h"
#include "tests/support/fake_update_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_ca.h"
#include "tests/support/update_kit.h"

#include <memory>
#include <optional>
#include <string>

namespace lw::test {

class UpdateFixture
{
public:
    UpdateFixture();
    ~UpdateFixture();

    struct State
    {
        std::optional<Release> available;
        bool busy = false;
        std::optional<std::string> lastError;
    };

    // The updater's setup for this fixture: the fake service, the test CA, the key, build 10,
    // the bundle home / "Lanternwick.app" and the cache home / "cache".
    Updater::Setup setup() const;
    void make(Updater::Setup setup);
    // Runs a check or an install on the main queue and waits for its end (true when it ended).
    bool check(bool automatic);
    bool install();
    State state();

    // The feed route, answering `release` as JSON.
    void serveFeed(const Release& release);
    static std::string feedJson(const Release& release);
    // A release of `build` whose archive is at "/dl/update.zip" on the fake service.
    Release release(long build, const std::string& sha256) const;

    TempFolder home;    // the bundle and the cache only: nothing else may appear here
    TempFolder scratch; // what the test makes
    nettest::TestCa ca;
    nettest::TestCertificate certificate;
    FakeUpdateServer server;
    SigningKey key;
    std::shared_ptr<Updater> updater;
};

} // namespace lw::test
