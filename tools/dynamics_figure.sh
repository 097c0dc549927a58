#!/bin/sh
# Draws docs/dynamics.png: the time-stepped model against the event-driven one for the same
# gas (20000 spheres in walls, packing fraction 0.2), as the step grows. Usage: from the
# repository root, after a build: tools/dynamics_figure.sh [build directory]
set -eu
build=${1:-build}
lab="$build/gasbox-lab"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
r=0.13365   # 20000 spheres fill 0.2 of the box of 10
T=20        # simulated time of every run
figure() { python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print(d['results'][sys.argv[2]])" "$@"; }
: > "$work/step.dat"
for frac in 0.01 0.02 0.05 0.1 0.2 0.4; do
  # A sphere moves about 0.5 per unit time: dt = frac * r / 0.5.
  dt=$(python3 -c "print($frac * $r / 0.5)")
  steps=$(python3 -c "print(round($T / $dt))")
  "$lab" --particles 20000 --radius $r --init random --dt "$dt" --steps "$steps" --quiet \
    --json "$work/s.json" > /dev/null
  echo "$frac $(figure "$work/s.json" compressibility) $(python3 -c "import json; print(json.load(open('$work/s.json'))['timing']['seconds'])")" >> "$work/step.dat"
done
"$lab" --dynamics event --particles 20000 --radius $r --dt 0.5 --steps $((T * 2)) --quiet \
  --json "$work/e.json" > /dev/null
zevent=$(figure "$work/e.json" compressibility)
tevent=$(python3 -c "import json; print(json.load(open('$work/e.json'))['timing']['seconds'])")
zcs=$(figure "$work/e.json" carnahan_starling)
cat "$work/step.dat" >&2
echo "event: Z $zevent in $tevent s; Carnahan-Starling $zcs" >&2
gnuplot <<GP
set terminal pngcairo size 1200,450 font 'sans,10'
set output 'docs/dynamics.png'
set multiplot layout 1,2 title "20000 spheres in walls, packing fraction 0.2, simulated time $T"
set logscale x
set xlabel 'distance a sphere moves in a time step, in radii'
set ylabel 'Z = P V / N k T'
set key bottom left
set title 'Pressure'
plot '$work/step.dat' using 1:2 with linespoints lw 2 pt 7 lc rgb '#4477aa' title 'time steps', \
     $zevent with lines lw 2 lc rgb '#cc3311' title 'event-driven (exact)', \
     $zcs with lines dt 2 lw 2 lc rgb '#228833' title 'Carnahan-Starling (bulk)'
set title 'Cost'
set ylabel 'run time, s'
set logscale y
set key top right
plot '$work/step.dat' using 1:3 with linespoints lw 2 pt 7 lc rgb '#4477aa' title 'time steps', \
     $tevent with lines lw 2 lc rgb '#cc3311' title 'event-driven'
unset multiplot
GP
