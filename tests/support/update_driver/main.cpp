// Runs the updater as the app would and ends as the app does: a manual check against the
// given service, then an install of what it offers. On success the updater itself ends the
// process (`_exit(0)` after the audit line); any failure prints the updater's sentence and
// exits 1, and nothing on offer exits 2.
//
//   update-driver <base url> <CA file> <public key, base64url> <build> <cache folder> <app folder>
#include "host/app/updater/updater.h"
#include "platform/dispatch.h"

#include <cstdio>
#include <future>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 7) {
        std::fprintf(stderr, "usage: update-driver <base> <ca> <key> <build> <cache> <app folder>\n");
        return 64;
    }
    lw::Updater::Setup setup;
    setup.baseUrl = argv[1];
    setup.extraTrustedCaFile = argv[2];
    setup.publicKey = lw::decodeUpdateKey(argv[3]);
    setup.build = lw::parseBuildNumber(argv[4]);
    setup.cacheFolder = argv[5];
    setup.audit = std::make_shared<lw::AuditLog>(argv[6]);
    std::promise<int> outcome;
    auto ended = outcome.get_future();
    std::shared_ptr<lw::Updater> updater;
    lw::Queue::main().async([&] {
        updater = lw::Updater::make(std::move(setup));
        updater->check(false, [&] {
            if (!updater->available()) {
                std::fprintf(stderr, "nothing on offer: %s\n", updater->lastError().value_or("").c_str());
                outcome.set_value(2);
                return;
            }
            updater->install([&] {
                std::fprintf(stderr, "%s\n", updater->lastError().value_or("").c_str());
                outcome.set_value(1);
            });
        });
    });
    const int code = ended.get();
    std::fflush(stderr);
    _exit(code);
}
