#pragma once
// An event: news the host sends without being asked, 7 kinds. Built like calls:
// one case struct per kind in EventCase, described once.
//
//   send(EventCase::ChannelClosed{channel, exitCode});
//
// Plain values: any thread may make, copy, compare and code them. The JSON form is
// written and read with the message (kit/wire/message.h).

#include "kit/model/machine.h"
#include "kit/model/run.h"
#include "kit/model/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lw {

struct EventCase
{
    // A machine-health sample, for the `machine` topic.
    struct Machine
    {
        static constexpr std::string_view wire = "machine";
        MachineSnapshot _0;
    };
    // Every run the host follows, as one whole list, for the `runs` topic.
    struct Runs
    {
        static constexpr std::string_view wire = "runs";
        std::vector<lw::Run> _0;
    };
    struct Run
    {
        static constexpr std::string_view wire = "run";
        lw::Run _0;
    };
    // Steps of the run whose id is `runId`.
    struct Steps
    {
        static constexpr std::string_view wire = "steps";
        std::string runId;
        std::vector<Step> _1;
    };
    // A run has started waiting for the user; its `pending` says for what.
    struct NeedsYou
    {
        static constexpr std::string_view wire = "needsYou";
        lw::Run _0;
    };
    // The stream channel `_0` has ended. `exitCode` is the terminal process's exit
    // status when there is one; absent for a port forward or a signalled end.
    struct ChannelClosed
    {
        static constexpr std::string_view wire = "channelClosed";
        std::uint32_t _0 = 0;
        std::optional<std::int32_t> exitCode;
    };
    // A short text for the user.
    struct Notice
    {
        static constexpr std::string_view wire = "notice";
        std::string _0;
    };
};

LW_RECORD(EventCase::Machine, (_0))
LW_RECORD(EventCase::Runs, (_0))
LW_RECORD(EventCase::Run, (_0))
LW_RECORD(EventCase::Steps, (runId, _1))
LW_RECORD(EventCase::NeedsYou, (_0))
LW_RECORD(EventCase::ChannelClosed, (_0, exitCode))
LW_RECORD(EventCase::Notice, (_0))

// In wire order.
using Event = std::variant<EventCase::Machine, EventCase::Runs, EventCase::Run, EventCase::Steps,
                           EventCase::NeedsYou, EventCase::ChannelClosed, EventCase::Notice>;

// Equal when the same kind and equal values. Compiled once, in event.cpp.
bool operator==(const Event& a, const Event& b);

} // namespace lw
