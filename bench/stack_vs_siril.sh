#!/bin/bash
# The stack job beside siril-cli's registration and sigma stack of the same
# files, in the same session: wall seconds and peak resident memory of each.
#   bench/stack_vs_siril.sh SETS_DIR [RUNS] [OUT_DIR]
# Every folder of SETS_DIR holding TIFFs is one set (SETS_DIR itself when it
# holds TIFFs); the frames stay where they are. Each of RUNS (default 3) rounds
# runs both programs on every set, alternating which goes first, one at a time
# under /tmp/bench.lock; each row quotes the load. The job's time runs from
# my_start_job_background to its last progress line (stack_job_run.js, which
# also keeps a trace of the stages in OUT_DIR); siril's is the whole process:
# convert, register, stack. Memory is /usr/bin/time's peak RSS of the process.
# Uses the release build of this checkout.
set -euo pipefail
sets_dir=${1:?usage: bench/stack_vs_siril.sh SETS_DIR [RUNS] [OUT_DIR]}
runs=${2:-3}
out=${3:-$(mktemp -d /tmp/stack_vs_siril.XXXXXX)}
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -d "$sets_dir" ]; then echo "no such folder: $sets_dir (give a folder of sets of TIFF Lights)"; exit 2; fi
siril=$(command -v siril-cli || command -v siril || true)
[ -n "$siril" ] || echo "siril-cli is not installed: only the job is measured"

has_tiffs() { compgen -G "$1/*.tif" > /dev/null || compgen -G "$1/*.tiff" > /dev/null; }
sets=()
if has_tiffs "$sets_dir"; then sets+=("$sets_dir"); fi
for d in "$sets_dir"/*/; do d=${d%/}; if has_tiffs "$d"; then sets+=("$d"); fi; done
[ ${#sets[@]} -gt 0 ] || { echo "no folder of TIFFs in $sets_dir"; exit 2; }

run_ours() {  # set name dir round
    local o="$out/$1/ours$3"
    rm -rf "$o"; mkdir -p "$o"
    flock /tmp/bench.lock /usr/bin/time -f '%e %M' -o "$o/time" node "$here/stack_job_run.js" "$2" "$o" > "$o/run.json"
    local job_s rss
    job_s=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1])).seconds.toFixed(2))' "$o/run.json")
    rss=$(awk '{print $2}' "$o/time")
    echo "$job_s $rss"
}
run_siril() {  # set name dir round
    local o="$out/$1/siril$3" k=0 f
    rm -rf "$o"; mkdir -p "$o"
    for f in "$2"/*.tif "$2"/*.tiff; do
        [ -e "$f" ] || continue
        k=$((k + 1)); ln -s "$(readlink -f "$f")" "$o/$(printf 'light%04d.tif' $k)"
    done
    printf 'requires 1.0.0\nconvert light -out=seq\ncd seq\nregister light\nstack r_light rej s 3 3 -norm=addscale -out=../siril_stack\n' > "$o/stack.ssf"
    flock /tmp/bench.lock /usr/bin/time -f '%e %M' -o "$o/time" "$siril" -d "$o" -s "$o/stack.ssf" > "$o/siril.log" 2>&1 ||
        { echo "siril failed; see $o/siril.log" >&2; echo "nan nan"; return; }
    awk '{print $1, $2}' "$o/time"
}

printf '%-14s %5s %8s %9s %8s %9s %7s %7s  %s\n' set round ours_s ours_MiB siril_s siril_MiB time_x mem_x load
for r in $(seq 1 "$runs"); do
    for d in "${sets[@]}"; do
        name=$(basename "$d")
        if [ $((r % 2)) -eq 1 ] || [ -z "$siril" ]; then
            read -r os orss < <(run_ours "$name" "$d" "$r")
            if [ -n "$siril" ]; then read -r ss srss < <(run_siril "$name" "$d" "$r"); else ss=nan; srss=nan; fi
        else
            read -r ss srss < <(run_siril "$name" "$d" "$r")
            read -r os orss < <(run_ours "$name" "$d" "$r")
        fi
        load=$(cut -d' ' -f1-3 /proc/loadavg)
        awk -v n="$name" -v r="$r" -v os="$os" -v orss="$orss" -v ss="$ss" -v srss="$srss" -v l="$load" 'BEGIN {
            tx = (ss + 0 > 0) ? sprintf("%.2f", os / ss) : "-"; mx = (srss + 0 > 0) ? sprintf("%.2f", orss / srss) : "-";
            printf "%-14s %5s %8.2f %9.0f %8s %9s %7s %7s  %s\n", n, r, os, orss / 1024, ss, (srss + 0 > 0) ? sprintf("%.0f", srss / 1024) : "-", tx, mx, l }'
    done
done
echo "traces and logs: $out"
