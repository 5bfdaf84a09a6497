#pragma once

// A change of the paired devices made from a test that runs on the app's main queue: the change
// is answered only once its write is done, so the test lets the event loop run until then.

#include "host/server/host_store.h"

#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>

namespace lw::test {

// `start(done)` makes the change, passing `done` on to the store; returns its answer.
template <class Start>
std::optional<std::string> awaitDeviceChange(Start&& start)
{
    struct Answer
    {
        bool given = false;
        std::optional<std::string> failure;
    };
    const auto answer = std::make_shared<Answer>();
    start([answer](const std::optional<std::string>& failure) {
        answer->failure = failure;
        answer->given = true;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return answer->given; }, 10000)) << "the change was never answered";
    return answer->failure;
}

} // namespace lw::test
