# Sourced by the benchmark scripts that compare with `ssh -L` on the same machine in the same run:
# a throwaway sshd on 127.0.0.1 with its own keys and configuration, nothing from the system's,
# using chacha20-poly1305@openssh.com, and a local forward through it. The caller provides $root,
# $work (a private folder it removes), $tool (a program with a free-port command) and the pids
# array its cleanup stops; its cleanup also runs `ssh_anchor_cleanup`.

# Installs openssh-server and openssh-client when missing (scripts/setup --tests).
ssh_anchor_install() {
    if [[ ! -x /usr/sbin/sshd ]] || ! command -v ssh >/dev/null || ! command -v ssh-keygen >/dev/null; then
        "$root/scripts/setup" --tests >&2
    fi
}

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

made_run_sshd=0

# ssh_anchor_forward <target port>: starts the sshd and `ssh -L` from a free local port to
# 127.0.0.1:<target port>; sets $ssh_forward_port once it listens.
ssh_anchor_forward() {
    local target=$1
    ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
    ssh-keygen -q -t ed25519 -N '' -f "$work/client_key"
    cp "$work/client_key.pub" "$work/authorized_keys"
    chmod 600 "$work/authorized_keys"
    local ssh_port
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
    if [[ ! -d /run/sshd ]]; then
        mkdir -p /run/sshd && made_run_sshd=1
    fi
    /usr/sbin/sshd -D -f "$work/sshd_config" -E "$work/sshd.log" & pids+=($!)
    wait_for_port "$ssh_port"

    ssh_forward_port=$("$tool" free-port)
    ssh -N -T -p "$ssh_port" -i "$work/client_key" \
        -o BatchMode=yes -o IdentitiesOnly=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
        -o Ciphers=chacha20-poly1305@openssh.com -o Compression=no -o ExitOnForwardFailure=yes -o LogLevel=ERROR \
        -L "127.0.0.1:$ssh_forward_port:127.0.0.1:$target" "$(id -un)@127.0.0.1" & pids+=($!)
    wait_for_port "$ssh_forward_port"
}

ssh_anchor_cleanup() {
    [[ $made_run_sshd -eq 1 ]] && rmdir /run/sshd 2>/dev/null || true
}

# The EXIT trap of a script using the anchor: stops and reaps every process in $pids, removes
# $work, then the anchor's own processes and files.
ssh_anchor_stop_all() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
    ssh_anchor_cleanup
}
