#pragma once
// A reply: the host's answer to one call, 23 kinds. `ok` carries nothing; every
// other kind carries one unlabelled value (`_0` in JSON). Built like calls: one
// case struct per kind in ReplyCase, described once.
//
//   reply(ReplyCase::Channel{channel});
//   reply(ReplyCase::Error{std::string(replySentence::busy)});
//   bool done = reply == Reply{ReplyCase::Ok{}};
//
// Plain values: any thread may make, copy, compare and code them. The JSON form is
// written and read with the message (kit/wire/message.h).

#include "kit/model/device.h"
#include "kit/model/machine.h"
#include "kit/model/rows.h"
#include "kit/model/run.h"
#include "kit/model/value.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lw {

// The pending software updates; each entry's text is the machine layer's business.
struct UpdatesInfo
{
    std::vector<std::string> macOS; // system updates
    std::vector<std::string> brew;  // outdated Homebrew packages
};
LW_RECORD(UpdatesInfo, (macOS, brew))
LW_TYPE_NAME(UpdatesInfo, "UpdatesInfo")

struct ReplyCase
{
    // The action was carried out.
    struct Ok
    {
        static constexpr std::string_view wire = "ok";
    };
    // One plain sentence for the user saying why the call failed; never a code.
    struct Error
    {
        static constexpr std::string_view wire = "error";
        std::string _0;
    };
    struct Hello
    {
        static constexpr std::string_view wire = "hello";
        HostInfo _0;
    };
    struct Machine
    {
        static constexpr std::string_view wire = "machine";
        MachineSnapshot _0;
    };
    struct Processes
    {
        static constexpr std::string_view wire = "processes";
        std::vector<ProcessRow> _0;
    };
    struct Services
    {
        static constexpr std::string_view wire = "services";
        std::vector<ServiceRow> _0;
    };
    struct Containers
    {
        static constexpr std::string_view wire = "containers";
        std::vector<ContainerRow> _0;
    };
    // Text output: a container's log lines.
    struct Text
    {
        static constexpr std::string_view wire = "text";
        std::string _0;
    };
    struct Ports
    {
        static constexpr std::string_view wire = "ports";
        std::vector<PortRow> _0;
    };
    struct Files
    {
        static constexpr std::string_view wire = "files";
        std::vector<FileEntry> _0;
    };
    // The bytes of a file.
    struct Data
    {
        static constexpr std::string_view wire = "data";
        lw::Data _0;
    };
    struct Updates
    {
        static constexpr std::string_view wire = "updates";
        UpdatesInfo _0;
    };
    // A picture of the screen, JPEG bytes.
    struct Image
    {
        static constexpr std::string_view wire = "image";
        lw::Data _0;
    };
    struct Tmux
    {
        static constexpr std::string_view wire = "tmux";
        std::vector<TmuxSession> _0;
    };
    // The number of the new stream channel.
    struct Channel
    {
        static constexpr std::string_view wire = "channel";
        std::uint32_t _0 = 0;
    };
    struct Runs
    {
        static constexpr std::string_view wire = "runs";
        std::vector<lw::Run> _0;
    };
    struct Steps
    {
        static constexpr std::string_view wire = "steps";
        std::vector<Step> _0;
    };
    struct Repos
    {
        static constexpr std::string_view wire = "repos";
        std::vector<Repo> _0;
    };
    // The run just started.
    struct Run
    {
        static constexpr std::string_view wire = "run";
        lw::Run _0;
    };
    struct Diff
    {
        static constexpr std::string_view wire = "diff";
        std::vector<FileDiff> _0;
    };
    // The address of the pull request just opened.
    struct Url
    {
        static constexpr std::string_view wire = "url";
        std::string _0;
    };
    struct Devices
    {
        static constexpr std::string_view wire = "devices";
        std::vector<PairedDevice> _0;
    };
    // Which agent hooks are installed and which agent programs are present:
    // "claude", "claudeInstalled", "codex", "codexInstalled".
    struct Hooks
    {
        static constexpr std::string_view wire = "hooks";
        std::map<std::string, bool> _0;
    };
};

LW_RECORD(ReplyCase::Ok, ())
LW_RECORD(ReplyCase::Error, (_0))
LW_RECORD(ReplyCase::Hello, (_0))
LW_RECORD(ReplyCase::Machine, (_0))
LW_RECORD(ReplyCase::Processes, (_0))
LW_RECORD(ReplyCase::Services, (_0))
LW_RECORD(ReplyCase::Containers, (_0))
LW_RECORD(ReplyCase::Text, (_0))
LW_RECORD(ReplyCase::Ports, (_0))
LW_RECORD(ReplyCase::Files, (_0))
LW_RECORD(ReplyCase::Data, (_0))
LW_RECORD(ReplyCase::Updates, (_0))
LW_RECORD(ReplyCase::Image, (_0))
LW_RECORD(ReplyCase::Tmux, (_0))
LW_RECORD(ReplyCase::Channel, (_0))
LW_RECORD(ReplyCase::Runs, (_0))
LW_RECORD(ReplyCase::Steps, (_0))
LW_RECORD(ReplyCase::Repos, (_0))
LW_RECORD(ReplyCase::Run, (_0))
LW_RECORD(ReplyCase::Diff, (_0))
LW_RECORD(ReplyCase::Url, (_0))
LW_RECORD(ReplyCase::Devices, (_0))
LW_RECORD(ReplyCase::Hooks, (_0))

// In wire order.
using Reply =
    std::variant<ReplyCase::Ok, ReplyCase::Error, ReplyCase::Hello, ReplyCase::Machine, ReplyCase::Processes,
                 ReplyCase::Services, ReplyCase::Containers, ReplyCase::Text, ReplyCase::Ports,
                 ReplyCase::Files, ReplyCase::Data, ReplyCase::Updates, ReplyCase::Image, ReplyCase::Tmux,
                 ReplyCase::Channel, ReplyCase::Runs, ReplyCase::Steps, ReplyCase::Repos, ReplyCase::Run,
                 ReplyCase::Diff, ReplyCase::Url, ReplyCase::Devices, ReplyCase::Hooks>;

// Equal when the same kind and equal values: text by canonical equivalence, arrays
// in order, the hooks map whatever its order. `reply == Reply{ReplyCase::Ok{}}`
// is true exactly for `ok`. Compiled once, in reply.cpp.
bool operator==(const Reply& a, const Reply& b);

// The sentence of an `error` reply; absent for every other kind.
std::optional<std::string> errorText(const Reply& reply);

// The error sentences the kit and the host server make themselves.
namespace replySentence {
// The peer already holds as many unanswered early calls as it keeps.
inline constexpr std::string_view busy = "Busy";
// The user declined the device's pairing at the computer.
inline constexpr std::string_view notAllowed = "The Mac didn't allow this device.";
// The connection or the server went away before the call could be carried out.
inline constexpr std::string_view disconnected = "Disconnected";
// A read-only device asked for a change.
inline constexpr std::string_view readOnly =
    "This device is read-only. Change it on the Mac in Lanternwick \u2192 Devices.";
} // namespace replySentence

} // namespace lw
