#!/usr/bin/env bash
# 1 GiB of stream packets through a paired peer over 127.0.0.1 (sealed with
# ChaCha20-Poly1305, in 64 KiB packets), next to 1 GiB through `ssh -L` to a local sink on the
# same machine in the same run, with a throwaway sshd on 127.0.0.1 using
# chacha20-poly1305@openssh.com. Both are timed at the receiving end, from the first byte to
# the last. Installs openssh-server and openssh-client when missing (scripts/setup); removes
# everything it started and made. STREAM_BYTES overrides the amount.
# The last line reads: stream 1GiB: ours=<MiB/s> anchor=<MiB/s> ratio=<ours/anchor>
set -euo pipefail

source "$(dirname "$0")/release_build.sh"
bytes=${STREAM_BYTES:-1073741824}

if [[ ! -x /usr/sbin/sshd ]] || ! command -v ssh >/dev/null || ! command -v ssh-keygen >/dev/null; then
    "$root/scripts/setup" >&2
fi

build_release lw_peer_link
tool=$root/build/release/bench/lw_peer_link

work=$(mktemp -d "${TMPDIR:-/tmp}/lw-link-vs-ssh.XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
    [[ ${made_run_sshd:-0} -eq 1 ]] && rmdir /run/sshd 2>/dev/null || true
}
trap cleanup EXIT

# Waits until something listens on 127.0.0.1:$1, without connecting to it (a connection to
# the forwarded port would reach the sink, which takes only one).
wait_for_port() {
    for _ in $(seq 1 400); do
        if [[ -n $(ss -Hltn "sport = :$1") ]]; then
            return 0
        fi
        sleep 0.05
    done
    echo "nothing listens on 127.0.0.1:$1" >&2
    return 1
}

# Ours: the host's heap set-up is the benchmark program's own (see platform/heap.h).
ours=$("$tool" stream --bytes "$bytes" | tee "$work/ours.log" | awk -F= '/^MiB\/s=/ { print $2 }')
grep -v '^MiB/s=' "$work/ours.log"

# The anchor: a private sshd with its own keys and configuration, nothing from the system's.
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/client_key"
cp "$work/client_key.pub" "$work/authorized_keys"
chmod 600 "$work/authorized_keys"
ssh_port=$("$tool" free-port)
cat > "$work/sshd_config" <<CONFIG
ListenAddress 127.0.0.1
Port $ssh_port
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
PidFile $work/sshd.pid
Ciphers chacha20-poly1305@openssh.com
Compression no
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
AllowTcpForwarding local
LogLevel ERROR
CONFIG
# sshd insists on its privilege-separation folder.
made_run_sshd=0
if [[ ! -d /run/sshd ]]; then
    mkdir -p /run/sshd && made_run_sshd=1
fi
/usr/sbin/sshd -D -f "$work/sshd_config" -E "$work/sshd.log" & pids+=($!)
wait_for_port "$ssh_port"

"$tool" sink --port-file "$work/sink.port" > "$work/sink.log" & sink_pid=$!
pids+=("$sink_pid")
for _ in $(seq 1 200); do [[ -s "$work/sink.port" ]] && break; sleep 0.05; done
sink_port=$(cat "$work/sink.port")

forward_port=$("$tool" free-port)
ssh -N -T -p "$ssh_port" -i "$work/client_key" \
    -o BatchMode=yes -o IdentitiesOnly=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o Ciphers=chacha20-poly1305@openssh.com -o Compression=no -o ExitOnForwardFailure=yes -o LogLevel=ERROR \
    -L "127.0.0.1:$forward_port:127.0.0.1:$sink_port" "$(id -un)@127.0.0.1" & pids+=($!)
wait_for_port "$forward_port"

"$tool" source --port "$forward_port" --bytes "$bytes"
wait "$sink_pid"
grep -v '^MiB/s=' "$work/sink.log" | sed 's/^sink:/ssh -L:/'
anchor=$(awk -F= '/^MiB\/s=/ { print $2 }' "$work/sink.log")

print_load
label=$(awk -v b="$bytes" 'BEGIN { if (b == 1073741824) print "1GiB"; else printf "%dB", b }')
awk -v o="$ours" -v a="$anchor" -v l="$label" 'BEGIN {
    ratio = a > 0 ? sprintf("%.2f", o / a) : "inf"
    printf "stream %s: ours=%.1f anchor=%.1f ratio=%s\n", l, o, a, ratio
}'
