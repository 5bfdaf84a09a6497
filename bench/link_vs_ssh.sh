#!/usr/bin/env bash
# 1 GiB of stream packets through a paired peer over 127.0.0.1 (sealed with
# ChaCha20-Poly1305, in 64 KiB packets), next to 1 GiB through `ssh -L` to a local sink on the
# same machine in the same run, with a throwaway sshd on 127.0.0.1 using
# chacha20-poly1305@openssh.com. Both are timed at the receiving end, from the first byte to
# the last. Installs openssh-server and openssh-client when missing (scripts/setup --tests); removes
# everything it started and made. STREAM_BYTES overrides the amount.
# The last line reads: stream 1GiB: ours=<MiB/s> anchor=<MiB/s> ratio=<ours/anchor>
set -euo pipefail

source "$(dirname "$0")/release_build.sh"
source "$(dirname "$0")/ssh_anchor.sh"
bytes=${STREAM_BYTES:-1073741824}

ssh_anchor_install
build_release lw_peer_link
tool=$root/build/release/bench/lw_peer_link

work=$(mktemp -d "${TMPDIR:-/tmp}/lw-link-vs-ssh.XXXXXX")
pids=()
trap ssh_anchor_stop_all EXIT

# Ours: the host's heap set-up is the benchmark program's own (see platform/heap.h).
ours=$("$tool" stream --bytes "$bytes" | tee "$work/ours.log" | awk -F= '/^MiB\/s=/ { print $2 }')
grep -v '^MiB/s=' "$work/ours.log"

"$tool" sink --port-file "$work/sink.port" > "$work/sink.log" & sink_pid=$!
pids+=("$sink_pid")
for _ in $(seq 1 200); do [[ -s "$work/sink.port" ]] && break; sleep 0.05; done
sink_port=$(cat "$work/sink.port")

ssh_anchor_forward "$sink_port"

"$tool" source --port "$ssh_forward_port" --bytes "$bytes"
wait "$sink_pid"
grep -v '^MiB/s=' "$work/sink.log" | sed 's/^sink:/ssh -L:/'
anchor=$(awk -F= '/^MiB\/s=/ { print $2 }' "$work/sink.log")

print_load
label=$(awk -v b="$bytes" 'BEGIN { if (b == 1073741824) print "1GiB"; else printf "%dB", b }')
awk -v o="$ours" -v a="$anchor" -v l="$label" 'BEGIN {
    ratio = a > 0 ? sprintf("%.2f", o / a) : "inf"
    printf "stream %s: ours=%.1f anchor=%.1f ratio=%s\n", l, o, a, ratio
}'
