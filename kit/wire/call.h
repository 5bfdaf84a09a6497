#pragma once
// A call: one request from the phone to the host, 44 kinds. Each kind is one case
// struct in CallCase; its members are its values under their JSON names (`_0` for
// an unlabelled value) and its `wire` is its case name. Adding a kind is one
// struct, one LW_RECORD line and one entry in the variant: the JSON form, the
// equality and the value text all come from that description.
//
//   Call call = CallCase::Signal{512, 15};
//   if (const auto* s = std::get_if<CallCase::Signal>(&call)) { ... }
//
// The numbers the phone chooses (`cols`, `rows`, `lines`, `maxBytes`, `maxWidth`,
// `limit`) arrive as raw 64-bit integers: whoever narrows one checks its range
// first.
//
// Plain values: any thread may make, copy, compare and code them. The JSON form is
// written and read with the message (kit/wire/message.h).

#include "kit/model/run.h"
#include "kit/model/value.h"
#include "kit/wire/call_payload.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lw {

enum class ServiceAction
{
    start,   // load the job when it is not loaded, then start it
    stop,    // stop the job and unload it
    restart, // stop the job and start it again
};
BOOST_DESCRIBE_ENUM(ServiceAction, start, stop, restart)
LW_TYPE_NAME(ServiceAction, "ServiceAction")

enum class ContainerAction
{
    start,
    stop,
    restart,
    remove, // also while it runs
};
BOOST_DESCRIBE_ENUM(ContainerAction, start, stop, restart, remove)
LW_TYPE_NAME(ContainerAction, "ContainerAction")

enum class PowerAction
{
    sleep,
    restart,
    shutdown,
    lock, // carried out by putting the display to sleep
    displaySleep,
    caffeinate, // keep the computer awake until uncaffeinate
    uncaffeinate,
};
BOOST_DESCRIBE_ENUM(PowerAction, sleep, restart, shutdown, lock, displaySleep, caffeinate, uncaffeinate)
LW_TYPE_NAME(PowerAction, "PowerAction")

struct CallCase
{
    // The phone's first call on every connection; the name is required but unused.
    struct Hello
    {
        static constexpr std::string_view wire = "hello";
        std::string deviceName;
    };
    struct Machine
    {
        static constexpr std::string_view wire = "machine";
    };
    struct Processes
    {
        static constexpr std::string_view wire = "processes";
        bool sortByMemory = false; // else by CPU
        std::int64_t limit = 0;    // the host keeps it within 10 to 500
    };
    struct Signal
    {
        static constexpr std::string_view wire = "signal";
        std::int32_t pid = 0;
        std::int32_t signal = 0;
    };
    struct Services
    {
        static constexpr std::string_view wire = "services";
        bool includeSystem = false;
    };
    struct Service
    {
        static constexpr std::string_view wire = "service";
        std::string label;
        ServiceAction action = ServiceAction::start;
    };
    struct Containers
    {
        static constexpr std::string_view wire = "containers";
    };
    struct Container
    {
        static constexpr std::string_view wire = "container";
        std::string id;
        std::string context; // the engine that listed it (ContainerRow::context)
        ContainerAction action = ContainerAction::start;
    };
    struct ContainerLogs
    {
        static constexpr std::string_view wire = "containerLogs";
        std::string id;
        std::string context;
        std::int64_t lines = 0;
    };
    struct Ports
    {
        static constexpr std::string_view wire = "ports";
    };
    struct Power
    {
        static constexpr std::string_view wire = "power";
        PowerAction _0 = PowerAction::sleep;
    };
    struct Files
    {
        static constexpr std::string_view wire = "files";
        std::string path;
    };
    struct FileRead
    {
        static constexpr std::string_view wire = "fileRead";
        std::string path;
        std::int64_t maxBytes = 0;
    };
    struct FileWrite
    {
        static constexpr std::string_view wire = "fileWrite";
        std::string path;
        Data data; // the whole new content
    };
    struct Updates
    {
        static constexpr std::string_view wire = "updates";
    };
    struct Screenshot
    {
        static constexpr std::string_view wire = "screenshot";
        std::int64_t maxWidth = 0;
    };
    struct TmuxList
    {
        static constexpr std::string_view wire = "tmuxList";
    };
    struct TerminalOpen
    {
        static constexpr std::string_view wire = "terminalOpen";
        TerminalTarget _0;
        std::int64_t cols = 0;
        std::int64_t rows = 0;
    };
    struct TerminalResize
    {
        static constexpr std::string_view wire = "terminalResize";
        std::uint32_t channel = 0;
        std::int64_t cols = 0;
        std::int64_t rows = 0;
    };
    struct TerminalClose
    {
        static constexpr std::string_view wire = "terminalClose";
        std::uint32_t channel = 0;
    };
    struct TmuxNewSession
    {
        static constexpr std::string_view wire = "tmuxNewSession";
        std::string name;
        std::optional<std::string> path;
    };
    struct TmuxKill
    {
        static constexpr std::string_view wire = "tmuxKill";
        std::string name;
    };
    // Types `keys` literally into the tmux target, then Enter when `enter`.
    struct TmuxSendKeys
    {
        static constexpr std::string_view wire = "tmuxSendKeys";
        std::string target;
        std::string keys;
        bool enter = false;
    };
    struct Runs
    {
        static constexpr std::string_view wire = "runs";
    };
    struct RunSteps
    {
        static constexpr std::string_view wire = "runSteps";
        std::string id;
        std::optional<std::string> after; // a step id
    };
    struct Answer
    {
        static constexpr std::string_view wire = "answer";
        std::string runId;
        std::string pendingId;
        lw::Decision decision;
    };
    struct Message
    {
        static constexpr std::string_view wire = "message";
        std::string runId;
        std::string text;
        std::vector<Attachment> attachments;
    };
    struct Interrupt
    {
        static constexpr std::string_view wire = "interrupt";
        std::string runId;
    };
    struct Repos
    {
        static constexpr std::string_view wire = "repos";
    };
    struct NewRun
    {
        static constexpr std::string_view wire = "newRun";
        NewRunRequest _0;
    };
    struct RunDiff
    {
        static constexpr std::string_view wire = "runDiff";
        std::string id;
    };
    struct RunCommit
    {
        static constexpr std::string_view wire = "runCommit";
        std::string id;
        std::string message;
        bool push = false;
    };
    struct RunOpenPR
    {
        static constexpr std::string_view wire = "runOpenPR";
        std::string id;
        std::string title;
        std::string body;
    };
    struct RunDiscard
    {
        static constexpr std::string_view wire = "runDiscard";
        std::string id;
    };
    // Runs `command` in a new terminal in the run's folder.
    struct RunCheck
    {
        static constexpr std::string_view wire = "runCheck";
        std::string id;
        std::string command;
    };
    struct ReviewComments
    {
        static constexpr std::string_view wire = "reviewComments";
        std::string id;
        std::vector<ReviewComment> comments;
    };
    struct HooksStatus
    {
        static constexpr std::string_view wire = "hooksStatus";
    };
    struct HooksInstall
    {
        static constexpr std::string_view wire = "hooksInstall";
        AgentKind _0 = AgentKind::claude;
    };
    // A TCP connection to this port on 127.0.0.1.
    struct ForwardOpen
    {
        static constexpr std::string_view wire = "forwardOpen";
        std::uint16_t port = 0;
    };
    struct ForwardClose
    {
        static constexpr std::string_view wire = "forwardClose";
        std::uint32_t channel = 0;
    };
    struct Devices
    {
        static constexpr std::string_view wire = "devices";
    };
    struct DeviceRevoke
    {
        static constexpr std::string_view wire = "deviceRevoke";
        std::string id; // PairedDevice::id()
    };
    // The calling device's new name for itself.
    struct DeviceRename
    {
        static constexpr std::string_view wire = "deviceRename";
        std::string name;
    };
    struct RegisterPush
    {
        static constexpr std::string_view wire = "registerPush";
        Data token;
        std::string environment;
        bool liveActivity = false;
    };
};

LW_RECORD(CallCase::Hello, (deviceName))
LW_RECORD(CallCase::Machine, ())
LW_RECORD(CallCase::Processes, (sortByMemory, limit))
LW_RECORD(CallCase::Signal, (pid, signal))
LW_RECORD(CallCase::Services, (includeSystem))
LW_RECORD(CallCase::Service, (label, action))
LW_RECORD(CallCase::Containers, ())
LW_RECORD(CallCase::Container, (id, context, action))
LW_RECORD(CallCase::ContainerLogs, (id, context, lines))
LW_RECORD(CallCase::Ports, ())
LW_RECORD(CallCase::Power, (_0))
LW_RECORD(CallCase::Files, (path))
LW_RECORD(CallCase::FileRead, (path, maxBytes))
LW_RECORD(CallCase::FileWrite, (path, data))
LW_RECORD(CallCase::Updates, ())
LW_RECORD(CallCase::Screenshot, (maxWidth))
LW_RECORD(CallCase::TmuxList, ())
LW_RECORD(CallCase::TerminalOpen, (_0, cols, rows))
LW_RECORD(CallCase::TerminalResize, (channel, cols, rows))
LW_RECORD(CallCase::TerminalClose, (channel))
LW_RECORD(CallCase::TmuxNewSession, (name, path))
LW_RECORD(CallCase::TmuxKill, (name))
LW_RECORD(CallCase::TmuxSendKeys, (target, keys, enter))
LW_RECORD(CallCase::Runs, ())
LW_RECORD(CallCase::RunSteps, (id, after))
LW_RECORD(CallCase::Answer, (runId, pendingId, decision))
LW_RECORD(CallCase::Message, (runId, text, attachments))
LW_RECORD(CallCase::Interrupt, (runId))
LW_RECORD(CallCase::Repos, ())
LW_RECORD(CallCase::NewRun, (_0))
LW_RECORD(CallCase::RunDiff, (id))
LW_RECORD(CallCase::RunCommit, (id, message, push))
LW_RECORD(CallCase::RunOpenPR, (id, title, body))
LW_RECORD(CallCase::RunDiscard, (id))
LW_RECORD(CallCase::RunCheck, (id, command))
LW_RECORD(CallCase::ReviewComments, (id, comments))
LW_RECORD(CallCase::HooksStatus, ())
LW_RECORD(CallCase::HooksInstall, (_0))
LW_RECORD(CallCase::ForwardOpen, (port))
LW_RECORD(CallCase::ForwardClose, (channel))
LW_RECORD(CallCase::Devices, ())
LW_RECORD(CallCase::DeviceRevoke, (id))
LW_RECORD(CallCase::DeviceRename, (name))
LW_RECORD(CallCase::RegisterPush, (token, environment, liveActivity))

// In wire order: a reader and a writer built from the same list agree on the cases.
using Call = std::variant<
    CallCase::Hello, CallCase::Machine, CallCase::Processes, CallCase::Signal, CallCase::Services,
    CallCase::Service, CallCase::Containers, CallCase::Container, CallCase::ContainerLogs, CallCase::Ports,
    CallCase::Power, CallCase::Files, CallCase::FileRead, CallCase::FileWrite, CallCase::Updates,
    CallCase::Screenshot, CallCase::TmuxList, CallCase::TerminalOpen, CallCase::TerminalResize,
    CallCase::TerminalClose, CallCase::TmuxNewSession, CallCase::TmuxKill, CallCase::TmuxSendKeys,
    CallCase::Runs, CallCase::RunSteps, CallCase::Answer, CallCase::Message, CallCase::Interrupt,
    CallCase::Repos, CallCase::NewRun, CallCase::RunDiff, CallCase::RunCommit, CallCase::RunOpenPR,
    CallCase::RunDiscard, CallCase::RunCheck, CallCase::ReviewComments, CallCase::HooksStatus,
    CallCase::HooksInstall, CallCase::ForwardOpen, CallCase::ForwardClose, CallCase::Devices,
    CallCase::DeviceRevoke, CallCase::DeviceRename, CallCase::RegisterPush>;

// Equal when the same kind and every value equal, in order (text by canonical
// equivalence). Compiled once, in call.cpp; as a non-template it is chosen over
// std::variant's own equality, so no other file instantiates the 44 kinds' one.
bool operator==(const Call& a, const Call& b);

// The case name, as in JSON: "signal", "terminalOpen".
std::string_view callName(const Call& call);

// The text of the call's values for the audit log (kit/wire/value_text.h): empty
// for a case without values; the value alone for a case with one unlabelled
// value ("caffeinate"); else "(pid: 512, signal: 15)".
// With a byte budget, rendering stops once the text holds that many bytes: the result is then
// the start of the whole text, cut at a code point boundary at most one short piece (a name, a
// number, an escape) past the budget, and the rest of the values is never read.
std::string callValueText(const Call& call, std::size_t byteBudget = std::string::npos);

// An audit line holds at most this many characters of the value text: a typed
// text or prompt stays readable, and no single call can grow the log by more
// than a line's worth (the bytes of a file write are never written at all).
inline constexpr std::size_t auditValueTextLimit = 160;

// ...and at most this many bytes of it. One character may be a letter carrying any number of
// combining marks, so 160 characters alone could still be a whole 48 MiB message, written to
// the log with every call that sends it. Real text stays far below: 160 of the longest emoji
// sequences take about 5,600 bytes.
inline constexpr std::size_t auditValueTextMaxBytes = 8192;

// The audit action of a call: its case name, and for a case with values a blank
// and the first 160 characters (grapheme clusters) of its value text, cut further at a code point
// boundary to at most auditValueTextMaxBytes bytes:
// "signal (pid: 512, signal: 15)", "power sleep", "devices". Always valid UTF-8,
// never a raw line break or tab.
std::string auditText(const Call& call);

} // namespace lw
