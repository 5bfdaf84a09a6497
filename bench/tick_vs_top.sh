#!/usr/bin/env bash
# Processor time and memory of the 2-second machine tick (a process that only samples
# the machine every 2 s) next to `top -b -d 2` over the same stretch of time (60 s unless
# TICK_SECONDS says otherwise). The target is at most half of top's processor time.
# The last line reads: tick cpu: ours=<%> anchor=<%> ratio=<ours/anchor>
set -euo pipefail

source "$(dirname "$0")/release_build.sh"
seconds=${TICK_SECONDS:-60}

build_release lw_machine_tick
tick=$root/build/release/bench/lw_machine_tick

# Processor time of a running process in nanoseconds: the scheduler's own count when the
# kernel keeps one, else user + system clock ticks.
cpu_ns() {
    if [[ -r /proc/$1/schedstat ]]; then
        awk '{ print $1 }' "/proc/$1/schedstat"
    else
        sed 's/.*) //' "/proc/$1/stat" | awk -v hz="$(getconf CLK_TCK)" '{ printf "%.0f\n", ($12 + $13) * 1e9 / hz }'
    fi
}
rss_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

started=$(date +%s.%N)
"$tick" & tick_pid=$!
top -b -d 2 >/dev/null & top_pid=$!
trap 'kill "$tick_pid" "$top_pid" 2>/dev/null || true' EXIT

sleep "$seconds"
ours_ns=$(cpu_ns "$tick_pid"); ours_rss=$(rss_kb "$tick_pid")
anchor_ns=$(cpu_ns "$top_pid"); anchor_rss=$(rss_kb "$top_pid")
elapsed=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
kill "$tick_pid" "$top_pid" 2>/dev/null || true
wait "$tick_pid" "$top_pid" 2>/dev/null || true
trap - EXIT

awk -v o="$ours_ns" -v a="$anchor_ns" -v e="$elapsed" -v orss="$ours_rss" -v arss="$anchor_rss" 'BEGIN {
    ours = o / 1e9 / e * 100; anchor = a / 1e9 / e * 100
    printf "over %.1f s: ours %.3f ms cpu, peak rss %d KiB; top %.3f ms cpu, peak rss %d KiB\n", e, o / 1e6, orss, a / 1e6, arss
    ratio = anchor > 0 ? sprintf("%.4f", ours / anchor) : "inf"
    printf "tick cpu: ours=%.4f anchor=%.4f ratio=%s\n", ours, anchor, ratio
}'
