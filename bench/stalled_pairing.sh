#!/usr/bin/env bash
# A new phone's pairing and first call over 127.0.0.1, with nothing else connected and then
# while 100 connections are held open without finishing their hello (50 silent, 50 stopped
# halfway through a hello), 20 times each; medians compared. Target: the stalled connections
# add under 100 ms (exit status 1 otherwise). STALLS and ROUNDS override the figures.
# The last line reads: pairing among stalls: baseline_ms=<x> stalled_ms=<y> delay_ms=<z>
set -euo pipefail

source "$(dirname "$0")/release_build.sh"

build_release lw_many_phones
print_load
"$root/build/release/bench/lw_many_phones" --stalls "${STALLS:-100}" --rounds "${ROUNDS:-20}"
