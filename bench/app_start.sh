#!/usr/bin/env bash
# Start-up time of the windowed app from exec to its tray item registered with the desktop's
# tray host, median of 5 launches (APP_START_RUNS), next to a bare QSystemTrayIcon program
# (bench/bare_tray.cpp) launched the same way, the two taking turns. One launch of each first,
# not counted: the app makes its identity and folders on its first start. The target is at most
# 1.5 times the bare program.
# The last line reads: app start to tray: ours=<ms> anchor=<ms> ratio=<x>
set -euo pipefail

source "$(dirname "$0")/release_build.sh"
runs=${APP_START_RUNS:-5}
build_release Lanternwick tray-watcher lw_bare_tray
app=$root/build/release/host/app/Lanternwick
bare=$root/build/release/bench/lw_bare_tray
source "$root/bench/tray_desktop.sh"

# launch <program>: prints the milliseconds from exec to the tray host's registration, then
# ends the program.
launch() {
    local before pid start registered
    before=$(registrations)
    start=$(date +%s%N)
    # shellcheck disable=SC2046
    env $(app_env start) QT_QPA_PLATFORM=xcb "$1" >>"$scratch/start.log" 2>&1 &
    pid=$!
    if ! wait_for 60 more_than "$before"; then
        kill "$pid" 2>/dev/null || true
        echo "no tray item from $1: $(tail -n 5 "$scratch/start.log")" >&2
        exit 1
    fi
    registered=$(grep '^registered ' "$watcher_log" | tail -n1 | awk '{ print $3 }')
    kill "$pid"; wait "$pid" 2>/dev/null || true
    awk -v s="$start" -v r="$registered" 'BEGIN { printf "%.1f\n", (r - s) / 1e6 }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

launch "$app" >/dev/null
launch "$bare" >/dev/null
ours=(); anchor=()
print_load
for (( i = 0; i < runs; i++ )); do
    ours+=("$(launch "$app")")
    anchor+=("$(launch "$bare")")
done
echo "ours: ${ours[*]} ms; bare tray: ${anchor[*]} ms"
o=$(printf '%s\n' "${ours[@]}" | median)
a=$(printf '%s\n' "${anchor[@]}" | median)
awk -v o="$o" -v a="$a" 'BEGIN { printf "app start to tray: ours=%.1f anchor=%.1f ratio=%.2f\n", o, a, (a > 0 ? o / a : 0) }'
