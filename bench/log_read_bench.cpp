// Session-log reading speed (bench/log_read.sh). A transcript-shaped log is appended to a file in
// pieces, each followed by readNew(), so every byte goes through the reader as on a live session;
// the script times `jq -c .` over the same bytes as the anchor. Also: one long line arriving in
// 64 KiB appends, whose cost must grow linearly with its length.
#include "host/agents/logs/transcript_state.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

namespace lw {
namespace {

// The run's scratch folder, removed with everything in it when the program ends: the log it
// holds is hundreds of megabytes.
class ScratchFolder
{
public:
    ScratchFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "lw-log-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        m_path = pattern;
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

const std::filesystem::path& scratchFolder()
{
    static const ScratchFolder folder;
    return folder.path();
}

// Removes a benchmark's file when the benchmark ends.
struct RemoveOnExit
{
    std::filesystem::path path;
    ~RemoveOnExit()
    {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

std::string filler(std::mt19937& random, std::size_t bytes)
{
    // Mostly ASCII, as code and command output are, with an escape or a non-ASCII character now
    // and then.
    static constexpr std::string_view words[] = {
        "the ",    "value ", "return ", "const ",  "if (x) ", "{\\n",   "}\\n",    "for ",
        "std::",   "tests ", "\\\"a\\\" ", "build ", "path/",   "x = y; ", "int ",   "auto ",
        "while ",  "name ",  "error ",  "file ",   "log ",    "data ",  "true ",  "false ",
        "open ",   "read ",  "write ",  "close ",  "size ",   "42 ",    "öl ",    "→ "};
    std::string text;
    while (text.size() < bytes) {
        text += words[random() % std::size(words)];
    }
    return text;
}

// Lines shaped like Claude Code's: prompts, assistant texts and tool calls with usage (several
// lines per message id), tool results holding file contents, and records the reader skips.
std::string transcript(std::size_t bytes)
{
    std::mt19937 random(7);
    std::string log;
    log.reserve(bytes + 65536);
    std::size_t n = 0;
    const std::string head = R"("parentUuid":"p","isSidechain":false,"userType":"external","cwd":"/home/u/app",)"
                             R"("sessionId":"s","version":"2.0.1","gitBranch":"main",)";
    while (log.size() < bytes) {
        const std::string uuid = "u" + std::to_string(++n);
        const std::string stamp = R"("timestamp":"2025-06-01T10:20:30.123Z")";
        const std::string usage = R"("usage":{"input_tokens":12,"cache_creation_input_tokens":340,)"
                                  R"("cache_read_input_tokens":15000,"output_tokens":)" +
                                  std::to_string(3 + n % 300) + "}";
        switch (n % 8) {
        case 0:
            log += "{" + head + R"("type":"user","message":{"role":"user","content":")" + filler(random, 300) +
                   R"("},"uuid":")" + uuid + "\"," + stamp + "}\n";
            break;
        case 1:
        case 4:
            log += "{" + head + R"("type":"assistant","message":{"id":"msg_)" + std::to_string(n / 4) +
                   R"(","model":"claude-nova-3-1","role":"assistant","stop_reason":null,"content":[{"type":"text","text":")" +
                   filler(random, 600) + R"("}],)" + usage + R"(},"uuid":")" + uuid + "\"," + stamp + "}\n";
            break;
        case 2:
            log += "{" + head + R"("type":"assistant","message":{"id":"msg_)" + std::to_string(n / 4) +
                   R"(","model":"claude-nova-3-1","role":"assistant","stop_reason":"tool_use","content":[{"type":"tool_use","id":"toolu_)" +
                   std::to_string(n) + R"(","name":"Bash","input":{"command":"npm run build -- --verbose","description":"Build the app"}}],)" +
                   usage + R"(},"uuid":")" + uuid + "\"," + stamp + "}\n";
            break;
        case 3:
            log += "{" + head + R"("type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_)" +
                   std::to_string(n - 1) + R"(","type":"tool_result","content":")" + filler(random, 6000) +
                   R"(","is_error":false}]},"uuid":")" + uuid + "\"," + stamp +
                   R"(,"toolUseResult":{"stdout":")" + filler(random, 3000) + R"(","stderr":""}})" + "\n";
            break;
        case 5:
            log += "{" + head + R"("type":"assistant","message":{"id":"msg_)" + std::to_string(n / 4) +
                   R"(","model":"claude-nova-3-1","role":"assistant","stop_reason":"tool_use","content":[{"type":"tool_use","id":"toolu_)" +
                   std::to_string(n) + R"(","name":"Edit","input":{"file_path":"/home/u/app/src/main.cpp","old_string":")" +
                   filler(random, 400) + R"(","new_string":")" + filler(random, 500) + R"("}}],)" + usage +
                   R"(},"uuid":")" + uuid + "\"," + stamp + "}\n";
            break;
        case 6:
            log += "{" + head + R"("type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_)" +
                   std::to_string(n - 1) + R"(","type":"tool_result","content":"The file has been updated."}]},"uuid":")" +
                   uuid + "\"," + stamp + "}\n";
            break;
        default:
            log += R"({"type":"file-history-snapshot","messageId":")" + uuid +
                   R"(","snapshot":{"trackedFileBackups":{"src/main.cpp":{"backupFileName":"abc@v2","version":2}}},"isSnapshotUpdate":false})" +
                   "\n";
            break;
        }
    }
    return log;
}

std::size_t logBytes()
{
    if (const char* mb = std::getenv("LW_LOG_BENCH_MB")) {
        return static_cast<std::size_t>(std::atol(mb)) << 20;
    }
    return std::size_t{200} << 20;
}

const std::string& sampleLog()
{
    static const std::string log = [] {
        std::string text = transcript(logBytes());
        // The script's anchor reads the same bytes, from a file the script removes.
        if (const char* copy = std::getenv("LW_LOG_BENCH_COPY")) {
            std::ofstream(copy, std::ios::binary) << text;
        }
        return text;
    }();
    return log;
}

void appendTo(const std::filesystem::path& path, std::string_view bytes)
{
    std::FILE* out = std::fopen(path.c_str(), "ab");
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
}

// Every byte of the log through readNew(), appended in 4 MiB pieces.
void BM_LogReadOurs(benchmark::State& state)
{
    const std::string& log = sampleLog();
    const auto path = scratchFolder() / "live.jsonl";
    const RemoveOnExit removed{path};
    constexpr std::size_t piece = 4u << 20;
    std::size_t steps = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(path);
        appendTo(path, {});
        TranscriptState reader("s", AgentKind::claude, path);
        reader.readNew();
        state.ResumeTiming();
        for (std::size_t at = 0; at < log.size(); at += piece) {
            state.PauseTiming();
            appendTo(path, std::string_view(log).substr(at, piece));
            state.ResumeTiming();
            reader.readNew();
        }
        steps = reader.steps.size();
        benchmark::DoNotOptimize(reader.tokens);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
    state.counters["steps"] = static_cast<double>(steps);
}
BENCHMARK(BM_LogReadOurs)->Unit(benchmark::kMillisecond);

// The same bytes handed over in memory: the reader's own cost without the file.
void BM_LogReadInMemory(benchmark::State& state)
{
    const std::string& log = sampleLog();
    constexpr std::size_t piece = 4u << 20;
    for (auto _ : state) {
        TranscriptState reader("s", AgentKind::claude, "/nonexistent");
        for (std::size_t at = 0; at < log.size(); at += piece) {
            reader.take(std::string_view(log).substr(at, piece));
        }
        benchmark::DoNotOptimize(reader.tokens);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_LogReadInMemory)->Unit(benchmark::kMillisecond);

// One line of the given size arriving in 64 KiB appends, each followed by a read.
void BM_LongLine(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    std::string line = R"({"type":"user","message":{"role":"user","content":")";
    line += std::string(size - line.size() - 4, 'a');
    line += "\"}}\n";
    const auto path = scratchFolder() / "long.jsonl";
    const RemoveOnExit removed{path};
    constexpr std::size_t piece = 64u << 10;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(path);
        appendTo(path, {});
        TranscriptState reader("s", AgentKind::claude, path);
        state.ResumeTiming();
        for (std::size_t at = 0; at < line.size(); at += piece) {
            state.PauseTiming();
            appendTo(path, std::string_view(line).substr(at, piece));
            state.ResumeTiming();
            reader.readNew();
        }
        benchmark::DoNotOptimize(reader.steps.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_LongLine)->Arg(1 << 20)->Arg(5 << 20)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace lw
