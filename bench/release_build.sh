# Sourced by the benchmark scripts: moves to the repository root (as $root), builds what a script
# runs with the release preset, and prints the machine's load, which every timing depends on.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# build_release <target>...: the targets, built with the release preset, quietly.
build_release() {
    cmake --preset release >/dev/null
    cmake --build --preset release -j "$(nproc)" --target "$@" >/dev/null
}

print_load() {
    echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
}
