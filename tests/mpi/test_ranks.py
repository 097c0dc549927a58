"""One gas shared among MPI ranks: every output the same bits as one process."""

import json
import os
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import h5py
import numpy as np
import pytest

LAB = os.environ["GASBOX_LAB"]
MPIRUN = os.environ.get("GASBOX_MPIRUN", "mpirun")
FAIL_MALLOC = os.environ.get("GASBOX_FAIL_LARGE_MALLOC")

# Gases that cut the bricks every way: points; spheres in many contacts; starts the ranks draw
# among them (Philox: uniform, and a lattice scaled to a temperature); a thin slab and a rod,
# cut along their long sides only; a cube cut into eight bricks that meet at a corner; steps so
# long that particles jump over a whole brick.
GASES = {
    "points": ["--particles", "3000", "--steps", "12"],
    "dense": ["--particles", "4000", "--radius", "0.3", "--steps", "12"],
    "philox": ["--particles", "3000", "--radius", "0.25", "--rng", "philox",
               "--velocities", "maxwell", "--steps", "12"],
    "lattice": ["--particles", "4000", "--radius", "0.1", "--rng", "philox", "--init", "lattice",
                "--temperature", "3", "--steps", "12"],
    "slab": ["--particles", "3000", "--box", "20", "20", "1", "--radius", "0.2", "--steps", "12"],
    "rod": ["--particles", "2000", "--box", "1.5", "1.5", "40", "--radius", "0.2", "--steps", "12"],
    "corners": ["--particles", "3000", "--box", "6", "--radius", "0.2", "--steps", "12"],
    "leaps": ["--particles", "2000", "--radius", "0.1", "--dt", "1.5", "--steps", "12"],
}
RANKS = {"points": [1, 2, 3, 4], "dense": [1, 2, 3, 4], "philox": [2, 3], "lattice": [3], "slab": [2, 4],
         "rod": [3, 4], "corners": [8], "leaps": [3, 4]}

TIMING = {"timing", "ranks", "threads"}


def mpirun(ranks, *args, cwd, **kw):
    return subprocess.run([MPIRUN, "-q", "--oversubscribe", "-np", str(ranks), LAB, *args],
                          cwd=cwd, capture_output=True, text=True, timeout=120, **kw)


def serial(*args, cwd):
    return subprocess.run([LAB, *args], cwd=cwd, capture_output=True, text=True, timeout=120)


def figures(path):
    """The JSON without what a rank count may change: its timing, its provenance and the counts
    themselves."""
    doc = json.loads(Path(path).read_text())
    doc.pop("timing")
    doc.pop("provenance")
    for key in ("ranks", "threads"):
        doc["parameters"].pop(key)
    return doc


def same_datasets(a, b):
    with h5py.File(a, "r") as fa, h5py.File(b, "r") as fb:
        names = []
        fa.visit(names.append)
        for name in names:
            if isinstance(fa[name], h5py.Dataset):
                assert np.array_equal(fa[name][()], fb[name][()], equal_nan=fa[name].dtype.kind == "f"), name


def outputs(tag):
    return ["--quiet", "--json", f"{tag}.json", "--thermo", f"{tag}.csv", "--dump", f"{tag}.xyz"]


@pytest.mark.parametrize("gas,ranks", [(g, k) for g in GASES for k in RANKS[g]])
def test_every_output_is_the_serial_runs(tmp_path, gas, ranks):
    args = GASES[gas]
    done = serial(*args, "--threads", "2", *outputs("one"), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    shared = mpirun(ranks, *args, "--threads", "1", *outputs("many"), cwd=tmp_path)
    assert shared.returncode == 0, shared.stderr
    assert figures(tmp_path / "one.json") == figures(tmp_path / "many.json")
    for ext in ("csv", "xyz"):
        assert (tmp_path / f"one.{ext}").read_bytes() == (tmp_path / f"many.{ext}").read_bytes()
    summary = shared.stdout.splitlines()[0]
    assert summary.endswith(f"; {ranks} rank" + ("s" if ranks > 1 else ""))
    assert json.loads((tmp_path / "many.json").read_text())["parameters"]["ranks"] == ranks


def test_the_classic_output_and_h5md_dumps(tmp_path):
    one = serial("--classic-output", "--radius", "0.05", "--dump", "one.h5", cwd=tmp_path)
    many = mpirun(4, "--classic-output", "--radius", "0.05", "--dump", "many.h5", cwd=tmp_path)
    assert many.returncode == 0, many.stderr
    assert "Strike" in one.stderr
    assert (one.stdout, one.stderr) == (many.stdout, many.stderr)
    same_datasets(tmp_path / "one.h5", tmp_path / "many.h5")


def test_frames_of_more_particles_than_a_window_holds(tmp_path):
    # Rank 0 writes a frame as it gathers it, 2^18 particles at a time.
    gas = ["--particles", "600000", "--steps", "2", "--quiet"]
    for tag, run in (("one", serial), ("many", lambda *a, cwd: mpirun(3, *a, cwd=cwd))):
        done = run(*gas, "--dump", f"{tag}.h5", cwd=tmp_path)
        assert done.returncode == 0, done.stderr
    same_datasets(tmp_path / "one.h5", tmp_path / "many.h5")


def test_a_checkpoint_of_three_ranks_continues_on_two(tmp_path):
    gas = ["--particles", "3000", "--radius", "0.2", "--quiet"]
    whole = serial(*gas, "--steps", "30", "--json", "whole.json", "--thermo", "whole.csv",
                   cwd=tmp_path)
    assert whole.returncode == 0, whole.stderr
    first = mpirun(3, *gas, "--steps", "12", "--checkpoint", "ck.h5", "--thermo", "part.csv",
                   cwd=tmp_path)
    assert first.returncode == 0, first.stderr
    rest = mpirun(2, "--restart", "ck.h5", "--steps", "18", "--quiet", "--json", "rest.json",
                  "--thermo", "part.csv", cwd=tmp_path)
    assert rest.returncode == 0, rest.stderr
    assert figures(tmp_path / "whole.json") == figures(tmp_path / "rest.json")
    assert (tmp_path / "whole.csv").read_bytes() == (tmp_path / "part.csv").read_bytes()
    # and back on one process, from the checkpoint the three ranks wrote
    alone = serial("--restart", "ck.h5", "--steps", "18", "--quiet", "--json", "alone.json",
                   cwd=tmp_path)
    assert figures(tmp_path / "alone.json") == figures(tmp_path / "rest.json")


# The sanitizers' allocator cannot sit under another that refuses allocations.
@pytest.mark.skipif(not FAIL_MALLOC or os.environ.get("GASBOX_SANITIZED") == "ON",
                    reason="needs the allocation-failing library, preloaded")
def test_a_rank_that_fails_ends_the_run_in_one_line_leaving_no_file(tmp_path):
    args = [LAB, "--particles", "1000000", "--steps", "3", "--quiet", "--json", "out.json",
            "--thermo", "out.csv"]
    failing = ["env", f"LD_PRELOAD={FAIL_MALLOC}", "GASBOX_TEST_MALLOC_LIMIT=8000000"]
    run = subprocess.run([MPIRUN, "-q", "--oversubscribe", "-np", "1", *args, ":", "-np", "1",
                          *failing, *args], cwd=tmp_path, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 1
    assert run.stderr.splitlines() == [
        "gasbox-lab: rank 1 failed: out of memory taking its share of the particles"]
    assert list(tmp_path.iterdir()) == []


def test_an_interrupt_stops_every_rank_and_keeps_the_outputs(tmp_path):
    run = subprocess.Popen([MPIRUN, "-q", "--oversubscribe", "-np", "2", LAB, "--particles",
                            "100000", "--radius", "0.01", "--steps", "1000000", "--quiet",
                            "--json", "out.json", "--thermo", "out.csv"],
                           cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # Once the run is under way: the thermo file has rows.
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if any(p.name == "out.csv" and p.stat().st_size > 2000 for p in tmp_path.iterdir()):
            break
        time.sleep(0.05)
    run.send_signal(signal.SIGINT)
    out, err = run.communicate(timeout=60)
    assert "interrupted after" in out
    steps = json.loads((tmp_path / "out.json").read_text())["results"]["steps_done"]
    rows = (tmp_path / "out.csv").read_text().splitlines()
    assert len(rows) == steps + 1  # the header, then a row a step done
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.csv", "out.json"]
    # MPI may hold rank 0 past mpirun's grace once its outputs are in place: nothing to tell.
    assert "no output was kept" not in err, err


def ranks_of(launcher):
    """The pids of mpirun's ranks, by rank."""
    ranks = {}
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            if int(stat.read_text().rsplit(")", 1)[1].split()[1]) != launcher:
                continue
            environ = (stat.parent / "environ").read_bytes().split(b"\0")
        except (OSError, ValueError, IndexError):
            continue  # gone meanwhile
        for entry in environ:
            if entry.startswith(b"OMPI_COMM_WORLD_RANK="):
                ranks[int(entry.split(b"=")[1])] = int(stat.parent.name)
    return ranks


@pytest.mark.parametrize("outputs, said, left", [
    (["--json", "out.json"], "no output was kept", []),
    (["--thermo", "out.csv", "--checkpoint", "ck.h5", "--checkpoint-every", "5", "--json",
      "out.json"],
     "only the outputs already in place were kept (the thermo rows and frames as far as they got)",
     ["ck.h5", "out.csv"]),
], ids=["nothing", "a-checkpoint-and-rows"])
def test_a_rank_that_stops_answering_after_an_interrupt_says_what_was_kept(tmp_path, outputs,
                                                                           said, left):
    # Standard error is a file, no terminal: the run's progress lines show it under way.
    with tempfile.NamedTemporaryFile("w+") as log:
        run = subprocess.Popen([MPIRUN, "-q", "--oversubscribe", "-np", "2", LAB, "--particles",
                                "2000", "--steps", "100000000", "--progress-every", "0.05",
                                *outputs], cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=log,
                               text=True)
        ranks = {}
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                names = [p.name for p in tmp_path.iterdir()]
                ranks = ranks_of(run.pid)
                under_way = "gasbox-lab: step " in Path(log.name).read_text()
                if len(ranks) == 2 and under_way and all(name in names for name in left):
                    break
                time.sleep(0.05)
            os.kill(ranks[1], signal.SIGSTOP)
            os.kill(ranks[0], signal.SIGINT)  # rank 0 alone: it waits on rank 1 for the step
            run.wait(timeout=60)
        finally:
            run.kill()
            for pid in ranks.values():
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        err = Path(log.name).read_text()
    assert run.returncode != 0
    if (tmp_path / "out.json").exists():
        # Rank 1 stopped after its share of the step: rank 0 finished and has nothing to tell.
        assert "did not answer" not in err, err
        return
    assert ("gasbox-lab: stopped while another rank did not answer (mpirun without -q names it); "
            + said) in err.splitlines(), err
    assert sorted(p.name for p in tmp_path.iterdir()) == left


@pytest.mark.parametrize("option", [["--rdf", "g.csv", "--radius", "0.1"], ["--msd", "m.csv"]])
def test_what_needs_the_whole_gas_on_one_rank_is_refused(tmp_path, option):
    run = mpirun(2, *option, cwd=tmp_path)
    assert run.returncode == 2
    assert len(run.stderr.splitlines()) == 1 and option[0] in run.stderr
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("boundary", ["periodic", "periodic,periodic,walls", "walls,walls,periodic"])
def test_a_periodic_axis_is_refused_by_the_bricks(tmp_path, boundary):
    run = mpirun(2, "--boundary", boundary, "--json", "r.json", cwd=tmp_path)
    assert run.returncode == 2
    assert run.stderr.splitlines() == [
        f"gasbox-lab: --boundary {boundary} is not shared among ranks: time steps under mpirun "
        "with 2 ranks need walls on every axis; run it on one rank, or with --boundary walls"]
    assert list(tmp_path.iterdir()) == []
