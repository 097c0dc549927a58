"""The README's replicas with mpi4py: under mpirun each rank's gas is the one its seed gives
alone, and rank 0's mean and error are those of the runs made one by one."""

import math
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import gasbox

ROOT = pathlib.Path(__file__).parents[2]


def example():
    """The first Python block after the README's "Replicas with mpi4py"."""
    text = (ROOT / "README.md").read_text()
    after = text[text.index("Replicas with mpi4py"):]
    return re.search(r"```python\n(.*?)```", after, re.S).group(1)


def run(tmp_path, source, ranks=None):
    """Rank 0's line: the mean, its error and the replicas counted."""
    script = tmp_path / "replicas.py"
    script.write_text(source)
    env = dict(os.environ)
    package = str(pathlib.Path(gasbox.__file__).parents[1])
    env["PYTHONPATH"] = package + os.pathsep + env.get("PYTHONPATH", "")
    env.setdefault("OMPI_ALLOW_RUN_AS_ROOT", "1")
    env.setdefault("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1")
    command = [sys.executable, str(script)]
    if ranks:
        command = ["mpirun", "-q", "--oversubscribe", "-np", str(ranks)] + command
    done = subprocess.run(command, cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    found = re.fullmatch(r"Z = (\S+) ± (\S+) over (\d+) replicas\n", done.stdout)
    assert found, done.stdout
    return float(found.group(1)), float(found.group(2)), int(found.group(3))


def test_the_replicas_combine_the_runs_of_their_seeds(tmp_path):
    pytest.importorskip("mpi4py")
    if not shutil.which("mpirun"):
        pytest.skip("no mpirun")
    source = example()
    assert "seed = 1\n" in source
    # Run alone, the example is one replica: its seed's run.
    alone = [run(tmp_path, source.replace("seed = 1\n", f"seed = {s}\n")) for s in (1, 2)]
    mean, error, count = run(tmp_path, source, ranks=2)
    assert count == 2
    assert mean == (alone[0][0] + alone[1][0]) / 2
    assert error == math.sqrt(alone[0][1] * alone[0][1] + alone[1][1] * alone[1][1]) / 2
