"""dump= from Python: the frames gasbox-lab --dump writes for the same run, whole after every
run(), continued by a restart as gasbox-lab continues them."""

import os
import subprocess

import h5py
import numpy as np
import pytest

import gasbox

LAB = os.environ.get("GASBOX_LAB_EXE", "gasbox-lab")

GASES = {
    "event-periodic": dict(particles=60, radius=0.3, box=6, dynamics="event",
                           boundary="periodic", seed=3, velocities="maxwell"),
    "steps-slit": dict(particles=80, radius=0.2, box=5, dt=0.1, boundary="periodic,periodic,walls"),
    "two-sizes": dict(particles=60, radius=[0.5, 0.3], composition=[0.4, 0.6], mass=[1, 0.2],
                      box=8, dynamics="event", boundary="periodic"),
}


def flags(options):
    args = []
    for key, value in options.items():
        if isinstance(value, (list, tuple)):
            value = ",".join(str(v) for v in value)
        args += ["--" + key.replace("_", "-"), str(value)]
    return args


def h5_contents(path):
    """Every dataset and attribute of an HDF5 file, by path."""
    found = {}
    with h5py.File(path, "r") as f:
        def visit(name, item):
            if isinstance(item, h5py.Dataset):
                found[name] = item[()]
            for key, value in item.attrs.items():
                found[name + "@" + key] = value
        f.visititems(visit)
    return found


def same_files(a, b):
    """The same bytes; for HDF5, whose layout may differ run to run, the same contents."""
    if a.suffix != ".h5":
        return a.read_bytes() == b.read_bytes()
    x, y = h5_contents(a), h5_contents(b)
    return x.keys() == y.keys() and all(
        np.array_equal(x[k], y[k], equal_nan=np.asarray(x[k]).dtype.kind == "f") for k in x)


CASES = [(gas, ext) for gas in GASES for ext in ("xyz", "h5", "gsd")
         if not (gas == "two-sizes" and ext == "gsd")]


@pytest.mark.parametrize("gas, ext", CASES)
def test_the_dump_is_the_explorers(tmp_path, gas, ext):
    options = GASES[gas]
    with gasbox.Simulation(dump=tmp_path / f"py.{ext}", dump_every=3, **options) as sim:
        for n in (4, 0, 1, 5):
            sim.run(n)
    subprocess.run([LAB, "--quiet", "--steps", "10", "--dump", f"lab.{ext}", "--dump-every", "3",
                    *flags(options)], cwd=tmp_path, check=True, stdout=subprocess.DEVNULL)
    assert same_files(tmp_path / f"py.{ext}", tmp_path / f"lab.{ext}")
    assert sorted(p.name for p in tmp_path.iterdir()) == [f"lab.{ext}", f"py.{ext}"]


@pytest.mark.parametrize("gas, ext", [(g, e) for g, e in CASES if e != "gsd"])
def test_a_restart_continues_the_dump(tmp_path, gas, ext):
    """Frames written after the checkpoint are taken back; the restart writes them again."""
    options = GASES[gas]
    with gasbox.Simulation(dump=tmp_path / f"one.{ext}", dump_every=2, **options) as one:
        one.run(11)
    with gasbox.Simulation(dump=tmp_path / f"two.{ext}", dump_every=2, **options) as two:
        two.run(4)
        two.checkpoint(tmp_path / "ck.h5")
        two.run(5)
    with gasbox.Simulation.restart(tmp_path / "ck.h5", dump=tmp_path / f"two.{ext}",
                                   dump_every=2) as again:
        again.run(7)
    assert same_files(tmp_path / f"one.{ext}", tmp_path / f"two.{ext}")
    # The explorer goes on with it from the same checkpoint to the same file.
    (tmp_path / "lab").mkdir()
    with gasbox.Simulation(dump=tmp_path / "lab" / f"d.{ext}", dump_every=2, **options) as three:
        three.run(4)
        three.checkpoint(tmp_path / "lab" / "ck.h5")
    subprocess.run([LAB, "--quiet", "--restart", "ck.h5", "--steps", "7", "--dump", f"d.{ext}",
                    "--dump-every", "2"], cwd=tmp_path / "lab", check=True,
                   stdout=subprocess.DEVNULL)
    assert same_files(tmp_path / f"one.{ext}", tmp_path / "lab" / f"d.{ext}")


def frames(path):
    return path.read_text().count("Step=")


def test_each_run_leaves_whole_frames_and_close_ends_the_dump(tmp_path):
    dump = tmp_path / "d.xyz"
    dump.write_text("an older file\n")
    sim = gasbox.Simulation(particles=30, radius=0.2, dump=dump, dump_every=2)
    assert frames(dump) == 1  # the start
    sim.run(5)
    assert frames(dump) == 3
    text = dump.read_text()
    assert text.endswith("\n") and text.count("\n") == 3 * 32
    # The file it replaced is kept beside it until the dump is finished.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["d.xyz", "d.xyz.~1~"]
    sim.close()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["d.xyz"]
    sim.run(4)
    assert frames(dump) == 3
    sim.close()  # once is enough
    # Collected without close(): finished all the same.
    sim = gasbox.Simulation(particles=30, radius=0.2, dump=tmp_path / "e.h5")
    sim.run(3)
    del sim
    with h5py.File(tmp_path / "e.h5", "r") as f:
        assert f["particles/all/position/step"][()].tolist() == [0, 1, 2, 3]


def test_a_config_may_name_the_dump(tmp_path, monkeypatch):
    (tmp_path / "run.ini").write_text("particles = 20\ndump = d.xyz\ndump-every = 4\n")
    monkeypatch.chdir(tmp_path)
    with gasbox.Simulation(config="run.ini") as sim:
        sim.run(8)
    assert frames(tmp_path / "d.xyz") == 3


@pytest.mark.parametrize("options, error, message", [
    (dict(dump="/no/such/folder/d.xyz"), OSError,
     "dump must name a file that can be written; '/no/such/folder/d.xyz': No such file or "
     "directory"),
    (dict(dump="d.dcd"), ValueError,
     "dump must be a file of extended XYZ (.xyz, or any name but another format's), H5MD (.h5, "
     ".hdf5) or GSD (.gsd); DCD is not written; got 'd.dcd'"),
    (dict(dump_every=0, dump="d.xyz"), ValueError,
     "dump_every must be a whole number, 1 or more; got '0'"),
    (dict(dump=3), TypeError, "dump must be a path (str, bytes or os.PathLike), not int"),
])
def test_a_dump_that_cannot_be_written_is_refused(tmp_path, monkeypatch, options, error, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error) as raised:
        gasbox.Simulation(particles=20, **options)
    assert str(raised.value) == message
    assert list(tmp_path.iterdir()) == []


def test_a_restart_does_not_continue_a_gsd_dump(tmp_path):
    sim = gasbox.Simulation(particles=20, dump=tmp_path / "d.gsd")
    sim.checkpoint(tmp_path / "ck.h5")
    with pytest.raises(ValueError, match=r"^dump must be extended XYZ or H5MD \(\.h5\) on a "
                                         r"restart, which does not continue a GSD dump"):
        gasbox.Simulation.restart(tmp_path / "ck.h5", dump=tmp_path / "d.gsd")
