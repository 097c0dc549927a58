#!/usr/bin/env bash
# Reruns the measurements behind SCALING.md: the time-stepped engine on one or two threads and
# one or two MPI ranks, at 10^6 and 10^7 spheres; 4 ranks at 10^6; 2 ranks with glibc keeping
# freed memory; the four again beside a busy program. Not run by the tests. Prints one
# tab-separated line a run; `seconds` covers the steps only, `wall` the whole process (start-up
# is their difference), `rss_mb` each process's peak.
#
#   tools/scaling.sh [build/gasbox-lab] > runs.tsv
#   REPEAT=5 SIZES="1000000" tools/scaling.sh
#   MAIN=0 FOUR=0 TUNED=0 BUSY_SIZES=10000000 REPEAT=2 tools/scaling.sh   # busy, 10^7 only
set -euo pipefail

BIN=${1:-build/gasbox-lab}
REPEAT=${REPEAT:-3}
SIZES=${SIZES:-"1000000 10000000"}
BUSY=${BUSY:-1}     # also measure BUSY_SIZES (10^6) beside `yes > /dev/null`
FOUR=${FOUR:-1}     # also 4 ranks on the 2 cores, for their halo figures
MAIN=${MAIN:-1}     # the four configurations at each size
TUNED=${TUNED:-1}   # also 2 ranks with glibc keeping freed memory instead of unmapping it
LIMIT=${LIMIT:-300} # seconds before a run is stopped
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1

# The box keeps the classic density of 10 spheres a unit volume at every size.
box_of() { python3 -c "print(f'{($1 / 10) ** (1 / 3):.6f}')"; }
steps_of() { if [ "$1" -ge 10000000 ]; then echo 10; else echo 40; fi; }

# run LABEL N RANKS THREADS: RANKS 0 runs without mpirun.
run() {
  local label=$1 n=$2 ranks=$3 threads=$4
  local box steps json="$WORK/run.json"
  box=$(box_of "$n")
  steps=$(steps_of "$n")
  rm -f "$json" "$WORK"/rss.*
  local gas=(--particles "$n" --box "$box" --packing-fraction 0.05 --rng philox
    --velocities maxwell --steps "$steps" --threads "$threads" --quiet --json "$json")
  local start end
  start=$(date +%s.%N)
  if [ "$ranks" -eq 0 ]; then
    timeout "$LIMIT" /usr/bin/time -f %M -o "$WORK/rss.0" "$BIN" "${gas[@]}" >/dev/null
  else
    timeout "$LIMIT" mpirun -q -np "$ranks" --bind-to none --oversubscribe ${MPIRUN_ENV:-} \
      sh -c 'exec /usr/bin/time -f %M -o "$0/rss.$OMPI_COMM_WORLD_RANK" "$@"' "$WORK" \
      "$BIN" "${gas[@]}" >/dev/null
  fi
  end=$(date +%s.%N)
  python3 - "$json" "$label" "$n" "$ranks" "$threads" "$steps" "$start" "$end" "$WORK" <<'EOF'
import glob, json, sys
path, label, n, ranks, threads, steps, start, end, work = sys.argv[1:]
t = json.load(open(path))["timing"]
rss = [int(open(f).read().split()[-1]) // 1024 for f in sorted(glob.glob(work + "/rss.*"))]
tr = t.get("rank_traffic", {})
print("\t".join(str(x) for x in [
    label, n, ranks, threads, steps, f"{t['seconds']:.3f}", f"{float(end) - float(start):.1f}",
    f"{t['seconds'] / int(steps) * 1e3:.1f}", f"{t['particle_steps_per_second']:.4g}",
    "/".join(map(str, rss)), f"{tr.get('halo_bytes_per_step', 0):.0f}",
    f"{tr.get('halo_messages_per_step', 0):.0f}", f"{tr.get('moved_bytes_per_step', 0):.0f}",
    f"{tr.get('sum_bytes_per_step', 0):.0f}"]), flush=True)
EOF
}

echo -e "label\tN\tranks\tthreads\tsteps\tseconds\twall\tms_per_step\tparticle_steps_per_s\trss_mb\thalo_B\thalo_msgs\tmoved_B\tsum_B"
for n in $SIZES; do
  [ "$MAIN" = 1 ] || break
  for rep in $(seq "$REPEAT"); do
    run "1 thread" "$n" 0 1
    run "2 threads" "$n" 0 2
    run "np 1" "$n" 1 1
    run "np 2" "$n" 2 1
  done
done
if [ "$FOUR" = 1 ]; then
  for rep in $(seq "$REPEAT"); do run "np 4 (oversubscribed)" 1000000 4 1; done
fi
if [ "$TUNED" = 1 ]; then
  # The step's large scratch vectors are allocated afresh each step; beyond glibc's mmap
  # threshold every allocation maps and zeroes new pages.
  tunables=glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=1000000000000
  for n in $SIZES; do
    for rep in $(seq "$REPEAT"); do
      run "2 threads" "$n" 0 2
      run "np 2" "$n" 2 1
      MPIRUN_ENV="-x GLIBC_TUNABLES=$tunables" run "np 2, no mmap" "$n" 2 1
    done
  done
fi
if [ "$BUSY" = 1 ]; then
  yes >/dev/null &
  busy=$!
  trap 'kill "$busy" 2>/dev/null; rm -rf "$WORK"' EXIT
  for n in ${BUSY_SIZES:-1000000}; do
    for rep in $(seq "$REPEAT"); do
      run "busy: 1 thread" "$n" 0 1
      run "busy: 2 threads" "$n" 0 2
      run "busy: np 1" "$n" 1 1
      run "busy: np 2" "$n" 2 1
    done
  done
fi
