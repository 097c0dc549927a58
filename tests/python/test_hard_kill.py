"""Outputs that outlive the process: a run killed outright (SIGKILL, as the out-of-memory killer
or a scheduler's hard limit ends it) leaves its thermo rows and frames under their own names,
whole, for pandas, ASE, h5py and MDAnalysis; and --restart with the same names goes on with
those files from the checkpoint, with no step missing and none repeated."""

import os
import random
import signal
import subprocess
import time
import warnings

import ase.io
import h5py
import MDAnalysis as mda
import numpy as np
import pandas as pd

LAB = os.environ["GASBOX_LAB"]

EVENT_GAS = ["--dynamics", "event", "--boundary", "periodic", "--particles", "400",
             "--packing-fraction", "0.3", "--init", "lattice", "--velocities", "maxwell",
             "--dt", "0.002", "--quiet"]
STEP_GAS = ["--particles", "2000", "--radius", "0.2", "--dt", "0.01", "--quiet"]


def start(tmp_path, args):
    return subprocess.Popen([LAB, *args], cwd=tmp_path, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)


def kill_at_random(tmp_path, process, rng, wait_for="ck.h5"):
    """SIGKILL at a random instant once the first checkpoint exists (or when the run ended)."""
    deadline = time.monotonic() + 60
    while not (tmp_path / wait_for).exists() and process.poll() is None:
        assert time.monotonic() < deadline, "no checkpoint was written"
        time.sleep(0.01)
    time.sleep(rng.uniform(0.0, 0.6))
    process.send_signal(signal.SIGKILL)
    process.wait()


def thermo_steps(path):
    return pd.read_csv(path, float_precision="round_trip")["step"].tolist()


def check_readable(tmp_path, n, killed=False):
    """Every file opens in the readers users have, each row and frame whole. Just after a kill, an
    H5MD dump may be one a kill inside a flush left unreadable (a window the README tells of);
    the restart that follows must mend it. Returns the steps and frames, or None for such a dump."""
    thermo = pd.read_csv(tmp_path / "t.csv", float_precision="round_trip")
    assert not thermo[["step", "time", "pressure", "kinetic_energy"]].isna().any().any()
    steps = thermo["step"].tolist()
    assert steps == list(range(1, len(steps) + 1))
    if killed:
        try:
            with h5py.File(tmp_path / "d.h5", "r") as f:
                frames = f["particles/all/position/value"].shape[0]
                f["particles/all/position/value"][frames - 1]
                f["particles/all/velocity/value"][frames - 1]
        except OSError:
            return None
    with h5py.File(tmp_path / "d.h5", "r") as f:
        position = f["particles/all/position"]
        frames = position["value"].shape[0]
        # A kill while a frame is flushed may leave the rest of it without its positions.
        assert list(position["step"][:frames]) == [20 * k for k in range(frames)]
        for name in ("particles/all/position/step", "observables/pressure/value",
                     "particles/all/velocity/value"):
            assert f[name].shape[0] in (frames, frames + 1), name
        assert np.isfinite(position["value"][frames - 1]).all()
        assert np.isfinite(f["particles/all/velocity/value"][frames - 1]).all()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a run's last frame need not carry every observable
        u = mda.Universe.empty(n, trajectory=True).load_new(str(tmp_path / "d.h5"), format="H5MD")
    assert len(u.trajectory) == frames
    u.trajectory[-1]
    # Closed, or HDF5 would serve the next open in this process from what it cached of this one.
    u.trajectory.close()
    return steps, frames


def test_event_run_killed_at_random_instants_continues_without_gap_or_repeat(tmp_path):
    rng = random.Random(12)
    outputs = ["--thermo", "t.csv", "--dump", "d.h5", "--dump-every", "20", "--checkpoint",
               "ck.h5", "--checkpoint-every", "20"]
    kill_at_random(tmp_path, start(tmp_path, [*EVENT_GAS, "--steps", "1000000", *outputs]), rng)
    readable = [check_readable(tmp_path, 400, killed=True) is not None]
    for _ in range(5):
        restart = start(tmp_path, ["--restart", "ck.h5", "--quiet", *outputs])
        kill_at_random(tmp_path, restart, rng)
        readable.append(check_readable(tmp_path, 400, killed=True) is not None)
    assert sum(readable) >= 4, readable  # the window is narrow
    # The last piece runs to its end: every step once, from 1 to the last.
    with h5py.File(tmp_path / "ck.h5", "r") as f:
        at = int(f["particles/all/position/step"][-1])
    finish = subprocess.run([LAB, "--restart", "ck.h5", "--steps", "37", "--quiet", *outputs],
                            cwd=tmp_path, capture_output=True, text=True)
    assert finish.returncode == 0, finish.stderr
    steps, frames = check_readable(tmp_path, 400)
    assert steps[-1] == at + 37
    assert frames == (at + 37) // 20 + 1
    assert not list(tmp_path.glob("*.~*~"))


def test_step_run_killed_and_continued_is_the_run_in_one_piece(tmp_path):
    """Time steps continue to the bit: the text files of a killed and restarted run are those of
    one run, byte for byte, whichever instants the kills hit."""
    rng = random.Random(5)
    steps = ["--steps", "20000"]
    outputs = ["--thermo", "t.csv", "--dump", "d.xyz", "--dump-every", "2000", "--checkpoint",
               "ck.h5", "--checkpoint-every", "200"]
    kill_at_random(tmp_path, start(tmp_path, [*STEP_GAS, *steps, *outputs]), rng)
    for _ in range(2):
        frames = ase.io.read(tmp_path / "d.xyz", index=":")
        assert all(len(atoms) == 2000 for atoms in frames)
        assert frames[-1].info["Step"] == 2000 * (len(frames) - 1)
        check = thermo_steps(tmp_path / "t.csv")
        assert check == list(range(1, len(check) + 1))
        kill_at_random(tmp_path, start(tmp_path, ["--restart", "ck.h5", "--quiet", *outputs]), rng)
    done = subprocess.run([LAB, "--restart", "ck.h5", "--quiet", *outputs], cwd=tmp_path,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    whole = tmp_path / "whole"
    whole.mkdir()
    subprocess.run([LAB, *STEP_GAS, *steps, "--thermo", "t.csv", "--dump", "d.xyz",
                    "--dump-every", "2000"], cwd=whole, check=True)
    for name in ("t.csv", "d.xyz"):
        assert (tmp_path / name).read_bytes() == (whole / name).read_bytes(), name


def test_a_running_trajectory_can_be_read_as_it_grows(tmp_path):
    """tail -f and a notebook: rows and frames are there while the run goes on."""
    run = start(tmp_path, [*EVENT_GAS, "--steps", "1000000", "--thermo", "t.csv", "--dump",
                           "d.h5", "--dump-every", "20"])
    try:
        deadline = time.monotonic() + 60
        rows = frames = 0
        while (rows < 3 or frames < 3) and time.monotonic() < deadline:
            time.sleep(0.2)
            if (tmp_path / "t.csv").exists():
                rows = len(thermo_steps(tmp_path / "t.csv"))
            if (tmp_path / "d.h5").exists():
                with h5py.File(tmp_path / "d.h5", "r") as f:
                    frames = f["particles/all/position/value"].shape[0]
        assert run.poll() is None
        assert rows >= 3 and frames >= 3
    finally:
        run.send_signal(signal.SIGINT)
        run.wait()
    assert run.returncode == 128 + signal.SIGINT


def h5_arrays(path):
    """Every dataset of a file that grows with the frames, by its path."""
    arrays = {}
    with h5py.File(path, "r") as f:
        def keep(name, item):
            if isinstance(item, h5py.Dataset) and item.maxshape and item.maxshape[0] is None:
                arrays[name] = item[()]
        f.visititems(keep)
    return arrays


def test_an_h5md_dump_continued_by_a_restart_is_the_run_in_one_piece(tmp_path):
    gas = [LAB, *STEP_GAS, "--dump-every", "2"]
    subprocess.run([*gas, "--steps", "10", "--dump", "d.h5", "--checkpoint", "ck.h5"],
                   cwd=tmp_path, check=True)
    with h5py.File(tmp_path / "d.h5", "r+") as f:  # as if the run had gone on after it
        for name in ("particles/all/position/value", "particles/all/position/step"):
            f[name].resize(f[name].shape[0] + 1, axis=0)
            f[name][-1] = f[name][-2]
    subprocess.run([LAB, "--restart", "ck.h5", "--steps", "6", "--quiet", "--dump", "d.h5",
                    "--dump-every", "2"], cwd=tmp_path, check=True)
    subprocess.run([*gas, "--steps", "16", "--dump", "w.h5"], cwd=tmp_path, check=True)
    continued, whole = h5_arrays(tmp_path / "d.h5"), h5_arrays(tmp_path / "w.h5")
    assert continued.keys() == whole.keys()
    for name in whole:
        np.testing.assert_array_equal(continued[name], whole[name], err_msg=name)


def test_an_h5md_dump_that_changed_is_not_continued(tmp_path):
    gas = [LAB, *STEP_GAS, "--dump-every", "2"]

    def edit_frame(f):
        f["particles/all/position/value"][-1] += 1e-9

    def drop_frame(f):
        for name in ("particles/all/position/value", "particles/all/position/step"):
            f[name].resize(f[name].shape[0] - 1, axis=0)

    def renumber(f):
        f["particles/all/position/step"][0] = 1

    for edit in (edit_frame, drop_frame, renumber, None):
        subprocess.run([*gas, "--steps", "10", "--dump", "d.h5", "--checkpoint", "ck.h5"],
                       cwd=tmp_path, check=True)
        if edit:
            with h5py.File(tmp_path / "d.h5", "r+") as f:
                edit(f)
        else:  # another run's file under the name
            subprocess.run([*gas, "--steps", "10", "--seed", "2", "--dump", "d.h5"], cwd=tmp_path,
                           check=True)
        before = (tmp_path / "d.h5").read_bytes()
        refused = subprocess.run([LAB, "--restart", "ck.h5", "--steps", "2", "--dump", "d.h5",
                                  "--thermo", "t.csv"], cwd=tmp_path, capture_output=True,
                                 text=True)
        assert refused.returncode == 2, (edit, refused.stderr)
        assert refused.stderr.startswith("gasbox-lab: --dump cannot continue"), refused.stderr
        assert refused.stderr.count("\n") == 1
        assert (tmp_path / "d.h5").read_bytes() == before
        assert not (tmp_path / "t.csv").exists()
