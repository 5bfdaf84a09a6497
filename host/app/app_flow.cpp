#include "host/app/app_flow.h"

#include "host/server/host_store.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace lw {

namespace {

void call(const std::function<void()>& step)
{
    if (step) {
        step();
    }
}

} // namespace

void logHostState(HostStore& store)
{
    store.addObserver([&store](HostStore::Field field) {
        if (field == HostStore::Field::port && store.port()) {
            std::fprintf(stderr, "Lanternwick: listening on port %u\n", unsigned{*store.port()});
        } else if (field == HostStore::Field::lastError && store.lastError()) {
            std::fprintf(stderr, "Lanternwick: %s\n", store.lastError()->c_str());
        } else if (field == HostStore::Field::advertisementError && store.advertisementError()) {
            std::fprintf(stderr, "Lanternwick: %s\n", store.advertisementError()->c_str());
        }
    });
    if (const auto& error = store.lastError()) {
        std::fprintf(stderr, "Lanternwick: %s\n", error->c_str());
    }
}

bool hasDisplay(const std::function<const char*(const char*)>& environment)
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = environment(name);
        if (value && *value) {
            return true;
        }
    }
    return false;
}

void runStartUp(const StartUpSteps& steps)
{
    call(steps.startServer);
    call(steps.startRelay);
    call(steps.observeWindows);
    call(steps.startUpdater);
    const bool onboarded = steps.onboarded && steps.onboarded();
    if (!onboarded && steps.later && steps.openWelcome) {
        steps.later(welcomeDelay, steps.openWelcome);
    }
}

void runReopen(const ReopenSteps& steps)
{
    if (steps.onboarded && steps.onboarded()) {
        call(steps.openSettings);
    } else {
        call(steps.openWelcome);
    }
    call(steps.openPanelWindow);
}

bool countsForPresence(const WindowDescriptor& window)
{
    return window.visible && !window.minimized && window.titled && !window.panel && !window.floating;
}

Presence wantedPresence(std::span<const WindowDescriptor> windows)
{
    return std::any_of(windows.begin(), windows.end(), countsForPresence) ? Presence::regular : Presence::accessory;
}

PresenceTracker::PresenceTracker(std::function<void(Presence)> setter) : m_setter(std::move(setter)) {}

void PresenceTracker::update(std::span<const WindowDescriptor> windows)
{
    const Presence wanted = wantedPresence(windows);
    if (wanted == m_current) {
        return;
    }
    m_current = wanted;
    if (m_setter) {
        m_setter(wanted);
    }
}

} // namespace lw
