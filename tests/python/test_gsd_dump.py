"""gasbox-lab's --dump FILE.gsd as HOOMD's own reader (gsd.hoomd) opens it: the numbers of the text
dump of the same run in single precision, in a box centred on the origin, the images of the H5MD
dump, and whole frames after a kill."""

import os
import random
import signal
import subprocess
import time

import gsd.fl
import gsd.hoomd
import h5py
import numpy as np
import pytest

LAB = os.environ["GASBOX_LAB"]

RUNS = {
    "step dynamics with walls": [
        "--particles", "60", "--radius", "0.3", "--steps", "7", "--dump-every", "3"],
    "event dynamics, periodic": [
        "--particles", "108", "--dynamics", "event", "--boundary", "periodic", "--mass", "2",
        "--init", "lattice", "--radius", "0.2", "--dt", "0.5", "--steps", "5", "--box", "4", "5",
        "6"],
    "step dynamics, a slit": [
        "--particles", "200", "--boundary", "periodic,periodic,walls", "--radius", "0.2",
        "--dt", "0.5", "--steps", "6", "--box", "4", "5", "6"],
    # 151 frames: the index outgrows its first room twice.
    "many frames, periodic": [
        "--particles", "20", "--radius", "0.1", "--boundary", "periodic", "--dt", "0.2",
        "--steps", "150", "--box", "3"],
}


def value(options, option, default):
    return options[options.index(option) + 1] if option in options else default


def box(options):
    """The edges --box gives: one for every axis, or three."""
    if "--box" not in options:
        return [10.0] * 3
    given = []
    for word in options[options.index("--box") + 1:][:3]:
        if word.startswith("--"):
            break
        given.append(float(word))
    return given * (3 // len(given))


def xyz_frames(path):
    """(step, positions, velocities) of every frame of our extended XYZ file."""
    lines = path.read_text().splitlines()
    frames, at = [], 0
    while at < len(lines):
        n = int(lines[at])
        step = int(lines[at + 1].split("Step=")[1].split()[0])
        rows = np.array([[float(x) for x in line.split()[1:7]]
                         for line in lines[at + 2:at + 2 + n]])
        frames.append((step, rows[:, :3], rows[:, 3:]))
        at += 2 + n
    return frames


@pytest.fixture(params=sorted(RUNS), name="outputs")
def fixture_outputs(request, tmp_path):
    options = RUNS[request.param]
    for name in ("d.gsd", "d.xyz", "d.h5"):
        subprocess.run([LAB, "--quiet", *options, "--dump", str(tmp_path / name)], check=True,
                       stdout=subprocess.DEVNULL)
    return tmp_path, options


def test_the_file_is_hoomd_schema_in_gsd_2(outputs):
    tmp, _ = outputs
    with gsd.fl.open(str(tmp / "d.gsd"), "rb") as f:
        assert f.gsd_version == (2, 0)
        assert f.schema == "hoomd"
        assert f.schema_version == (1, 4)
        assert f.application.startswith("gasbox ")
        # Attributes once, in frame 0; what moves, in every frame.
        assert f.chunk_exists(0, "particles/diameter")
        assert not f.chunk_exists(1, "particles/diameter")
        for name in ("configuration/step", "configuration/box", "particles/N",
                     "particles/position", "particles/velocity"):
            assert f.chunk_exists(f.nframes - 1, name), name


def test_frames_are_the_text_dump_in_single_precision(outputs):
    tmp, options = outputs
    n = int(value(options, "--particles", 0))
    edges = box(options)
    radius = float(value(options, "--radius", 0))
    mass = float(value(options, "--mass", 250))
    text = xyz_frames(tmp / "d.xyz")
    with gsd.hoomd.open(str(tmp / "d.gsd"), "rb") as trajectory:
        assert len(trajectory) == len(text)
        for frame, (step, x, v) in zip(trajectory, text):
            assert frame.configuration.step == step
            assert frame.particles.N == n
            np.testing.assert_array_equal(frame.configuration.box,
                                          np.array([*edges, 0, 0, 0], dtype=np.float32))
            # GSD's box runs from -L/2 to L/2.
            np.testing.assert_array_equal(frame.particles.position,
                                          (x - np.array(edges) / 2).astype(np.float32))
            np.testing.assert_array_equal(frame.particles.velocity, v.astype(np.float32))
            # Of frame 0, which every later frame takes.
            np.testing.assert_array_equal(frame.particles.diameter,
                                          np.full(n, 2 * radius, dtype=np.float32))
            np.testing.assert_array_equal(frame.particles.mass, np.full(n, mass, np.float32))
            assert frame.particles.types == ["X"]
            assert not frame.particles.typeid.any()


def test_images_are_those_the_h5md_dump_counts(outputs):
    tmp, options = outputs
    periodic = "--boundary" in options
    with gsd.hoomd.open(str(tmp / "d.gsd"), "rb") as trajectory, \
            h5py.File(tmp / "d.h5", "r") as f:
        images = [frame.particles.image for frame in trajectory]
        assert ("particles/all/image" in f) == periodic
        expected = f["particles/all/image/value"][()] if periodic else np.zeros_like(images)
    np.testing.assert_array_equal(np.array(images), expected)
    if periodic:
        assert np.array(images).any(), "the test shows nothing unless some sphere crossed"


def test_a_run_killed_outright_leaves_whole_frames(tmp_path):
    """A frame every step, its index outgrowing its room many times: each kill leaves a file
    HOOMD's reader opens, every frame in it whole."""
    rng = random.Random(3)
    n = 400
    gas = [LAB, "--dynamics", "event", "--boundary", "periodic", "--particles", str(n),
           "--packing-fraction", "0.3", "--init", "lattice", "--dt", "0.002", "--quiet",
           "--steps", "100000000", "--dump", "d.gsd"]
    for _ in range(4):
        run = subprocess.Popen(gas, cwd=tmp_path, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not (tmp_path / "d.gsd").exists() and run.poll() is None:
            assert time.monotonic() < deadline, "no dump was written"
            time.sleep(0.01)
        time.sleep(rng.uniform(0.05, 0.6))
        run.send_signal(signal.SIGKILL)
        run.wait()
        with gsd.hoomd.open(str(tmp_path / "d.gsd"), "rb") as trajectory:
            steps = []
            for frame in trajectory:
                assert frame.particles.position.shape == (n, 3)
                assert np.isfinite(frame.particles.position).all()
                assert frame.particles.image.shape == (n, 3)
                steps.append(frame.configuration.step)
            assert steps == list(range(len(steps)))
            assert len(steps) > 1


# Spheres of several sizes: frame 0 holds each sphere's diameter and mass, and a type a species
# (one type, of the spheres' own diameters, where a single species' radii spread).
SIZED = {
    "two sizes": ["--particles", "80", "--radius", "0.3,0.2", "--steps", "3"],
    "three species of their own masses": [
        "--particles", "90", "--radius", "0.3,0.2,0.1", "--composition", "0.2,0.3,0.5",
        "--mass", "3,2,1", "--steps", "3"],
    "spread radii of one species": [
        "--particles", "70", "--radius", "0.25", "--polydispersity", "0.1", "--steps", "3"],
    "two species spread, periodic events": [
        "--particles", "100", "--dynamics", "event", "--boundary", "periodic", "--radius",
        "0.3,0.2", "--polydispersity", "0.05", "--mass", "2,1", "--dt", "0.2", "--steps", "4"],
    "the sizes of a file": [
        "--init", "sized.h5", "--steps", "2"],
}


def sized_xyz(path):
    """Each sphere's radius, mass and species in the first frame of our extended XYZ file."""
    lines = path.read_text().splitlines()
    n = int(lines[0])
    rows = [line.split() for line in lines[2:2 + n]]
    return (np.array([float(row[7]) for row in rows]), np.array([float(row[8]) for row in rows]),
            np.array([int(row[12]) for row in rows]))


@pytest.mark.parametrize("name", sorted(SIZED))
def test_spheres_of_several_sizes_have_their_own_diameters_masses_and_types(tmp_path, name):
    options = SIZED[name]
    # The file's spheres: two species of their own masses, spread.
    subprocess.run([LAB, "--quiet", "--particles", "60", "--radius", "0.3,0.15", "--mass", "5,1",
                    "--polydispersity", "0.1", "--steps", "0", "--dump", str(tmp_path / "sized.h5")],
                   check=True, stdout=subprocess.DEVNULL)
    for dump in ("d.gsd", "d.xyz"):
        subprocess.run([LAB, "--quiet", *options, "--dump", dump], check=True, cwd=tmp_path,
                       stdout=subprocess.DEVNULL)
    radius, mass, species = sized_xyz(tmp_path / "d.xyz")
    kinds = species.max() + 1
    assert len(np.unique(radius)) > 1 or kinds > 1, "the test shows nothing for one size"
    text = xyz_frames(tmp_path / "d.xyz")
    with gsd.hoomd.open(str(tmp_path / "d.gsd"), "rb") as trajectory:
        assert len(trajectory) == len(text)
        for frame, (step, x, _) in zip(trajectory, text):
            assert frame.configuration.step == step
            np.testing.assert_array_equal(frame.particles.diameter,
                                          (2 * radius).astype(np.float32))
            np.testing.assert_array_equal(frame.particles.mass, mass.astype(np.float32))
            if kinds > 1:
                assert frame.particles.types == [str(k) for k in range(kinds)]
                np.testing.assert_array_equal(frame.particles.typeid, species)
            else:
                assert frame.particles.types == ["X"]
                assert not frame.particles.typeid.any()
            edges = frame.configuration.box[:3].astype(np.float64)
            np.testing.assert_array_equal(frame.particles.position,
                                          (x - edges / 2).astype(np.float32))
