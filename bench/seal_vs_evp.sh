#!/usr/bin/env bash
# Sealed-frame throughput against a bare OpenSSL ChaCha20-Poly1305 loop in the same
# run, by frame size, then the handshake's cost per connection. Builds what it
# needs with the release preset. The last line reads
#   seal 64KiB: ours=<MB/s> anchor=<MB/s> ratio=<ours/anchor>
# Target: a ratio of at least 0.90 from 16 KiB up.
set -euo pipefail
source "$(dirname "$0")/release_build.sh"
build_release lw_bench

csv=$(mktemp)
trap 'rm -f "$csv"' EXIT
build/release/bench/lw_bench \
  --benchmark_filter='BM_(Seal|Open)(Ours|Anchor)/|BM_Handshake' \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_format=csv >"$csv" 2>/dev/null

# Medians only. Columns: name, iterations, real_time, cpu_time, time_unit, bytes_per_second, ...
awk -F, '
  function label(bytes) { return bytes >= 1048576 ? bytes / 1048576 "MiB" : (bytes >= 1024 ? bytes / 1024 "KiB" : bytes "B") }
  $1 ~ /_median"?$/ {
    name = $1; gsub(/"/, "", name); sub(/_median$/, "", name)
    if (name ~ /^BM_Handshake/) { printf "%s: %.1f us per connection\n", substr(name, 4), $3; next }
    split(name, part, "/"); kind = part[1]; size = part[2]
    rate[kind, size] = $6 / 1e6
    if (!(size in seen)) { seen[size] = 1; sizes[++n] = size }
  }
  END {
    for (op = 1; op <= 2; ++op) {
      what = op == 1 ? "Seal" : "Open"
      for (i = 1; i <= n; ++i) {
        s = sizes[i]; ours = rate["BM_" what "Ours", s]; anchor = rate["BM_" what "Anchor", s]
        line[op, i] = sprintf("%s %s: ours=%.0f anchor=%.0f ratio=%.3f", tolower(what), label(s), ours, anchor, ours / anchor)
      }
    }
    # Open first, then seal, so the 64 KiB seal line can come last.
    for (i = 1; i <= n; ++i) print line[2, i]
    for (i = 1; i <= n; ++i) if (sizes[i] != 65536) print line[1, i]
    for (i = 1; i <= n; ++i) if (sizes[i] == 65536) print line[1, i]
  }' "$csv"
