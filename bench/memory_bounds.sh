#!/usr/bin/env bash
# What phones can make the host hold (see bench/memory_bounds.cpp), each against its bound:
#  - 16 connections x 4 pipelined fileRead calls of the largest size at once: the host's peak
#    resident size stays under 1 GiB, and another phone's machine call is answered within a
#    second meanwhile;
#  - 256 MiB typed into a terminal running `sleep 600`: the host grows by less than 64 MiB, and
#    the terminal is closed;
#  - one read-only device with 16 connections (those past the host's cap refused), each listing
#    a folder of 19,000 entries under a ~4 KB path 8 times at once, then never reading: the host
#    grows by less than 1 GiB, and 30 s after the phone left it is back within 256 MiB;
#  - a device that never reads holding its share of the reply budget: another phone's 100-byte
#    fileRead is answered within 3 s;
#  - a phone listing that folder 8 at a time for 10 s: another phone's devices call is answered
#    within a second meanwhile;
#  - 2,900,000 one-byte packets typed into a terminal: the host grows by less than 64 MiB;
#  - three diffs at once of a run's folder holding an untracked 400 MB text file: the host grows
#    by less than 256 MiB, and the file is named as too large to show;
#  - 16 connections x 4 updates calls kept going for 10 s against an apt that takes 3 s: at most
#    a handful (5) of apt processes at once, and another phone's machine call is answered within
#    two seconds meanwhile.
# CONNECTIONS, PIPELINED, TERMINAL_MIB, DIFF_MIB, UPDATE_CONNECTIONS and UPDATE_SECONDS override
# the figures. Exit status 1 when a bound is passed. The last lines read:
#   replies: peak_rss_mib=<x> bound_mib=1024 answered=<n>/<n> machine_max_ms=<y> bound_ms=1000
#   terminal input: growth_mib=<x> bound_mib=64 closed=<yes|no>
#   run diff: growth_mib=<x> bound_mib=256 calls=3 too_large_named=<yes|no>
#   updates: apt_max=<n> bound=5 apt_runs=<n> answered=<n> machine_max_ms=<y> bound_ms=2000
#   listings: peak_growth_mib=<x> bound_mib=1024 after_leaving_mib=<y> bound_mib=256 connected=<n> refused=<m>
#   budget held: small_read_ms=<x> bound_ms=3000
#   devices during listings: devices_max_ms=<x> bound_ms=1000 listings=<n>
#   one-byte packets: growth_mib=<x> bound_mib=64 closed=<yes|no>
set -euo pipefail

source "$(dirname "$0")/release_build.sh"
build_release lw_memory_bounds
print_load
status=0
replies=$("$root/build/release/bench/lw_memory_bounds" replies --connections "${CONNECTIONS:-16}" \
  --pipelined "${PIPELINED:-4}") || status=1
terminal=$("$root/build/release/bench/lw_memory_bounds" terminal --mib "${TERMINAL_MIB:-256}") || status=1
bench=$root/build/release/bench/lw_memory_bounds
run_diff=$("$bench" diff --mib "${DIFF_MIB:-400}" --calls 3) || status=1
updates=$("$bench" updates --connections "${UPDATE_CONNECTIONS:-16}" \
  --pipelined 4 --seconds "${UPDATE_SECONDS:-10}") || status=1
listings=$("$bench" listings) || status=1
budget=$("$bench" budget-held) || status=1
devices=$("$bench" devices-during-listings) || status=1
bytes=$("$bench" one-byte-packets) || status=1
cases=("$replies" "$terminal" "$run_diff" "$updates" "$listings" "$budget" "$devices" "$bytes")
for output in "${cases[@]}"; do
  echo "$output" | head -n -1
done
for output in "${cases[@]}"; do
  echo "$output" | tail -n 1
done
exit "$status"
