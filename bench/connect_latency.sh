#!/usr/bin/env bash
# Time from a known phone's TCP connect to the answer of its first call (hello), through the
# whole handshake, over 127.0.0.1, for 2,000 connections in a row (CONNECT_COUNT overrides)
# against a host in the same process that admits from its main queue as the real host does.
# The phone connects to a numeric address, as to a browsed endpoint; the same by host name
# (through the resolver) is printed first for comparison.
#
# The phone's event loop runs on the measuring thread and sleeps between messages, as a phone's
# would. The same with a phone that polls instead is printed too: it leaves out the cost of
# waking the test phone three times a connection, a scheduling cost of this machine rather than
# of either end's code (tens of microseconds a wake in a nested virtual machine). The machine's
# load is printed, since the figures are scheduling-bound. Targets: p50 under 1 ms, p99 under
# 5 ms. The last line reads: connect+first call: p50_us=<x> p99_us=<y>
set -euo pipefail

source "$(dirname "$0")/release_build.sh"
count=${CONNECT_COUNT:-2000}

build_release lw_peer_link
print_load
bench="$root/build/release/bench/lw_peer_link"
"$bench" connect --count "$count" --by name | grep -v '^connect+first call'
"$bench" connect --count "$count" --by endpoint --phone poll | grep -v '^connect+first call'
"$bench" connect --count "$count" --by endpoint
