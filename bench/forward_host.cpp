// A whole host with its real port forwards on 127.0.0.1, for bench/forward_vs_ssh.sh: the
// tests' whole-host fixture (the real host server; real terminals and forwards) with one
// device already paired, whose state the command-line phone (lw-phone) reads.
//
//   lw_forward_host --state <phone state file> --ready-file <file>
//
// Writes the phone's state, then the ready file, and serves until SIGTERM or SIGINT.

#include "host/server/host_store.h"
#include "kit/link/identity.h"
#include "platform/heap.h"
#include "tests/support/host_fixture.h"
#include "tests/support/phone_state.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

int main(int argc, char** argv)
{
    using namespace lw;
    keepFreedHeapForReuse();
    std::map<std::string, std::string> options;
    for (int i = 1; i + 1 < argc; i += 2) {
        options[std::string(argv[i]).substr(2)] = argv[i + 1];
    }
    if (!options.contains("state") || !options.contains("ready-file")) {
        std::cerr << "usage: lw_forward_host --state <file> --ready-file <file>\n";
        return 2;
    }
    // Blocked before any thread starts, so only the wait below takes them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    test::HostFixture::Config config;
    config.realTerminals = true;
    config.tickInterval = std::chrono::seconds{2}; // the host's own period
    test::HostFixture host(config);
    const Identity device = Identity::generate();
    test::HostFixture::onMain([&] { host.context().store->addDevice(device.publicKey(), "Bench phone", "lw-phone"); });
    host.context().store->waitForDeviceWrites();
    test::PhoneState state;
    const auto raw = device.rawRepresentation();
    state.device.assign(raw.bytes().begin(), raw.bytes().end());
    state.name = "Bench phone";
    state.hostKey = host.hostKey();
    state.hostId = fingerprint(host.hostKey());
    state.host = "127.0.0.1";
    state.port = host.port();
    test::savePhoneState(options["state"], state);
    std::ofstream(options["ready-file"]) << "ready\n";

    int caught = 0;
    sigwait(&stop, &caught);
    return 0;
}
