#!/usr/bin/env bash
# The agent hub left idle: its passes every 2 s over 1,000 unchanged session logs in 50 project
# folders, with 10 tmux sessions (one agent pane each), for 60 s (HUB_SECONDS to change). The
# anchor, running beside it over the same files and server at the same rate, is the least any
# watcher must do: stat every log and list the tmux panes once per pass. Both count the processor
# time of the process and its children (the tmux clients) over the same stretch. An unchanged log
# is never read again, so the target is a ratio of at most 1.5.
# The last line reads: hub idle: ours=<% of one core> anchor=<%> ratio=<ours/anchor>
set -euo pipefail
source "$(dirname "$0")/release_build.sh"
seconds=${HUB_SECONDS:-60}

build_release lw_hub_idle
print_load
idle=$root/build/release/bench/lw_hub_idle

work=$(mktemp -d)
home=$work/home
export TMUX_TMPDIR=$work/tmux
unset TMUX
mkdir -p "$home" "$TMUX_TMPDIR"
cleanup() {
    tmux kill-server 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

"$idle" setup "$home"
# Ten sessions, each with a pane that shows "claude" as its command, in the folder of one project.
for i in $(seq 0 9); do
    tmux new-session -d -s "agent$i" -c "$home/w/app$i" "bash -c 'exec -a claude sleep 100000'"
done

"$idle" hub "$home" "$seconds" >"$work/hub.out" & hub_pid=$!
"$idle" walk "$home" "$seconds" >"$work/walk.out" & walk_pid=$!
wait "$hub_pid" "$walk_pid"

echo "hub:    $(cat "$work/hub.out")"
echo "anchor: $(cat "$work/walk.out")"
awk -v hub="$(cat "$work/hub.out")" -v walk="$(cat "$work/walk.out")" 'BEGIN {
    split(hub, h, /[ =]/); split(walk, w, /[ =]/)
    ours = h[2] / h[4] * 100; anchor = w[2] / w[4] * 100
    ratio = anchor > 0 ? sprintf("%.2f", ours / anchor) : "inf"
    printf "hub idle: ours=%.3f anchor=%.3f ratio=%s\n", ours, anchor, ratio
}'
