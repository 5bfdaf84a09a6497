#!/usr/bin/env bash
# 100 paired phones on one host at once for 60 s, over 127.0.0.1: they connect together,
# subscribe to machine and runs, open a port forward each and make calls back to back. Every
# call must be answered, every phone must get its events, the resident memory at the end must
# be within 10 % of the middle of the run, and once they have left the host must hold no
# client, terminal or forward of theirs (exit status 1 otherwise). PHONES, SECONDS_TO_RUN and PAUSE_MS
# override the figures. The last line reads:
#   many phones: calls=<n> failed=<n> rss_growth_pct=<x>
set -euo pipefail

source "$(dirname "$0")/release_build.sh"

build_release lw_many_phones
print_load
"$root/build/release/bench/lw_many_phones" --phones "${PHONES:-100}" --seconds "${SECONDS_TO_RUN:-60}" \
  --pause-ms "${PAUSE_MS:-10}"
