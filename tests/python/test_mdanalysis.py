"""MDAnalysis, the analysis library most simulation users reach for, reads gasbox-lab's H5MD
dumps and checkpoints: every frame's positions, velocities, box, time and step, converted from
the model's units (nm, ps) to its own (Angstrom, ps), and a dump's time between frames, with no
warning."""

import os
import subprocess
import warnings

import h5py
import MDAnalysis as mda
import numpy as np
import pytest

LAB = os.environ["GASBOX_LAB"]

RUNS = {
    "walls": ["--particles", "60", "--radius", "0.3", "--steps", "6", "--dump-every", "2",
              "--box", "7", "8", "9"],
    "periodic": ["--particles", "108", "--dynamics", "event", "--boundary", "periodic",
                 "--init", "lattice", "--radius", "0.2", "--dt", "0.05", "--steps", "4",
                 "--box", "4", "5", "6"],
}


def universe(path, n):
    """The file as MDAnalysis loads it, with every warning an error."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return mda.Universe.empty(n, trajectory=True).load_new(str(path), format="H5MD")


def frames(path, n):
    """(step, time, box, positions, velocities) of every frame, as MDAnalysis reads them."""
    u = universe(path, n)
    assert u.trajectory.units == {"time": "ps", "length": "nm", "velocity": "nm/ps",
                                  "force": None}
    read = []
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for ts in u.trajectory:
            read.append((ts.data["step"], ts.time, ts.dimensions.copy(), ts.positions.copy(),
                         ts.velocities.copy()))
    return read


def expect_frame(frame, step, time, edges, X, V):
    """MDAnalysis's frame against ours: lengths in Angstrom, as float32."""
    got_step, got_time, box, positions, velocities = frame
    assert got_step == step
    assert got_time == pytest.approx(time, rel=1e-12)
    assert np.allclose(box, [*(10 * np.asarray(edges)), 90, 90, 90], rtol=1e-6)
    assert np.allclose(positions, 10 * X, rtol=1e-6, atol=1e-5)
    assert np.allclose(velocities, 10 * V, rtol=1e-6, atol=1e-5)


@pytest.mark.parametrize("name", sorted(RUNS))
def test_dump_reads_back_frame_by_frame(tmp_path, name):
    options = RUNS[name]
    subprocess.run([LAB, "--quiet", *options, "--dump", str(tmp_path / "d.h5")], check=True,
                   stdout=subprocess.DEVNULL)
    n = int(options[options.index("--particles") + 1])
    edges = [float(x) for x in options[options.index("--box") + 1:][:3]]
    read = frames(tmp_path / "d.h5", n)
    dt = float(options[options.index("--dt") + 1]) if "--dt" in options else 0.015
    every = int(options[options.index("--dump-every") + 1]) if "--dump-every" in options else 1
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert universe(tmp_path / "d.h5", n).trajectory.dt == dt * every
    with h5py.File(tmp_path / "d.h5", "r") as f:
        all_ = f["particles/all"]
        steps = all_["position/step"][()]
        assert len(read) == len(steps) > 1
        for k, frame in enumerate(read):
            expect_frame(frame, steps[k], all_["position/time"][k], edges,
                         all_["position/value"][k], all_["velocity/value"][k])


@pytest.mark.parametrize("name", sorted(RUNS))
def test_checkpoint_reads_back_as_one_frame(tmp_path, name):
    options = RUNS[name]
    subprocess.run([LAB, "--quiet", *options, "--checkpoint", str(tmp_path / "c.h5"),
                    "--dump", str(tmp_path / "d.h5")], check=True, stdout=subprocess.DEVNULL)
    n = int(options[options.index("--particles") + 1])
    edges = [float(x) for x in options[options.index("--box") + 1:][:3]]
    read = frames(tmp_path / "c.h5", n)
    assert len(read) == 1
    # The checkpoint holds the run's last instant, which is the dump's last frame.
    with h5py.File(tmp_path / "d.h5", "r") as f:
        all_ = f["particles/all"]
        expect_frame(read[0], all_["position/step"][-1], all_["position/time"][-1], edges,
                     all_["position/value"][-1], all_["velocity/value"][-1])
    with h5py.File(tmp_path / "c.h5", "r") as f:
        # The run's own sums are parameters, which readers skip, not observables.
        assert "observables" not in f
        assert "reals" in f["parameters"] and "integers" in f["parameters"]
        assert ("image" in f["particles/all"]) == ("periodic" in options)
