#pragma once
// Follows one agent session log (JSON Lines, appended while the session runs) and keeps what the
// agent hub needs to build a run from it: steps, title, folder, branch, model, tokens, times,
// open tool calls and the session's line counts. Claude Code lines are read by claude_log.cpp,
// Codex lines by codex_log.cpp; this file holds the incremental reading and the parts both share.
//
// Speed: a log is read every 2 seconds and may be hundreds of megabytes, so only appended bytes
// are read and scanned for line feeds, lines are parsed in place in one padded buffer with
// simdjson's DOM parser (one per thread, reused), and only kept values are copied out.
//
// Thread-safety: none. The hub owns each instance and touches it from its one serial queue only.

#include "kit/model/run.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace simdjson::dom {
class object;
class element;
} // namespace simdjson::dom

namespace lw {

// Earlier than any time a log can hold.
inline constexpr Date distantPast{-62135596800.0};

// A tool call whose result has not arrived yet.
struct OpenTool
{
    std::int64_t step = 0; // index into TranscriptState::steps
    std::string name;
    nlohmann::json input = nlohmann::json::object();
};

struct LastOpenTool
{
    std::string id;
    std::string name;
    nlohmann::json input;
    Step step;
};

class TranscriptState
{
public:
    // At most this many steps are kept; the oldest go first.
    static constexpr std::size_t maxSteps = 600;
    // A first read takes only this many bytes from the end of a longer log.
    static constexpr std::uint64_t firstReadWindow = 1'500'000;
    // An unfinished line longer than this is dropped up to its line feed: lines holding images
    // reach a few megabytes, and a file that never writes a line feed must not fill memory.
    static constexpr std::size_t maxHeldLine = 64u << 20;
    // readNew() reads and parses a long stretch of the file in blocks of this size.
    static constexpr std::size_t readBlock = 512u << 10;
    // The message ids whose usage is remembered (see m_countedUsage).
    static constexpr std::size_t usageIdsKept = 16;
    // Text work waiting for a read's end holds at most about this many bytes of source text;
    // beyond it the work is done at once.
    static constexpr std::size_t maxTextWorkBytes = 32u << 20;

    TranscriptState(std::string logId, AgentKind logAgent, std::filesystem::path logFile);
    ~TranscriptState();
    TranscriptState(const TranscriptState&) = delete;
    TranscriptState& operator=(const TranscriptState&) = delete;

    // Reads what was appended to the file since the last call. True when at least one line was
    // completed, even when it changed nothing.
    bool readNew();

    // Takes `bytes` as if they had been appended to the log and read; `startsInside` drops the
    // bytes up to the first line feed, as a first read that begins inside the file does. The
    // reading half of readNew(), without the file; also the fuzz targets' entry.
    bool take(std::string_view bytes, bool startsInside = false);

    // The open tool call with the highest step index, with a copy of its step.
    std::optional<LastOpenTool> lastOpenTool() const;

    // A path as step titles show it: relative under `cwd`, else with the home folder as "~";
    // "a file" for an empty path.
    std::string displayPath(std::string_view path) const;
    std::vector<std::string> displayPath(const std::vector<std::string>& paths) const;

    // Adds a prompt step unless the text is empty or is the agent's own context.
    void addPrompt(std::string_view text, std::string_view stepId, Date at);

    // The unfinished last line held back until its line feed arrives.
    std::string_view partial() const;

    // How many message ids the usage count remembers now; at most usageIdsKept.
    std::size_t rememberedUsageIds() const { return m_usageIds; }

    // The readers, one decoded record each. Never fail; ignore what they do not know.
    void ingestClaude(const simdjson::dom::object& record);
    void ingestCodex(const simdjson::dom::object& record);

    // Fields, read directly by the hub (meanings in the comments of each reader).
    std::string id;
    AgentKind agent;
    std::filesystem::path file;
    std::uint64_t offset = 0;
    std::vector<Step> steps;
    std::string title;
    std::string cwd;
    std::optional<std::string> branch;
    std::optional<std::string> model;
    std::int64_t tokens = 0;
    std::optional<Date> started;
    Date updated = distantPast;
    Date fileModified = distantPast; // written by the hub only
    std::map<std::string, OpenTool, std::less<>> openTools;
    std::optional<std::string> lastAssistantText;
    std::optional<std::string> lastAssistantStop;
    bool lastIsUser = false;
    std::int64_t added = 0;
    std::int64_t removed = 0;
    std::set<std::string> editedFiles;
    bool interruptedOrError = false;
    bool isSidechainOnly = true;

    // Claude Code tool calls (claude_log.cpp).
    // `input` is none when the call has no input object.
    Step toolStep(const std::string& toolId, const std::string& name, const simdjson::dom::object* input, Date at);
    void applyToolResult(const simdjson::dom::object& block, Date at);

private:
    bool consume(std::size_t newBytes, bool startsInside, bool readEnds);
    void handleLine(const char* line, std::size_t length);
    void ingest(const simdjson::dom::object& record);
    void resetForCut();
    void capSteps(std::size_t keep);
    void recordLineTime(const simdjson::dom::object& record, Date& t);
    void recordLineTime(const simdjson::dom::element* stamp, Date& t);
    void reserveBuffer(std::size_t bytes);
    // Adds a message's usage count (never negative) to the tokens, replacing what an earlier line
    // of the same message added. The sum saturates (tokenSum).
    void countUsage(std::string_view messageId, std::int64_t count);
    void codexToolCall(const simdjson::dom::object& payload, const std::string& idBase, Date t);
    void codexToolOutput(const simdjson::dom::object& payload);
    // Ends the open tool call of that id and gives its step, or nothing when the id isn't open or
    // its step was dropped.
    Step* closeOpenTool(std::string_view toolId);
    // Adds a step titled by the text's summary line, with the text itself as the detail when the
    // title had to cut it.
    void addTextStep(std::string_view stepId, Step::Kind kind, std::string_view text, std::size_t titleLength, Date at);

    // The costly text of a step: its title and detail cut from a long text, or what a command's
    // output adds to it. While a read runs this waits, in order, until the read ends, so the
    // steps the cap drops never pay for it; the steps that stay come out the same.
    struct TextWork
    {
        enum class Kind
        {
            summary,      // title = summaryLine(source, titleLength), detail as `detail` says
            claudeOutput, // a Claude Code command's trimmed output
            codexOutput,  // a Codex command's output
        };
        enum class Detail
        {
            none,
            whenCut, // the first detailLimit characters when the title cut the text
            cut,     // the first detailLimit characters
            whole,
        };
        Kind kind = Kind::summary;
        std::size_t step = 0; // index into steps
        std::string_view source; // kept in m_textArena while the work waits
        std::size_t titleLength = 0;
        Detail detail = Detail::none;
        std::size_t detailLimit = 0;
        bool failed = false; // claudeOutput: the result was an error; codexOutput: refused by the user
    };
    // Runs the work now, or keeps a copy of its source and runs it when the read ends.
    void schedule(TextWork work);
    void runTextWork(TextWork& work);
    void finishTextWork();
    // Ends a read: the cap, then the text work of the steps that stay.
    void endRead();

    // m_buffer[0, m_held) is the unfinished line; room for simdjson's padding is kept after the
    // data, so lines are parsed where they lie.
    std::unique_ptr<char[]> m_buffer;
    std::size_t m_capacity = 0;
    std::size_t m_held = 0;
    bool m_dropping = false; // inside an over-long line: bytes are skipped up to its line feed
    // Steps the cap dropped since the log was last read from its start: with steps.size(), the
    // number of steps the log has given, which numbers Codex steps the same however reads split it.
    std::uint64_t m_droppedSteps = 0;
    // Claude Code repeats one message's usage on each of its lines, its output count growing, and
    // writes those lines one after another (tool results may come between them): the count last
    // added for each of the latest message ids, so the latest line's usage replaces it. Older ids
    // are forgotten, so a long log does not keep every id it ever named; the slots keep their
    // strings' memory, so a new id seldom costs an allocation.
    struct CountedUsage
    {
        std::string messageId;
        std::int64_t count = 0;
    };
    std::array<CountedUsage, usageIdsKept> m_countedUsage;
    std::size_t m_usageIds = 0;  // slots in use
    std::size_t m_usageNext = 0; // the slot the next new id takes
    // A tool call's input is copied out only when the call is still open after the lines of
    // the buffer have been read, not for every call: most close a line or two later. Until then
    // the call waits here with its line, which stays where it lies in the buffer until consume()
    // ends, and the index of its block in the message's content.
    struct PendingInput
    {
        std::string toolId;
        std::string_view line;
        std::size_t block = 0;
    };
    // Beyond this many waiting calls the inputs are copied at once.
    static constexpr std::size_t maxPendingInputs = 64;
    void forgetPendingInput(std::string_view toolId);
    void copyPendingInputs(); // claude_log.cpp
    std::vector<PendingInput> m_pendingInputs;
    std::string_view m_line; // the line being read, when it lies in the buffer

    // The sources of waiting text work, copied one after another into large chunks and let go
    // all at once, instead of one allocation each.
    class TextArena
    {
    public:
        std::string_view keep(std::string_view text);
        void clear();

    private:
        static constexpr std::size_t chunkSize = 64u << 10;
        std::vector<std::unique_ptr<char[]>> m_chunks; // the last one is filled
        std::size_t m_used = chunkSize;                 // in the last chunk
        std::vector<std::unique_ptr<char[]>> m_large;   // texts of their own, a quarter chunk or more
    };
    std::vector<TextWork> m_textWork;
    TextArena m_textArena;
    std::size_t m_textWorkBytes = 0; // kept in the arena
    bool m_deferText = false; // inside a read
};

// The first non-empty line of the text (else the text), cut to `limit` characters with "…" as the
// last one when it was longer.
std::string summaryLine(std::string_view text, std::size_t limit);

// An RFC 3339 date-time string ("2025-06-01T10:20:30.123Z", fraction optional, "Z" or an offset).
std::optional<Date> parseTimestamp(std::string_view text);
std::optional<Date> parseTimestamp(const simdjson::dom::element* value);

// Character (grapheme cluster) cuts that skip the Unicode tables for ASCII text.
std::string firstCharacters(std::string_view text, std::size_t count);

// The sum of two token counts that are never negative, stopping at the largest 64-bit count: a
// log line may claim any count, and a sum must neither overflow nor wrap.
std::int64_t tokenSum(std::int64_t a, std::int64_t b);
std::string lastCharacters(std::string_view text, std::size_t count);
bool longerThan(std::string_view text, std::size_t count);

// Claude Code's test-run summary, "Ran tests · …", and whether it reports failures.
struct TestSummary
{
    std::string title;
    bool reportsFailures = false; // a count of failures above zero on the summary's line
};
std::optional<TestSummary> testSummary(std::string_view output);
// What a Claude Code command's result adds to its step (already marked ok or not): the tail of
// its trimmed output as detail; for a test run, the summary as title and failures read from it;
// " · denied" when the user refused it.
void finishCommandOutput(Step& step, std::string_view trimmedOutput, bool failed);

// Codex patches: the files named by "*** Update File:" and "*** Add File:" lines, and the count
// of lines beginning with `mark` but not with `header`.
std::vector<std::string> patchFiles(const std::vector<std::string_view>& lines);
std::int64_t patchLineCount(const std::vector<std::string_view>& lines, std::string_view mark,
                            std::string_view header);

} // namespace lw
