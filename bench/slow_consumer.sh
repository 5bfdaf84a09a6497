#!/usr/bin/env bash
# A phone that reads 10 MB/s behind a local server that writes as fast as it can, through a real
# port forward of a whole host (see bench/slow_consumer.cpp): how much the host's memory grows
# (bytes in allocated blocks) over the run, against the 4 MiB a slow channel may cost the host.
# SLOW_SECONDS and SLOW_RATE (bytes a second) override the length and the phone's pace.
# The last line reads: slow consumer: growth_mib=<x> bound_mib=4 ratio=<x/4>
set -euo pipefail

source "$(dirname "$0")/release_build.sh"
build_release lw_slow_consumer
out=$("$root/build/release/bench/lw_slow_consumer" --seconds "${SLOW_SECONDS:-20}" --rate "${SLOW_RATE:-10000000}")
echo "$out" | head -n -1
print_load
echo "$out" | tail -n 1
