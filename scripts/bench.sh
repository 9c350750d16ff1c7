#!/usr/bin/env bash
# Runs the benchmark program under Wine and prints its figures (Markdown).
# Usage: bench.sh BUILD_DIR [--tree release|test] [--out FILE] [benchmark arguments...]
#   --tree release (default): builds the optimised tree (cmake --preset release,
#                  into build-release/) and measures the module code from it;
#                  the test tree's unoptimised, trap-checked code would distort
#                  every ratio.
#   --tree test:   measures the code as the test tree built it.
#   --out FILE:    also writes the printed figures to FILE.
#   --profile CASE: samples one JSON operation (parse4k, reply4k, build-box,
#                  build-check) and prints the functions it spends its time in.
# Benchmark arguments: --only json,strings,ipc,check  --runs N  --run-ms MS
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "$1" && pwd); shift

tree=release
out=
profile=
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --tree) tree=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --profile) profile=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done

case "$tree" in
  release)
    measured="$root/build-release"
    echo "bench: building the release tree in $measured" >&2
    cmake --preset release -S "$root" >/dev/null
    cmake --build "$measured" -j "$(( $(nproc) < 6 ? $(nproc) : 6 ))" --target corvid_bench >&2
    ;;
  test) measured="$build" ;;
  *) echo "bench.sh: --tree release or --tree test" >&2; exit 2 ;;
esac
exe="$measured/bin/corvid_bench.exe"
[ -f "$exe" ] || { echo "bench.sh: $exe was not built" >&2; exit 1; }

# A small suite in a temporary folder, laid out as an installed one: the
# benchmark program is its host, with ExceptionHandler32.dll and install.cfg
# beside it; the module and the trusted signed IPC library below.
suite=$(mktemp -d "${TMPDIR:-/tmp}/corvid-bench-suite.XXXXXX")
trap 'rm -rf "$suite"' EXIT
mkdir -p "$suite/modules/common" "$suite/modules/CorvidRemote"
cp "$exe" "$measured/bin/ExceptionHandler32.dll" "$suite/"
# Its time kept: a file written in the last seconds is read on every run.
cp -p "$root/tools/demo/install.cfg" "$suite/"
cp "$measured/bin/CorvidRemoteModule.dll" "$suite/modules/CorvidRemote/"
signed="$measured/fixtures/signing/trusted/rly_ipc32.dll"
if [ -f "$signed" ]; then
  cp "$signed" "$suite/modules/common/"
else
  echo "bench.sh: no signed rly_ipc32.dll in $measured; the module will refuse the unsigned copy" >&2
  cp "$measured/bin/rly_ipc32.dll" "$suite/modules/common/"
fi
winsuite="Z:${suite//\//\\}"
agent="$measured/bin/Vigilo.exe"
winagent="Z:${agent//\//\\}"

cpu=$(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//' || true)
[ -n "$cpu" ] || cpu="unknown CPU"
wineversion=$(wine --version 2>/dev/null || echo unknown)

if [ -n "$profile" ]; then
  samples=$(mktemp)
  timeout 120 "$here/wine-run" "$build" "$exe" --profile "$profile" >"$samples"
  head -1 "$samples"
  grep '^lib ' "$samples" | sort -k2 -n -r | awk '{ printf "%8d  %s (library)\n", $2, $3 }'
  i686-w64-mingw32-nm -C --defined-only "$exe" | python3 -c '
import bisect, sys, collections
symbols = []
for line in open(sys.argv[1]) if False else sys.stdin:
    parts = line.rstrip("\n").split(" ", 2)
    if len(parts) == 3 and parts[1] in "tTwW":
        symbols.append((int(parts[0], 16), parts[2]))
symbols.sort()
starts = [a for a, _ in symbols]
counts = collections.Counter()
for line in open(sys.argv[1]):
    if line.startswith("exe "):
        address = int(line.split()[1], 16)
        i = bisect.bisect_right(starts, address) - 1
        counts[symbols[i][1] if i >= 0 else "?"] += 1
for name, count in counts.most_common(25):
    print("%8d  %s" % (count, name[:160]))
' "$samples"
  rm -f "$samples"
  exit 0
fi

run() {
  timeout 600 "$here/wine-run" "$build" "$suite/$(basename "$exe")" --cpu "$cpu" --wine "$wineversion" --suite "$winsuite" --agent "$winagent" "${args[@]}"
}
if [ -n "$out" ]; then
  run | tee "$out"
else
  run
fi
