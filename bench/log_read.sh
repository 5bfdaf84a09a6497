#!/usr/bin/env bash
# Session-log reading: a 200 MB transcript-shaped log (LW_LOG_BENCH_MB to change) appended to a
# file in 4 MiB pieces, each followed by readNew(), so every byte is read and parsed; `jq -c .` over
# the same file in the same run is the anchor. Both are timed in processor time, so other work on
# the machine slows neither figure. Also one 1 MiB and one 5 MiB line arriving in 64 KiB appends:
# their rates should be alike (linear cost). Targets: ours >= 1000 MB/s and a ratio >= 30.
# The last line reads: log read: ours=<MB/s> anchor=<MB/s> ratio=<ours/anchor>
set -euo pipefail
source "$(dirname "$0")/release_build.sh"
build_release lw_bench
print_load

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
csv=$work/bench.csv
# The benchmark removes its own scratch folder; made inside $work, even a killed run leaves none.
TMPDIR=$work LW_LOG_BENCH_COPY=$work/log.jsonl build/release/bench/lw_bench \
  --benchmark_filter='BM_LogRead|BM_LongLine' \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_format=csv >"$csv" 2>/dev/null

bytes=$(stat -c %s "$work/log.jsonl")
TIMEFORMAT='%U %S'
anchor_cpu=$( { time jq -c . "$work/log.jsonl" >/dev/null; } 2>&1 | awk '{ print $1 + $2 }')

# Medians only. Columns: name, iterations, real_time, cpu_time, time_unit, bytes_per_second, ...
awk -F, -v bytes="$bytes" -v anchor_cpu="$anchor_cpu" '
  $1 ~ /_median"?$/ {
    name = $1; gsub(/"/, "", name); sub(/_median$/, "", name)
    rate[name] = $6 / 1e6
    printf "%s: %.0f MB/s (%.1f ms cpu)\n", substr(name, 4), $6 / 1e6, $4
  }
  END {
    anchor = bytes / anchor_cpu / 1e6
    printf "jq -c . over %.0f MB: %.2f s cpu\n", bytes / 1e6, anchor_cpu
    printf "long line: 1 MiB %.0f MB/s, 5 MiB %.0f MB/s\n", rate["BM_LongLine/1048576"], rate["BM_LongLine/5242880"]
    ours = rate["BM_LogReadOurs"]
    printf "log read: ours=%.0f anchor=%.1f ratio=%.1f\n", ours, anchor, ours / anchor
  }' "$csv"
