"""Spheres of several sizes from Python, and the per-particle state a Simulation shows: each
against what gasbox-lab writes for the same options."""

import json
import os
import subprocess

import numpy as np
import pytest

import gasbox

LAB = os.environ.get("GASBOX_LAB_EXE", "gasbox-lab")


def flags(options):
    """The command line of a Simulation's options: a sequence of numbers joined by commas."""
    args = []
    for key, value in options.items():
        if isinstance(value, (list, tuple, np.ndarray)):
            value = ",".join(repr(float(v)) for v in value)
        args += ["--" + key.replace("_", "-"), str(value)]
    return args


def xyz_last_frame(path, n):
    """The last frame's columns by name, as the header's Properties lays them out."""
    lines = path.read_text().splitlines()
    header, rows = lines[-n - 1], [line.split() for line in lines[-n:]]
    spec = header.split("Properties=")[1].split()[0].split(":")
    columns, at = {}, 0
    for name, kind, count in zip(spec[0::3], spec[1::3], spec[2::3]):
        cast = {"S": str, "R": float, "I": int}[kind]
        columns[name] = np.array([[cast(r[at + k]) for k in range(int(count))] for r in rows])
        at += int(count)
    return columns


def lab(tmp_path, options, steps):
    subprocess.run([LAB, "--quiet", "--steps", str(steps), "--json", "r.json", "--dump", "d.xyz",
                    "--dump-every", str(max(steps, 1)), *flags(options)],
                   cwd=tmp_path, check=True, stdout=subprocess.DEVNULL)
    return json.loads((tmp_path / "r.json").read_text())


def untimed(doc):
    """A run's figures, without how long it took or where it came from."""
    return {k: v for k, v in doc.items() if k not in ("timing", "provenance")}


def counts(N, fractions):
    """Counts by largest remainder, ties to the lower species, as --composition rounds them."""
    exact = [x * N for x in fractions]
    got = [int(e) for e in exact]
    order = sorted(range(len(exact)), key=lambda k: -(exact[k] - got[k]))
    for k in order[:N - sum(got)]:
        got[k] += 1
    return got


MIXTURES = [
    pytest.param(dict(particles=300, radius=[0.5, 0.3], composition=[0.3, 0.7], mass=[1, 0.2],
                      box=9, dynamics="event", boundary="periodic", velocities="maxwell"),
                 id="event-two-sizes"),
    pytest.param(dict(particles=301, radius=(0.4, 0.25, 0.2), composition=(0.2, 0.3, 0.5),
                      box=9, dt=0.02, boundary="periodic", seed=4), id="steps-three-sizes"),
    pytest.param(dict(particles=300, radius=np.array([0.4, 0.25]), polydispersity=0.1,
                      size_distribution="uniform", mass=np.array([2.0, 1.0]), box=9, dt=0.02,
                      boundary="periodic,periodic,walls", dynamics="event"), id="spread-slit"),
    pytest.param(dict(particles=300, radius=0.3, polydispersity=0.15, box=9, dt=0.02),
                 id="one-species-spread"),
]


@pytest.mark.parametrize("options", MIXTURES)
def test_a_mixture_is_the_explorers(tmp_path, options):
    """Lists, tuples and numpy arrays reach --radius, --composition and --mass as the command
    line's lists do: the same run, the same sizes."""
    doc = lab(tmp_path, options, 6)
    sim = gasbox.Simulation(**options)
    sim.run(6)
    assert untimed(sim.results()) == untimed(doc)
    frame = xyz_last_frame(tmp_path / "d.xyz", options["particles"])
    assert np.array_equal(sim.positions, frame["pos"])
    assert np.array_equal(sim.radii, frame["radius"][:, 0])
    assert np.array_equal(sim.masses, frame["masses"][:, 0])
    if "species_index" in frame:
        assert np.array_equal(sim.species, frame["species_index"][:, 0])


@pytest.mark.parametrize("options", MIXTURES)
def test_radii_and_species_match_the_composition(options):
    sim = gasbox.Simulation(**options)
    N = options["particles"]
    radius = np.atleast_1d(np.asarray(options["radius"], dtype=float))
    fractions = options.get("composition", [1 / len(radius)] * len(radius))
    assert sim.species.dtype == np.uint16 and sim.species.shape == (N,)
    assert sim.radii.dtype == np.float64 and sim.radii.shape == (N,)
    assert np.bincount(sim.species, minlength=len(radius)).tolist() == counts(N, fractions)
    spread = options.get("polydispersity", 0)
    reach = np.sqrt(3) * spread if options.get("size_distribution") == "uniform" else 2 * spread
    for k, r in enumerate(radius):
        mine = sim.radii[sim.species == k]
        if spread:
            assert np.all(np.abs(mine / r - 1) <= reach * (1 + 1e-12))
            assert mine.std() > 0
        else:
            assert np.all(mine == r)
    masses = np.atleast_1d(options.get("mass", 1.0))
    if len(masses) > 1:
        assert np.array_equal(sim.masses, np.asarray(masses, dtype=float)[sim.species])
    else:
        assert np.all(sim.masses == sim.results()["parameters"]["mass"])
    # The species lie at random sites, not in blocks.
    if len(radius) > 1:
        assert not np.all(np.diff(sim.species.astype(int)) >= 0)


@pytest.mark.parametrize("options", MIXTURES)
def test_a_mixture_checkpoint_continues_the_run_bit_for_bit(tmp_path, options):
    one = gasbox.Simulation(**options)
    one.run(7)
    one.checkpoint(tmp_path / "ck.h5")
    one.run(6)
    again = gasbox.Simulation.restart(tmp_path / "ck.h5")
    assert repr(again).split(" in a ")[0] == repr(one).split(" in a ")[0]
    again.run(6)
    for name in ("positions", "velocities", "radii", "species", "masses", "images",
                 "unwrapped_positions"):
        assert np.array_equal(getattr(one, name), getattr(again, name)), name
    assert untimed(one.results()) == untimed(again.results())
    # The explorer continues it too, to the same figures.
    subprocess.run([LAB, "--restart", "ck.h5", "--steps", "6", "--quiet", "--json", "r.json"],
                   cwd=tmp_path, check=True, stdout=subprocess.DEVNULL)
    assert untimed(json.loads((tmp_path / "r.json").read_text())) == untimed(one.results())


def test_a_gas_of_one_size_repeats_its_values_without_memory():
    sim = gasbox.Simulation(particles=50, radius=0.2, mass=3.0, box=(4, 5, 6))
    for name, value, dtype in [("radii", 0.2, np.float64), ("masses", 3.0, np.float64),
                               ("species", 0, np.uint16)]:
        a = getattr(sim, name)
        assert a.dtype == dtype and a.shape == (50,) and a.strides == (0,), name
        assert np.all(a == value), name
    assert sim.box == gasbox.Box(lengths=(4.0, 5.0, 6.0), boundary=("walls",) * 3)
    assert sim.box.lengths == (4, 5, 6)
    assert repr(sim).startswith("<gasbox.Simulation: 50 particles of radius 0.2 in a 4 x 5 x 6")


def test_the_size_arrays_are_read_only_views_kept_alive():
    sim = gasbox.Simulation(particles=100, radius=[0.2, 0.1], mass=[2, 1], box=8)
    radii, species, masses = sim.radii, sim.species, sim.masses
    for a in (radii, species, masses):
        assert not a.flags.writeable
        with pytest.raises(ValueError):
            a[0] = 1
    assert np.shares_memory(radii, sim.radii) and np.shares_memory(species, sim.species)
    kept = radii.copy()
    sim.run(3)  # sizes are the gas's for its life
    assert np.array_equal(radii, kept)
    del sim
    assert np.array_equal(radii, kept)
    assert np.array_equal(masses, np.where(species == 0, 2.0, 1.0))


@pytest.mark.parametrize("options, wraps", [
    pytest.param(dict(particles=200, radius=0.2, dynamics="event", boundary="periodic"),
                 [True] * 3, id="event-periodic"),
    pytest.param(dict(particles=200, radius=0.2, boundary="periodic"), [True] * 3,
                 id="steps-periodic"),
    pytest.param(dict(particles=200, radius=[0.2, 0.1], dynamics="event",
                      boundary="periodic,walls,periodic"), [True, False, True], id="event-tube"),
    pytest.param(dict(particles=200, radius=0.2), [False] * 3, id="steps-walls"),
])
def test_images_unwrap_the_positions(options, wraps):
    """Followed a step at a time, the unwrapped positions move by less than half a box where the
    wrapped ones jump across it; they are the positions plus the images' box lengths."""
    sim = gasbox.Simulation(box=3, dt=0.05, temperature=4, velocities="maxwell", seed=2, **options)
    L = np.array(sim.box.lengths)
    assert sim.box.boundary == tuple("periodic" if w else "walls" for w in wraps)
    before = sim.unwrapped_positions
    for _ in range(40):
        sim.run(1)
        now = sim.unwrapped_positions
        assert np.all(np.abs(now - before) < L / 2)
        images = sim.images
        assert images.dtype == np.int32 and images.shape == (200, 3)
        assert not images.flags.writeable
        assert np.array_equal(now, sim.positions + images * L)
        assert np.all(images[:, ~np.array(wraps)] == 0)
        before = now
    assert list(np.any(sim.images != 0, axis=0)) == wraps
    # A new array each time, not a view of the engine's.
    a, b = sim.unwrapped_positions, sim.unwrapped_positions
    assert not np.shares_memory(a, b) and a.flags.writeable
