"""gasbox-lab's --dump FILE.h5 as h5py reads it: H5MD 1.1, and the very numbers of the text dump
and the thermo CSV written by the same run."""

import csv
import json
import os
import subprocess

import h5py
import numpy as np
import pytest

LAB = os.environ["GASBOX_LAB"]

RUNS = {
    "step dynamics with walls": [
        "--particles", "60", "--radius", "0.3", "--steps", "7", "--dump-every", "3"],
    "event dynamics, periodic": [
        "--particles", "108", "--dynamics", "event", "--boundary", "periodic",
        "--init", "lattice", "--radius", "0.2", "--dt", "0.5", "--steps", "5",
        "--box", "4", "5", "6", "--author", "Ada Lovelace"],
    "step dynamics, a slit": [
        "--particles", "200", "--boundary", "periodic,periodic,walls", "--radius", "0.2",
        "--dt", "0.5", "--steps", "6", "--box", "4", "5", "6"],
}


def boundaries(options):
    """Each axis's boundary the run was given: walls where none was."""
    words = options[options.index("--boundary") + 1].split(",") if "--boundary" in options \
        else ["walls"]
    return words * (3 // len(words))


def run(tmp_path, options, **outputs):
    args = [LAB, "--quiet", *options]
    for option, name in outputs.items():
        args += ["--" + option, str(tmp_path / name)]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)


def xyz_frames(path):
    """(step, pbc, rows of six numbers) of every frame of an extended XYZ file."""
    lines = path.read_text().splitlines()
    frames, at = [], 0
    while at < len(lines):
        n = int(lines[at])
        comment = lines[at + 1]
        step = int(comment.split("Step=")[1].split()[0])
        rows = [[float(x) for x in line.split()[1:7]] for line in lines[at + 2:at + 2 + n]]
        frames.append((step, comment.endswith('pbc="T T T"'), np.array(rows)))
        at += 2 + n
    return frames


def thermo_rows(path):
    with open(path, newline="") as f:
        return {int(row["step"]): row for row in csv.DictReader(f)}


@pytest.fixture(params=sorted(RUNS), name="outputs")
def fixture_outputs(request, tmp_path):
    options = RUNS[request.param]
    run(tmp_path, options, dump="d.h5", thermo="t.csv", json="j.json")
    run(tmp_path, options, dump="d.xyz")
    return tmp_path, options


def fixed_text(value):
    """An attribute H5MD asks to be a fixed-length string: h5py gives those as bytes."""
    assert isinstance(value, bytes), value
    return value.decode()


def test_layout_is_h5md_1_1(outputs):
    tmp, options = outputs
    periodic = "periodic" in boundaries(options)
    n = int(options[options.index("--particles") + 1])
    with h5py.File(tmp / "d.h5", "r") as f:
        assert list(f["h5md"].attrs["version"]) == [1, 1]
        assert fixed_text(f["h5md/creator"].attrs["name"]) == "gasbox"
        assert fixed_text(f["h5md/creator"].attrs["version"])
        author = options[options.index("--author") + 1] if "--author" in options else "anonymous"
        assert fixed_text(f["h5md/author"].attrs["name"]) == author
        box = f["particles/all/box"]
        assert box.attrs["dimension"] == 3
        assert [fixed_text(b) for b in box.attrs["boundary"]] == \
            ["periodic" if b == "periodic" else "none" for b in boundaries(options)]
        edges = [float(x) for x in options[options.index("--box") + 1:][:3]] \
            if "--box" in options else [10.0] * 3
        frames = f["particles/all/position/value"].shape[0]
        # Time-dependent, a diagonal matrix a frame: the form MDAnalysis reads.
        assert np.array_equal(box["edges/value"][()], np.array([np.diag(edges)] * frames))
        assert list(box["edges/step"][()]) == list(f["particles/all/position/step"][()])
        assert list(f["particles/all/id"][()]) == list(range(n))
        mass = float(options[options.index("--mass") + 1]) if "--mass" in options else 250.0
        radius = float(options[options.index("--radius") + 1])
        assert list(f["particles/all/mass"][()]) == [mass] * n
        assert list(f["particles/all/radius"][()]) == [radius] * n
        for name in ("position", "velocity"):
            element = f["particles/all/" + name]
            assert element["value"].dtype == np.float64
            assert element["value"].shape[1:] == (n, 3)
            assert element["value"].maxshape[0] is None
            assert element["value"].compression == "gzip"
            assert element["value"].shuffle
            assert element["value"].chunks == (1, n, 3)
            assert element["step"].dtype == np.int64
            assert element["time"].dtype == np.float64
        assert ("image" in f["particles/all"]) == periodic


UNITS = {
    "particles/all/position/value": "nm",
    "particles/all/position/time": "ps",
    "particles/all/velocity/value": "nm ps-1",
    "particles/all/box/edges/value": "nm",
    "particles/all/mass": "1e-29 kg",
    "particles/all/radius": "nm",
    "observables/pressure/value": "1e4 Pa",
    "observables/kinetic_energy/value": "1e-23 J",
    "observables/temperature/value": "K",
    "observables/impulse_x_low/value": "1e-26 kg m s-1",
}


def test_every_physical_element_names_its_unit(outputs):
    tmp, _ = outputs
    with h5py.File(tmp / "d.h5", "r") as f:
        for path, unit in UNITS.items():
            assert f[path].attrs["unit"] == unit, path
        assert "unit" not in f["observables/contacts/value"].attrs


def test_images_unwrap_the_periodic_positions(outputs):
    """Positions plus the box lengths crossed move by less than half a box between frames."""
    tmp, options = outputs
    periodic = np.array([b == "periodic" for b in boundaries(options)])
    if not periodic.any():
        return
    with h5py.File(tmp / "d.h5", "r") as f:
        edges = np.diag(f["particles/all/box/edges/value"][0])
        image = f["particles/all/image/value"][()]
        assert image.dtype == np.int32
        unwrapped = f["particles/all/position/value"][()] + image * edges
    assert np.all(np.any(image != 0, axis=(0, 1)) == periodic), "the run should cross each face that wraps, no wall"
    assert np.all(np.abs(np.diff(unwrapped, axis=0)) < edges / 2)


def test_frames_are_the_text_dumps_to_the_bit(outputs):
    tmp, _ = outputs
    frames = xyz_frames(tmp / "d.xyz")
    with h5py.File(tmp / "d.h5", "r") as f:
        position, velocity = f["particles/all/position"], f["particles/all/velocity"]
        assert list(position["step"][()]) == [step for step, _, _ in frames]
        assert list(velocity["step"][()]) == [step for step, _, _ in frames]
        for k, (_, _, rows) in enumerate(frames):
            assert np.array_equal(position["value"][k], rows[:, :3])
            assert np.array_equal(velocity["value"][k], rows[:, 3:])


def test_observables_are_the_thermo_rows_to_the_bit(outputs):
    tmp, options = outputs
    rows = thermo_rows(tmp / "t.csv")
    dt = float(options[options.index("--dt") + 1]) if "--dt" in options else 0.015
    every = int(options[options.index("--dump-every") + 1]) if "--dump-every" in options else 1
    with h5py.File(tmp / "d.h5", "r") as f:
        obs = f["observables"]
        steps = list(obs["pressure/step"][()])
        assert steps == list(f["particles/all/position/step"][()])
        for k, step in enumerate(steps):
            assert obs["pressure/time"][k] == step * dt
            if step == 0:
                # The start: nothing has happened yet.
                assert np.isnan(obs["pressure/value"][k])
                assert obs["impulse/value"][k] == 0
                assert obs["contacts/value"][k] == 0
                start = json.loads((tmp / "j.json").read_text())["results"]
                assert obs["kinetic_energy/value"][k] == start["kinetic_energy_start"]
                continue
            row = rows[step]
            for name in ("impulse", "impulse_x_low", "impulse_x_high", "impulse_y_low",
                         "impulse_y_high", "impulse_z_low", "impulse_z_high", "pressure",
                         "kinetic_energy", "temperature"):
                assert obs[name + "/value"][k] == float(row[name]), (name, step)
            assert obs["dt/value"][k] == dt * every
            assert obs["contacts/value"].dtype == np.int64
            assert obs["contacts/value"][k] == int(row["contacts"])
