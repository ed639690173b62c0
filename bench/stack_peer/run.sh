#!/bin/bash
# Stacks every set of a folder with the add-on (build/release) and with
# siril-cli (winsorized clip 3/3: its plain sigma clip rejected nothing on
# these sets; additive normalization: its additive-with-scale one multiplied
# the stack about its sky by about 1.55, stars and noise alike) in the same
# run, and prints one table row per set and stacker: sky noise, trail and
# hot-pixel residues (in the stack's noise; sky_sigma_mean and _max are the
# mean and largest residue at as many plain sky points, what noise alone
# gives), bright-star flux against truth, sky shift from the truth per
# channel, black pixels in the logged crop.
#   bench/stack_peer/run.sh [SETS_DIR] [key=value ...]   (or VELMORA_STACK_SETS)
# A set is a folder of light_*.tif with the truth.json that make_sets.py
# writes (python3 make_sets.py OUT --n 5 --trail 2 --hot 60 ...).
# Extra key=value pairs go to the add-on's stack job (drizzle=1, ...).
set -u
here=$(cd "$(dirname "$0")" && pwd)
sets=${1:-${VELMORA_STACK_SETS:-}}
[ $# -gt 0 ] && shift
if [ -z "$sets" ] || [ ! -d "$sets" ]; then
  echo "No sets folder: pass one as the first argument or in VELMORA_STACK_SETS (make one with make_sets.py)." >&2
  exit 2
fi
command -v siril-cli > /dev/null || echo "siril-cli is absent: only the add-on's rows follow." >&2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
py=/usr/bin/python3
printf '%-12s %-8s %s\n' set stacker figures
for dir in "$sets"/*/; do
  name=$(basename "$dir")
  ls "$dir"/light_*.tif > /dev/null 2>&1 || continue
  out=$work/$name-addon
  node "$here/stack.js" "$dir" "$out" "$@" > /dev/null
  printf '%-12s %-8s %s\n' "$name" addon "$($py "$here/judge.py" "$dir" "$out/stack.tif" "$out/result.log")"
  command -v siril-cli > /dev/null || continue
  peer=$work/$name-siril
  mkdir -p "$peer/work"
  for f in "$dir"/light_*.tif; do ln -s "$(readlink -f "$f")" "$peer/work/"; done
  cat > "$peer/stack.ssf" <<SSF
requires 1.0.0
cd $peer/work
convert light -out=./seq
cd seq
register light
stack r_light rej w 3 3 -norm=add -out=../../stack
close
SSF
  if siril-cli -s "$peer/stack.ssf" > "$peer/siril.log" 2>&1; then
    printf '%-12s %-8s %s\n' "$name" siril "$($py "$here/judge.py" "$dir" "$peer/stack.fit")"
  else
    printf '%-12s %-8s %s\n' "$name" siril "failed: $(tail -1 "$peer/siril.log")"
  fi
done
