# Sourced by the app benchmarks after release_build.sh: a desktop of the script's own — an X
# server (Xvfb), a private session bus and the tests' stand-in tray host (tray-watcher, built by
# the caller) — all stopped when the script exits. Sets $scratch (a private folder), DISPLAY,
# DBUS_SESSION_BUS_ADDRESS and $watcher_log, where the tray host writes one "registered <name>
# <ns>" line per item.

scratch=$(mktemp -d "${TMPDIR:-/tmp}/lw-bench-app-XXXXXX")
desktop_pids=()
stop_desktop() {
    local pid
    for pid in "${desktop_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${desktop_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$scratch"
}
trap stop_desktop EXIT

for program in Xvfb dbus-daemon; do
    command -v "$program" >/dev/null || { echo "$program is not installed (scripts/setup --tests installs it)" >&2; exit 1; }
done

# wait_for <seconds> <command...>: polls every 10 ms until the command succeeds.
wait_for() {
    local deadline=$(( $(date +%s) + $1 )); shift
    until "$@"; do
        (( $(date +%s) < deadline )) || return 1
        sleep 0.01
    done
}

Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$scratch/display" 2>"$scratch/xvfb.log" &
desktop_pids+=($!)
wait_for 20 grep -q . "$scratch/display" || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$scratch/display")"

export DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/bus"
dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork 2>"$scratch/bus.log" &
desktop_pids+=($!)
wait_for 20 test -S "$scratch/bus" || { echo "dbus-daemon did not start" >&2; exit 1; }

watcher_log=$scratch/watcher.log
"$root/build/release/tests/tray-watcher" --stamp >"$watcher_log" 2>&1 &
desktop_pids+=($!)
wait_for 20 grep -q '^ready$' "$watcher_log" || { echo "the tray host did not start" >&2; exit 1; }

# app_env <name>: the variables of one Lanternwick instance with folders of its own (setup
# finished, away access off, no system bus: nothing reaches the network around this machine).
app_env() {
    local home=$scratch/$1
    mkdir -p "$home/config/Lanternwick" "$home/runtime"
    chmod 700 "$home/runtime"
    [[ -e $home/config/Lanternwick/defaults.json ]] ||
        echo '{"awayAccess":false,"onboarded":true}' >"$home/config/Lanternwick/defaults.json"
    echo "HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache" \
         "XDG_RUNTIME_DIR=$home/runtime DBUS_SYSTEM_BUS_ADDRESS=unix:path=$scratch/no-system-bus"
}

# registrations: how many items the tray host has seen; more_than <n>: whether it has seen more.
registrations() { grep -c '^registered ' "$watcher_log" || true; }
more_than() { (( $(registrations) > $1 )); }
