#!/usr/bin/env bash
# Processor time of the windowed app idling with its tray item and no phone, over 60 s (unless
# APP_IDLE_SECONDS says otherwise), next to the same program run headless over the same stretch.
# Both start first; the measurement begins once the tray item is registered and the headless
# host listens. The target is at most 1.5 times the headless run.
# The last line reads: app idle: ours=<%> anchor=<%> ratio=<ours/anchor>
set -euo pipefail

source "$(dirname "$0")/release_build.sh"
seconds=${APP_IDLE_SECONDS:-60}
build_release Lanternwick tray-watcher
app=$root/build/release/host/app/Lanternwick
source "$root/bench/tray_desktop.sh"

# Processor time of every thread of a running process in nanoseconds: the scheduler's own
# counts summed over its threads (the process's own file counts only the first thread).
cpu_ns() {
    cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ sum += $1 } END { printf "%.0f\n", sum }'
}

# shellcheck disable=SC2046
env $(app_env windowed) QT_QPA_PLATFORM=xcb "$app" >"$scratch/windowed.log" 2>&1 &
ours=$!
desktop_pids=("$ours" "${desktop_pids[@]}")
# shellcheck disable=SC2046
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM $(app_env headless) "$app" >"$scratch/headless.log" 2>&1 &
anchor=$!
desktop_pids=("$anchor" "${desktop_pids[@]}")

wait_for 60 more_than 0 || { echo "no tray item: $(cat "$scratch/windowed.log")" >&2; exit 1; }
wait_for 60 grep -q 'listening on port' "$scratch/headless.log" || { cat "$scratch/headless.log" >&2; exit 1; }
sleep 2 # past the start-up work of both

print_load
started=$(date +%s.%N)
ours_start=$(cpu_ns "$ours"); anchor_start=$(cpu_ns "$anchor")
sleep "$seconds"
ours_ns=$(( $(cpu_ns "$ours") - ours_start )); anchor_ns=$(( $(cpu_ns "$anchor") - anchor_start ))
elapsed=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')

awk -v o="$ours_ns" -v a="$anchor_ns" -v e="$elapsed" 'BEGIN {
    ours = o / 1e9 / e * 100; anchor = a / 1e9 / e * 100
    printf "over %.1f s: windowed with its tray %.1f ms cpu, headless %.1f ms cpu\n", e, o / 1e6, a / 1e6
    ratio = anchor > 0 ? sprintf("%.3f", ours / anchor) : "inf"
    printf "app idle: ours=%.4f anchor=%.4f ratio=%s\n", ours, anchor, ratio
}'
