#!/usr/bin/env bash
# What phones can make the host hold (see bench/memory_bounds.cpp), each against its bound:
#  - 16 connections x 4 pipelined fileRead calls of the largest size at once: the host's peak
#    resident size stays under 1 GiB, and another phone's machine call is answered within a
#    second meanwhile;
#  - 256 MiB typed into a terminal running `sleep 600`: the host grows by less than 64 MiB, and
#    the terminal is closed.
# CONNECTIONS, PIPELINED and TERMINAL_MIB override the figures. Exit status 1 when a bound is
# passed. The last two lines read:
#   replies: peak_rss_mib=<x> bound_mib=1024 answered=<n>/<n> machine_max_ms=<y> bound_ms=1000
#   terminal input: growth_mib=<x> bound_mib=64 closed=<yes|no>
set -euo pipefail

source "$(dirname "$0")/release_build.sh"
build_release lw_memory_bounds
print_load
status=0
replies=$("$root/build/release/bench/lw_memory_bounds" replies --connections "${CONNECTIONS:-16}" \
  --pipelined "${PIPELINED:-4}") || status=1
terminal=$("$root/build/release/bench/lw_memory_bounds" terminal --mib "${TERMINAL_MIB:-256}") || status=1
echo "$replies" | head -n -1
echo "$terminal" | head -n -1
echo "$replies" | tail -n 1
echo "$terminal" | tail -n 1
exit "$status"
