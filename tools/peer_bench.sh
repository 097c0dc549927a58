#!/bin/sh
# The point-gas cases side by side: LAMMPS (serial, Debian's `lammps`) and gasbox-lab with 1 and
# 2 threads, alternating, three rounds; prints each loop time and the medians.
# Usage: tools/peer_bench.sh [BUILD]   (BUILD defaults to build)
set -eu
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
lab="$here/$build/gasbox-lab"
lmp=$(command -v lmp || true)
[ -x "$lab" ] || { echo "peer_bench: build $lab first (make)" >&2; exit 1; }
[ -n "$lmp" ] || { echo "peer_bench: LAMMPS not found; sudo apt-get install lammps" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

lammps() {  # n steps -> loop seconds
  (cd "$work" && OMP_NUM_THREADS=1 "$lmp" -in "$here/bench/peers/lammps-point-gas.in" \
    -var n "$1" -var steps "$2" -log none -screen screen.txt >/dev/null)
  sed -n 's/^Loop time of \([0-9.e+-]*\) .*/\1/p' "$work/screen.txt"
}
gasbox() {  # n steps threads -> loop seconds
  "$lab" --particles "$1" --steps "$2" --threads "$3" --tracer none --quiet \
    --json "$work/run.json" >/dev/null
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["timing"]["seconds"])' \
    "$work/run.json"
}
median() { sort -g | sed -n 2p; }

for case in "1000000 100" "100000 1000"; do
  set -- $case
  : >"$work/l"; : >"$work/g1"; : >"$work/g2"
  for round in 1 2 3; do
    lammps "$1" "$2" >>"$work/l"
    gasbox "$1" "$2" 1 >>"$work/g1"
    gasbox "$1" "$2" 2 >>"$work/g2"
  done
  l=$(median <"$work/l"); g1=$(median <"$work/g1"); g2=$(median <"$work/g2")
  echo "N=$1 steps=$2: LAMMPS $(paste -sd' ' "$work/l") s (median $l); gasbox 1 thread" \
    "$(paste -sd' ' "$work/g1") s (median $g1); 2 threads $(paste -sd' ' "$work/g2") s" \
    "(median $g2); ratio $(python3 -c "print(f'{$l/$g1:.2f} / {$l/$g2:.2f}')")"
done
