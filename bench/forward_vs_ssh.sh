#!/usr/bin/env bash
# 1 GiB through a real port forward: a local source writes to the port the command-line phone
# listens on (`lw-phone forward`, used as `ssh -L` is), the phone carries it over a sealed link
# on 127.0.0.1 to a whole host with its real forwards, and the host writes it to a local sink;
# next to 1 GiB through `ssh -L` (a throwaway sshd on 127.0.0.1, chacha20-poly1305@openssh.com)
# to a sink, in the same run. Both are timed at the sink, from the first byte to the last.
# Installs openssh-server and openssh-client when missing (scripts/setup --tests); removes everything
# it started and made. FORWARD_BYTES overrides the amount.
# The last line reads: forward 1GiB: ours=<MiB/s> anchor=<MiB/s> ratio=<ours/anchor>
set -euo pipefail

source "$(dirname "$0")/release_build.sh"
source "$(dirname "$0")/ssh_anchor.sh"
bytes=${FORWARD_BYTES:-1073741824}

ssh_anchor_install
build_release lw_peer_link lw_forward_host lw-phone
tool=$root/build/release/bench/lw_peer_link
host_tool=$root/build/release/bench/lw_forward_host
phone=$root/build/release/tests/lw-phone

work=$(mktemp -d "${TMPDIR:-/tmp}/lw-forward-vs-ssh.XXXXXX")
pids=()
trap ssh_anchor_stop_all EXIT

# wait_for_file <file>: until it exists and is not empty.
wait_for_file() {
    for _ in $(seq 1 400); do
        [[ -s "$1" ]] && return 0
        sleep 0.05
    done
    echo "$1 never appeared" >&2
    return 1
}

# start_sink <name>: a sink that takes one connection; sets $sink_pid and $sink_port.
start_sink() {
    "$tool" sink --port-file "$work/$1.port" > "$work/$1.log" & sink_pid=$!
    pids+=("$sink_pid")
    wait_for_file "$work/$1.port"
    sink_port=$(cat "$work/$1.port")
}

# Ours: host, phone and sink are each their own process.
"$host_tool" --state "$work/phone.json" --ready-file "$work/host.ready" & pids+=($!)
wait_for_file "$work/host.ready"
start_sink ours
"$phone" forward --state "$work/phone.json" --port "$sink_port" --port-file "$work/phone.port" \
    > "$work/phone.log" 2>&1 & pids+=($!)
wait_for_file "$work/phone.port"
"$tool" source --port "$(cat "$work/phone.port")" --bytes "$bytes"
wait "$sink_pid"
grep -v '^MiB/s=' "$work/ours.log" | sed 's/^sink:/forward:/'
ours=$(awk -F= '/^MiB\/s=/ { print $2 }' "$work/ours.log")

# The anchor.
start_sink anchor
ssh_anchor_forward "$sink_port"
"$tool" source --port "$ssh_forward_port" --bytes "$bytes"
wait "$sink_pid"
grep -v '^MiB/s=' "$work/anchor.log" | sed 's/^sink:/ssh -L:/'
anchor=$(awk -F= '/^MiB\/s=/ { print $2 }' "$work/anchor.log")

print_load
label=$(awk -v b="$bytes" 'BEGIN { if (b == 1073741824) print "1GiB"; else printf "%dB", b }')
awk -v o="$ours" -v a="$anchor" -v l="$label" 'BEGIN {
    ratio = a > 0 ? sprintf("%.2f", o / a) : "inf"
    printf "forward %s: ours=%.1f anchor=%.1f ratio=%s\n", l, o, a, ratio
}'
