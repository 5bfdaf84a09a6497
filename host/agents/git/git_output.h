#pragma once
// Readers of what git prints in its NUL-separated (-z) forms: `status --porcelain -z`,
// `diff --numstat -z` and `diff --name-status -z`. The bytes come from another program working on
// files an agent or a clone chose, so any name may hold spaces, tabs, newlines or invalid UTF-8;
// with -z git prints them verbatim, and these readers never split a name.
//
// A record that does not read is skipped and counted, never guessed at; the records around it
// are kept.
//
// Pure functions of their input; any thread.

#include "kit/wire/packet_fuzz.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

// One changed file of `diff --numstat -z`.
struct NumstatEntry
{
    std::string path;                   // the new name for a rename or copy
    std::optional<std::string> oldPath; // set for a rename or copy
    std::int64_t added = 0;             // 0 for a binary file ("-")
    std::int64_t removed = 0;

    friend bool operator==(const NumstatEntry&, const NumstatEntry&) = default;
};

struct NumstatListing
{
    std::vector<NumstatEntry> entries;
    std::size_t skipped = 0; // records that did not read (counted toward the limit)
};

// The first `limit` records of `diff --numstat -z` output, in git's order. A record is
// "<added>\t<removed>\t<path>\0", or for a rename "<added>\t<removed>\t\0<old>\0<new>\0". Counts
// that are not decimal digits ("-" for binary files) read as 0.
NumstatListing readNumstat(std::string_view output, std::size_t limit);

struct NameStatusListing
{
    // The first letter of each file's status ("M", "A", "D", "R", ...) keyed by its (new) path;
    // a later record for the same path replaces the earlier one.
    std::map<std::string, std::string> statusByPath;
    std::size_t skipped = 0;
};

// `diff --name-status -z` output: "<status>\0<path>\0", or "<R|C><score>\0<old>\0<new>\0".
NameStatusListing readNameStatus(std::string_view output);

struct StatusCount
{
    std::int64_t entries = 0; // changed or untracked files
    std::size_t skipped = 0;
};

// The number of entries of `status --porcelain -z`: "XY <path>\0", a rename or copy followed by
// "<old>\0".
StatusCount countStatusEntries(std::string_view output);

// The folder a linked worktree's ".git" file names: "gitdir: <path>" and an optional line end
// (LF or CRLF). Absent for anything else, an empty path, or a path holding NUL or a line break.
std::optional<std::string> gitFileTarget(std::string_view bytes);

// The ".git" a linked worktree's "gitdir" file (in "<common>/worktrees/<id>/") names as its
// worktree's: the path and an optional line end (LF or CRLF). Absent for an empty path or a path
// holding NUL or a line break.
std::optional<std::string> worktreeGitdirTarget(std::string_view bytes);

// The -z forms written back, for round-trip checks.
std::string writeNumstat(const std::vector<NumstatEntry>& entries);

// Reads strictly: digits only, no sign, no spaces; absent when it does not read or overflows.
std::optional<std::int64_t> readCount(std::string_view text);

// The body of the fuzz target fuzz/git_output_fuzzer.cpp, also replayed over its corpus by
// tests/fuzz_corpus_test.cpp. The first line names the reader ("numstat", "name-status", "status",
// "symbolic-ref", git.h's checkedOutBranch, with the same bytes checked as a wanted branch
// name, "gitfile", gitFileTarget, or "gitdir", worktreeGitdirTarget), the rest is its input. Decoded: every record read, and what
// was read writes back to output that reads the same; rejected: a record was skipped, no branch or
// gitdir was read, or the reader is unknown; broken: a listing over its limit, an empty path, a
// negative count, a round trip that differs, a branch that is not exactly one plain refspec, or a
// gitdir path that does not read back.
FuzzOutcome exerciseGitOutput(std::span<const std::uint8_t> input);

} // namespace lw
