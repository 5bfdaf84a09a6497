#pragma once
// The rows of the machine-control lists: processes, launchd jobs, Docker
// containers, listening ports, tmux sessions with their windows, and folder
// entries. Each row has an identity that tells the rows of one list apart; where
// it is not a stored field it is computed on read and never written to JSON, as
// are the flags derived for the phone.
//
// Plain values: copy freely between threads; nothing is shared.

#include "kit/model/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lw {

struct ProcessRow
{
    std::int32_t pid = 0;
    std::string name;
    std::string user;
    double cpu = 0;              // percent of one core since the previous sample (100 = one full core)
    std::uint64_t memory = 0;    // resident bytes
    std::optional<Date> started; // absent when the host cannot tell
    std::string command;         // path of the executable; empty when unreadable

    std::int32_t id() const { return pid; }
};

// One launchd job (on this host: one user service).
struct ServiceRow
{
    std::string label;
    std::optional<std::int32_t> pid;      // present while the job runs
    std::optional<std::int32_t> lastExit; // last exit status reported, if any
    std::optional<std::string> plist;     // path of the declaring file, when known
    std::string domain;                   // "gui/" and the user's numeric id

    const std::string& id() const { return label; }
    // A present pid counts, whatever its value (0 included).
    bool isRunning() const { return pid.has_value(); }
    // Not running, and the last exit was reported and was not a success.
    bool isFailed() const { return !pid.has_value() && lastExit.has_value() && *lastExit != 0; }
};

struct ContainerRow
{
    std::string id;
    std::string name;
    std::string image;
    std::string state; // the engine's state word, "running" for a running container
    std::string status;
    std::vector<std::string> ports;     // published ports as containerPortText() writes them
    std::optional<std::string> project; // its Compose project, when it has one
    std::string context;                // the local engine that runs it; container calls name it
};

// The text of one published container port: public port, "→", private port
// ("8080→80").
std::string containerPortText(std::uint16_t publicPort, std::uint16_t privatePort);

// One listening TCP port of one process; a port held by two processes is two
// rows with different identities.
struct PortRow
{
    std::uint16_t port = 0;
    std::int32_t pid = 0;
    std::string process; // the listening process's name
    std::string address; // local address, "*" for all

    // "<port>-<pid>", built anew on every read ("5173-812").
    std::string id() const;
    // Whether it looks like a local development server: a well-known dev port,
    // else a process name containing "node", "bun" or "vite" (letter case counts).
    bool isDevServer() const;
};

struct TmuxWindow
{
    std::string id; // unique on the tmux server
    std::int64_t index = 0;
    std::string name;
    bool active = false;
    std::string command; // running in the window's active pane
    std::string path;    // current folder of that pane
};

struct TmuxSession
{
    std::string name;
    std::vector<TmuxWindow> windows;
    std::int64_t attached = 0; // attached tmux clients
    Date created;
    Date activity;

    const std::string& id() const { return name; }
};

struct FileEntry
{
    std::string path;
    std::string name; // within its folder
    bool isDirectory = false;
    std::uint64_t size = 0;
    Date modified;

    const std::string& id() const { return path; }
};

LW_RECORD(ProcessRow, (pid, name, user, cpu, memory, started, command))
LW_RECORD(ServiceRow, (label, pid, lastExit, plist, domain))
LW_RECORD(ContainerRow, (id, name, image, state, status, ports, project, context))
LW_RECORD(PortRow, (port, pid, process, address))
LW_RECORD(TmuxWindow, (id, index, name, active, command, path))
LW_RECORD(TmuxSession, (name, windows, attached, created, activity))
LW_RECORD(FileEntry, (path, name, isDirectory, size, modified))

LW_TYPE_NAME(ProcessRow, "ProcessRow")
LW_TYPE_NAME(ServiceRow, "ServiceRow")
LW_TYPE_NAME(ContainerRow, "ContainerRow")
LW_TYPE_NAME(PortRow, "PortRow")
LW_TYPE_NAME(TmuxWindow, "TmuxWindow")
LW_TYPE_NAME(TmuxSession, "TmuxSession")
LW_TYPE_NAME(FileEntry, "FileEntry")

} // namespace lw
