// Message throughput through the shared JSON coder: a 500-row process table (many
// small records) and a 2 MB diff (a few long strings full of escapes), each
// encoded and decoded as a whole packet, reported in bytes of JSON per second.
#include "kit/wire/packet.h"

#include <benchmark/benchmark.h>
#include <string>

namespace lw {
namespace {

Packet processTable()
{
    std::vector<ProcessRow> rows;
    for (int i = 0; i < 500; ++i) {
        rows.push_back(ProcessRow{1000 + i, "process-" + std::to_string(i), "ana", 0.37 * i,
                                  104857600u + 4096u * i, Date{1767225600.125 + i},
                                  "/usr/lib/example/bin/process-" + std::to_string(i)});
    }
    return Packet{MessageCase::Reply{7, ReplyCase::Processes{std::move(rows)}}};
}

Packet largeDiff()
{
    // Source-like text: quotes, backslashes, tabs, slashes and line feeds all
    // need escaping, as in real patches.
    const std::string line = "+\tconst path = \"src/app/main.ts\"; // a \\\"quoted\\\" note\n";
    std::vector<FileDiff> files;
    for (int f = 0; f < 8; ++f) {
        std::string patch = "@@ -1,400 +1,400 @@\n";
        while (patch.size() < 256 * 1024) {
            patch += line;
        }
        files.push_back(FileDiff{"src/file" + std::to_string(f) + ".ts", 4000, 12, "M", std::move(patch)});
    }
    return Packet{MessageCase::Reply{8, ReplyCase::Diff{std::move(files)}}};
}

void encode(benchmark::State& state, const Packet& packet)
{
    const std::size_t size = packet.encode().size();
    for (auto _ : state) {
        benchmark::DoNotOptimize(packet.encode());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["bytes"] = static_cast<double>(size);
}

void decode(benchmark::State& state, const Packet& packet)
{
    const Data frame = packet.encode();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Packet::decode(frame));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
    state.counters["bytes"] = static_cast<double>(frame.size());
}

void encodeProcessTable(benchmark::State& state)
{
    encode(state, processTable());
}
void decodeProcessTable(benchmark::State& state)
{
    decode(state, processTable());
}
void encodeDiff(benchmark::State& state)
{
    encode(state, largeDiff());
}
void decodeDiff(benchmark::State& state)
{
    decode(state, largeDiff());
}

BENCHMARK(encodeProcessTable)->Unit(benchmark::kMillisecond);
BENCHMARK(decodeProcessTable)->Unit(benchmark::kMillisecond);
BENCHMARK(encodeDiff)->Unit(benchmark::kMillisecond);
BENCHMARK(decodeDiff)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace lw
