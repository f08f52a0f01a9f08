#!/usr/bin/env bash
# A/B comparison of two versions of the project on this machine, in one run.
#
#   bench/ab.sh [options] A B
#
# A and B are each a source tree, a build folder (one with a CMakeCache.txt, used as it is, with
# its own benchmarks) or a commit of the repository this script is in. Source trees and commits
# are copied into a scratch folder (a tree without its build/ and .git/) and built there with
# the default preset, benchmarks on. Unless --own-bench is given, the copies get this script's
# own bench/ folder, so that one instrument measures both versions.
#
# The benchmarks then run alternately, A, B, A, B, ..., RUNS times each, with
# ZVSR_BENCH_REPORT_ONLY=1 so that a missed target does not end the comparison. Every figure
# the benchmarks print as `metric NAME VALUE` is collected; the table shows each figure's median
# over the runs for A and for B, their range, and B/A.
#
# Options:
#   --runs N        runs of each side (default 5)
#   --quick         run the benchmarks with --quick (a smoke run of the script itself)
#   --own-bench     build each source tree with its own bench/ folder
#   --taskset CPUS  run every benchmark under `taskset -c CPUS` (e.g. 1 pins both processes of
#                   a case to one CPU: steadier latency, no thread scaling)
#   --jobs N        build jobs (default: at most 6)
#   --keep          keep the scratch folder (sources, builds, every run's output)
set -euo pipefail

usage() {
    sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'
    exit "${1:-64}"
}

runs=5
quick=""
own_bench=0
taskset_cpus=""
jobs=$(( $(nproc) < 6 ? $(nproc) : 6 ))
keep=0
sides=()
while [ $# -gt 0 ]; do
    case "$1" in
        --runs) runs="$2"; shift 2 ;;
        --quick) quick="--quick"; shift ;;
        --own-bench) own_bench=1; shift ;;
        --taskset) taskset_cpus="$2"; shift 2 ;;
        --jobs) jobs="$2"; shift 2 ;;
        --keep) keep=1; shift ;;
        -h|--help) usage 0 ;;
        -*) echo "ab.sh: unknown option $1" >&2; usage ;;
        *) sides+=("$1"); shift ;;
    esac
done
[ "${#sides[@]}" -eq 2 ] || usage
case "$runs" in ''|*[!0-9]*|0) echo "ab.sh: --runs takes a positive number" >&2; exit 64 ;; esac

here=$(cd "$(dirname "$0")" && pwd)  # this script's bench/ folder: the instrument
repo=$(cd "$here/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zvsr-ab-XXXXXX")
cleanup() {
    if [ "$keep" -eq 1 ]; then
        echo "ab.sh: kept $work"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT

benches=(transport_bench interfaces_callback_bench)
bench_paths=(bench/host/transport_bench bench/interfaces/interfaces_callback_bench)

build_failed() {
    echo "ab.sh: $1: the build failed:" >&2
    tail -n 30 "$work/$1-build.log" >&2
    exit 1
}

# Puts a buildable copy of side $1 (A or B) from $2 into $work/$1 and prints its build folder.
prepare() {
    local name="$1" from="$2" src="$work/$1"
    if [ -f "$from/CMakeCache.txt" ]; then
        echo "ab.sh: $name: build folder $from (its own benchmarks)" >&2
        cmake --build "$from" --target "${benches[@]}" -j "$jobs" >"$work/$name-build.log" 2>&1 ||
            build_failed "$name"
        (cd "$from" && pwd)
        return
    fi
    mkdir -p "$src"
    if [ -d "$from" ]; then
        [ -f "$from/CMakePresets.json" ] ||
            { echo "ab.sh: $name: $from is neither a source tree nor a build folder" >&2; exit 64; }
        echo "ab.sh: $name: source tree $from" >&2
        tar -C "$from" --exclude=./build --exclude=./.git -cf - . | tar -C "$src" -xf -
    elif git -C "$repo" rev-parse --verify --quiet "$from^{commit}" >/dev/null; then
        echo "ab.sh: $name: commit $(git -C "$repo" rev-parse --short "$from^{commit}")" \
             "of $repo" >&2
        git -C "$repo" archive --format=tar "$from^{commit}" | tar -C "$src" -xf -
    else
        echo "ab.sh: $name: $from is no folder and no commit of $repo" >&2
        exit 64
    fi
    if [ "$own_bench" -eq 0 ]; then
        rm -rf "$src/bench"
        mkdir -p "$src/bench"
        tar -C "$here" --exclude=./build -cf - . | tar -C "$src/bench" -xf -
    fi
    echo "ab.sh: $name: building in $src/build/default" >&2
    if ! { (cd "$src" && cmake --preset default -DZVSR_BUILD_BENCH=ON) &&
           cmake --build "$src/build/default" --target "${benches[@]}" -j "$jobs"; } \
           >"$work/$name-build.log" 2>&1; then
        build_failed "$name"
    fi
    echo "$src/build/default"
}

# What a side is, for the table's heading.
describe() {
    if [ -d "$1" ]; then
        (cd "$1" && pwd)
    else
        echo "commit $(git -C "$repo" log -1 --format='%h %s' "$1^{commit}")"
    fi
}

build_a=$(prepare A "${sides[0]}")
build_b=$(prepare B "${sides[1]}")

runner=()
[ -n "$taskset_cpus" ] && runner=(taskset -c "$taskset_cpus")
mkdir -p "$work/runs"
started=$(date +%s)
for ((i = 1; i <= runs; i++)); do
    for side in A B; do
        if [ "$side" = A ]; then build="$build_a"; else build="$build_b"; fi
        for k in "${!benches[@]}"; do
            out="$work/runs/$side-$i-${benches[$k]}.txt"
            # The environment, not --report-only: benchmarks older than the flag still run.
            if ! ZVSR_BENCH_REPORT_ONLY=1 "${runner[@]}" "$build/${bench_paths[$k]}" $quick \
                   >"$out" 2>&1; then
                echo "ab.sh: $side run $i: ${benches[$k]} failed:" >&2
                tail -n 20 "$out" >&2
                keep=1
                exit 1
            fi
            if ! grep -q '^metric ' "$out"; then
                echo "ab.sh: $side: ${benches[$k]} printed no metric lines (older than them?)" >&2
            fi
            grep '^metric ' "$out" | sed "s/^metric /$side /" >>"$work/metrics.txt" || true
        done
        echo "ab.sh: $side run $i of $runs done ($(( $(date +%s) - started )) s)" >&2
    done
done

# The figures that answer the comparison first, then every other one, in the order printed.
headline="transport.twoway_ratio transport.twoway.cpu_us_per_call transport.raw.cpu_us_per_call
transport.twoway_cpu_ratio transport.twoway_off_ratio transport.twoway_off.cpu_us_per_call
transport.twoway_lane_ratio transport.oneway_ratio transport.oneway.cpu_us_per_call
transport.threads8.rate_median transport.threads8_ratio transport.threads8.cpu_us_per_call
callback.proxy_ratio callback.proxy_round_ratio_median callback.proxy.cpu_us_per_call
callback.proxy_cpu_ratio"

echo
echo "A: $(describe "${sides[0]}")"
echo "B: $(describe "${sides[1]}")"
echo "$runs runs of each, alternating A and B${quick:+ (quick)}" \
     "${taskset_cpus:+under taskset -c $taskset_cpus }- medians over the runs"
awk -v headline="$headline" '
    function median(list,    n, v, i, j, t) {
        n = split(list, v, " ")
        for (i = 2; i <= n; i++) {  # insertion sort: a handful of values
            t = v[i] + 0
            for (j = i - 1; j >= 1 && v[j] + 0 > t; j--) v[j + 1] = v[j]
            v[j + 1] = t
        }
        lo = v[1]; hi = v[n]
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    function fmt(v) { return (v >= 1000 || v <= -1000) ? sprintf("%.0f", v) : sprintf("%.4g", v) }
    function cell(side, name,    m) {
        if (!((side, name) in values)) { cellText = sprintf("%-32s", "-"); return "" }
        m = median(values[side, name])
        cellText = sprintf("%-32s", sprintf("%-9s [%s..%s]", fmt(m), fmt(lo), fmt(hi)))
        return m
    }
    function row(name,    a, b, ta, ratio) {
        a = cell("A", name); ta = cellText
        b = cell("B", name)
        ratio = (a != "" && b != "" && a + 0 != 0) ? sprintf("%.3f", b / a) : "-"
        printf "%-36s %s %s %s\n", name, ta, cellText, ratio
        shown[name] = 1
    }
    {
        if (!(($1, $2) in values)) values[$1, $2] = $3; else values[$1, $2] = values[$1, $2] " " $3
        if (!($2 in seen)) { seen[$2] = 1; order[++count] = $2 }
    }
    END {
        printf "%-36s %-32s %-32s %s\n", "figure", "A median [min..max]", "B median [min..max]",
               "B/A"
        n = split(headline, names, /[ \n]+/)
        for (i = 1; i <= n; i++) if (names[i] in seen) row(names[i])
        print ""
        for (i = 1; i <= count; i++) if (!(order[i] in shown)) row(order[i])
    }
' "$work/metrics.txt"
