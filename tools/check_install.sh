#!/bin/sh
# The Python package installed as the README says, checked as a user would meet it: the README's
# install commands run word for word in a copy of the source tree, with a python3 that has no numpy
# first on the PATH and a home of their own; then the Python tests against the installed package,
# from another folder; a small program type-checked with mypy against the package's stubs; and
# the README's command for the build folder's module.
#
# Usage: check_install.sh SOURCE BUILD PYTHON LAB
#   SOURCE the source tree, BUILD a build folder of it (for build/gasbox-python), PYTHON the
#   interpreter with numpy and h5py that the README names, LAB the gasbox-lab the tests run.
set -eu
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
python=$3
lab=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# A python3 without numpy, first on the PATH, as on a machine with another interpreter installed.
"$python" -m venv "$work/bare"
if "$work/bare/bin/python3" -c "import numpy" 2>/dev/null; then
  echo "check_install: the bare interpreter has numpy" >&2
  exit 1
fi
PATH="$work/bare/bin:$PATH"
export PATH

# The source tree as a fresh clone has it, with the change not yet committed.
mkdir "$work/gasbox"
(cd "$src" && git ls-files -z --cached --others --exclude-standard |
  xargs -0 cp --parents -t "$work/gasbox")

# The README's blocks marked for this check, in order, from the copy's root.
blocks=$(awk '/<!-- checked by tools\/check_install.sh -->/ { take = 1; next }
              take && /^```sh$/ { inside = 1; next }
              inside && /^```$/ { inside = 0; take = 0; next }
              inside { print }' "$src/README.md")
[ -n "$blocks" ] || { echo "check_install: no README block to run" >&2; exit 1; }
install=$(printf '%s\n' "$blocks" | grep -v '^build/gasbox-python')
fromBuild=$(printf '%s\n' "$blocks" | grep '^build/gasbox-python' || true)
[ -n "$fromBuild" ] || { echo "check_install: no build/gasbox-python command" >&2; exit 1; }

echo "check_install: the README's install commands"
(cd "$work/gasbox" && HOME="$work/home" && mkdir -p "$HOME" && export HOME &&
  printf '%s\n' "$install" | sed "s|/usr/bin/python3|$python|g" > "$work/install.sh" &&
  sh -eux "$work/install.sh")
env="$work/home/gasbox-env"

echo "check_install: the tests against the installed package, from another folder"
(cd "$work" && env -u PYTHONPATH GASBOX_LAB_EXE="$lab" GASBOX_TEST_DATA="$src/tests/data" \
  GASBOX_EXPECT_INSTALLED="$env" "$env/bin/python" -m pytest -q -p no:cacheprovider \
  "$src/python/tests")

echo "check_install: the stubs, by mypy"
cat > "$work/typed.py" <<'PY'
import os
import tempfile

import numpy as np
import gasbox

sim = gasbox.Simulation(particles=100, radius=0.1, dynamics="event", boundary="periodic")
done: int = sim.run(10)
z: float = sim.results()["results"]["compressibility"]
positions: np.ndarray = sim.positions
pressure = sim.pressure
if pressure is not None:
    print(pressure + 1.0)
print(done, z, positions.shape, gasbox.__version__, gasbox.classic()["pressure"])
lengths: np.ndarray = np.asarray(sim.box.lengths)
unwrapped: np.ndarray = sim.positions + sim.images * lengths
box: gasbox.Box = sim.box
with gasbox.Simulation(particles=10, radius=[0.2, 0.1], composition=[0.3, 0.7],
                       dump=os.path.join(tempfile.mkdtemp(), "d.xyz")) as mixed:
    mixed.run(2)
    print(box.boundary[0], unwrapped.shape, mixed.radii[mixed.species == 1].sum(), mixed.masses[0])
PY
cat > "$work/mistyped.py" <<'PY'
import gasbox

sim = gasbox.Simulation(particles=100)
sim.run("ten")
wrong: str = sim.step
PY
mypy --python-executable "$env/bin/python" --no-incremental "$work/typed.py"
if mypy --python-executable "$env/bin/python" --no-incremental "$work/mistyped.py" \
  > "$work/mypy.out" 2>&1; then
  echo "check_install: mypy passed a program the stubs forbid" >&2
  exit 1
fi
grep -q 'Argument 1 to "run" of "Simulation"' "$work/mypy.out"
grep -q 'Incompatible types in assignment' "$work/mypy.out"
"$env/bin/python" "$work/typed.py" > /dev/null

echo "check_install: the build folder's module"
(cd "$(dirname "$build")" &&
  printf '%s\n' "$fromBuild" | sed "s|^build/|$build/|" > "$work/frombuild.sh" &&
  sh -eux "$work/frombuild.sh")
echo "check_install: passed"
