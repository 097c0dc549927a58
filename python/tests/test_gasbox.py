"""The Python module against the explorer it wraps: same options, same figures, same files."""

import csv
import datetime
import json
import math
import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import gasbox

LAB = os.environ.get("GASBOX_LAB_EXE", "gasbox-lab")
DATA = pathlib.Path(os.environ.get("GASBOX_TEST_DATA",
                                   pathlib.Path(__file__).parents[2] / "tests" / "data"))


def lab(tmp_path, options, steps, *extra):
    """Runs gasbox-lab with a Simulation's options: its JSON, thermo rows and last frame."""
    args = [LAB, "--quiet", "--steps", str(steps), "--json", "r.json", "--thermo", "t.csv",
            "--dump", "d.xyz", "--dump-every", str(max(steps, 1)), *extra]
    for key, value in options.items():
        args.append("--" + key.replace("_", "-"))
        args.extend(repr(v) if isinstance(v, float) else str(v)
                    for v in (value if isinstance(value, tuple) else (value,)))
    subprocess.run(args, cwd=tmp_path, check=True, stdout=subprocess.DEVNULL)
    with open(tmp_path / "t.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    frame = (tmp_path / "d.xyz").read_text().splitlines()[-int(options.get("particles", 10000)):]
    state = np.array([[float(x) for x in line.split()[1:7]] for line in frame])
    return json.loads((tmp_path / "r.json").read_text()), rows, state


def untimed(doc):
    return {k: v for k, v in doc.items() if k not in ("timing", "provenance")}


GASES = [
    pytest.param(dict(particles=2000), 12, id="points"),
    pytest.param(dict(particles=600, radius=0.3, dt=0.05, seed=7), 15, id="spheres"),
    pytest.param(dict(particles=300, radius=0.4, box=(6.0, 7.0, 8.0), pairs="all"), 6,
                 id="every-pair"),
    pytest.param(dict(particles=500, radius=0.3, dynamics="event", boundary="periodic",
                      velocities="maxwell", temperature=2.5), 8, id="event-periodic"),
    pytest.param(dict(particles=400, packing_fraction=0.3, dynamics="event", equilibrate=10,
                      init="lattice"), 60, id="event-equilibrated"),
    pytest.param(dict(particles=500, radius=0.3, dynamics="event", boundary="periodic,periodic,walls",
                      velocities="maxwell"), 8, id="event-slit"),
    pytest.param(dict(particles=600, radius=0.2, dt=0.05, boundary="walls,periodic,periodic"), 10,
                 id="step-tube"),
]


def test_construction_gives_the_start():
    sim = gasbox.Simulation()
    assert sim.step == 0 and sim.time == 0
    assert sim.positions.shape == (10000, 3)
    assert sim.pressure is None  # no time has passed
    assert len(sim.thermo["step"]) == 0


@pytest.mark.parametrize("options, named", [
    (dict(radius=-1.0), "^radius must"),
    (dict(particles=0), "^particles must"),
    (dict(box=(1, 2)), "^box must"),
    (dict(mass=float("nan")), "^mass must"),
    (dict(dynamics="exact"), "^dynamics must"),
    (dict(boundary="torus"), "^boundary must"),
    (dict(boundary="periodic,walls"), "^boundary must"),
    (dict(boundary=["periodic", "walls"]), "^boundary must"),
    (dict(boundary=("periodic", "walls", "walls", "walls")), "^boundary must"),
    (dict(temperature=-3), "^temperature must"),
    (dict(seed=2**32), "^seed must"),
    (dict(particles=12000, radius=0.24, init="lattice"), "^init='lattice' cannot hold"),
    (dict(particles=100, radius=1.2, box=3, dynamics="event"), "densest packing"),
    (dict(box=(4, 5, 6, 7)), "^box must"),
    (dict(dynamics="--help"), "^dynamics must .*; got '--help'$"),
    (dict(particles=2**70), "^particles must"),
    (dict(particles=10**30), "^particles must"),
    # Integers beyond the doubles are out of range, not an overflow.
    (dict(msd=True, msd_max=10**400), "^msd_max must"),
    (dict(box=(10, 10**400, 10)), "^box must"),
    (dict(dt=-10**400), "^dt must"),
    (dict(temperature=10**400), "^temperature must"),
])
def test_bad_options_raise_value_error_naming_them(options, named):
    with pytest.raises(ValueError, match=named):
        gasbox.Simulation(**options)


@pytest.mark.parametrize("options, named", [
    (dict(frobnicate=1), "unexpected keyword argument 'frobnicate'"),
    (dict(steps=10), "'steps': give the steps to run()"),
    (dict(thermo="t.csv"), "'thermo'"),
    (dict(restart="ck.h5"), "'restart'"),
    ({"steps=7": 1}, "'steps=7'"),
    ({"dump-every": 1}, "'dump-every'"),
    (dict(particles=False), "particles must be an integer, not bool"),
    (dict(particles=100.0), "particles must be an integer, not float"),
    (dict(particles="100"), "particles must be an integer, not str"),
    (dict(radius="0.1"), "radius must be a number, not str"),
    (dict(box=[10, "--help"]), "box must be a number or a sequence of three numbers"),
    (dict(box="10"), "box must be a number"),
    (dict(dynamics=1), "dynamics must be a str, not int"),
    (dict(boundary=1), "boundary must be a str or a sequence of three str, not int"),
    (dict(boundary=["periodic", 1, "walls"]), "boundary must be a str or a sequence of three str"),
    (dict(tracer="all"), "tracer must be an integer or 'none'"),
])
def test_keywords_are_typed_values(options, named):
    """No value is read as command-line text: a wrong type or name is refused as Python does."""
    with pytest.raises(TypeError, match=re.escape(named)):
        gasbox.Simulation(**options)


@pytest.mark.parametrize("line", ["thermo = t.csv", "checkpoint = ck.h5", "steps = 7",
                                  "restart = ck.h5", "quiet = true", "rdf = g.csv",
                                  "msd = m.csv\nmsd-max = 0.1", "json = r.json", "plot = p.svg"])
def test_a_config_holds_only_a_simulations_options(tmp_path, line):
    (tmp_path / "run.ini").write_text("particles = 50\n" + line + "\n")
    option = line.split()[0]
    with pytest.raises(ValueError, match=re.escape(f"line 2 ('{option}')")):
        gasbox.Simulation(config=tmp_path / "run.ini")
    sim = gasbox.Simulation(particles=50)
    sim.checkpoint(tmp_path / "ck.h5")
    with pytest.raises(ValueError, match=re.escape(f"line 2 ('{option}')")):
        gasbox.Simulation.restart(tmp_path / "ck.h5", config=tmp_path / "run.ini")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ck.h5", "run.ini"]
    (tmp_path / "run.ini").write_text("particles = 50\n")
    assert gasbox.Simulation(config=tmp_path / "run.ini").positions.shape == (50, 3)


def test_paths_and_step_counts_are_checked(tmp_path):
    sim = gasbox.Simulation(particles=50)
    sim.checkpoint(tmp_path / "ck.h5")  # any os.PathLike
    assert gasbox.Simulation.restart(tmp_path / "ck.h5").step == 0
    for path in (str(tmp_path / "ck.h5") + "\0junk", os.fsencode(tmp_path / "ck.h5") + b"\0"):
        with pytest.raises(ValueError, match="NUL"):
            gasbox.Simulation.restart(path)
        with pytest.raises(ValueError, match="NUL"):
            sim.checkpoint(path)
    # Names that are not UTF-8: as bytes, and as the str (or path) os.fsdecode makes of them.
    raw = os.fsencode(tmp_path) + b"/\xff.h5"
    for path in (raw, os.fsdecode(raw), pathlib.Path(os.fsdecode(raw))):
        sim.checkpoint(path)
        assert os.path.isfile(raw)
        assert gasbox.Simulation.restart(path).step == 0
        os.remove(raw)
    # A start from such a file: the JSON and the checkpoint record its name with U+FFFD.
    sim.checkpoint(raw)
    start = gasbox.Simulation(init=raw, radius=0)
    assert start.results()["parameters"]["init_file"] == str(tmp_path) + "/\ufffd.h5"
    start.checkpoint(tmp_path / "start.h5")
    assert gasbox.Simulation.restart(tmp_path / "start.h5").positions.shape == (50, 3)
    os.remove(raw)
    (tmp_path / os.fsdecode(b"\xfe.ini")).write_text("particles = 30\n")
    config = os.fsencode(tmp_path) + b"/\xfe.ini"
    for path in (config, os.fsdecode(config)):
        assert gasbox.Simulation(config=path).positions.shape == (30, 3)
    for path in (3, None, ["ck.h5"]):
        with pytest.raises(TypeError, match=r"^path must be a path \(str, bytes or os.PathLike\)"):
            gasbox.Simulation.restart(path)
        with pytest.raises(TypeError, match=r"^path must be a path \(str, bytes or os.PathLike\)"):
            sim.checkpoint(path)
    with pytest.raises(TypeError, match=r"^config must be a path \(str, bytes or os.PathLike\)"):
        gasbox.Simulation(config=3)
    with pytest.raises(TypeError, match=r"^author must be a str, not bytes"):
        gasbox.Simulation(author=b"me")
    with pytest.raises(ValueError, match="NUL"):
        gasbox.Simulation(init=os.fsdecode(raw) + "\0")
    for steps in (2**63, -1):
        with pytest.raises(ValueError, match="steps must be from 0 to 9223372036854775807"):
            sim.run(steps)
    for steps in (1.0, True, "3"):
        with pytest.raises(TypeError, match="steps must be an integer"):
            sim.run(steps)
    assert sim.run(np.int64(2)) == 2


@pytest.mark.parametrize("options, steps", GASES)
def test_a_run_gives_the_explorers_figures(tmp_path, options, steps):
    doc, rows, state = lab(tmp_path, options, steps)
    sim = gasbox.Simulation(**options)
    assert sim.run(steps) == steps
    assert untimed(sim.results()) == untimed(doc)
    results = doc["results"]
    assert sim.step == results["steps_done"]
    assert sim.time == results["time"]
    assert sim.pressure == results["pressure"]
    assert sim.virial_pressure == results["virial_pressure"]
    assert sim.wall_pressure == results["wall_pressure"]
    assert sim.temperature == results["temperature"]
    assert sim.kinetic_energy == results["kinetic_energy_end"]
    assert results["samples_averaged"] == steps - options.get("equilibrate", 0)
    if steps >= 16:
        assert results["compressibility_error"] is None or results["compressibility_error"] > 0
        assert results["error_analysis"]["compressibility"]["samples"] == results["samples_averaged"]
    assert np.array_equal(np.hstack([sim.positions, sim.velocities]), state)
    thermo = sim.thermo
    assert list(thermo) == list(rows[0])
    for column, values in thermo.items():
        kind = type(values.tolist()[0])
        # An empty cell is a figure the run does not have: NaN.
        read = [kind(r[column]) if r[column] else math.nan for r in rows]
        assert np.array_equal(values, np.array(read, dtype=values.dtype), equal_nan=values.dtype.kind == "f"), column


def test_rdf_and_msd_are_the_explorers_files(tmp_path):
    """rdf() and msd() hold what --rdf and --msd write, as pandas reads those files."""
    import pandas as pd
    options = dict(particles=400, packing_fraction=0.3, dynamics="event", boundary="periodic",
                   init="lattice", equilibrate=10, rdf_every=2, msd_max=0.3)
    doc, _, _ = lab(tmp_path, options, 60, "--rdf", "g.csv", "--msd", "m.csv")
    sim = gasbox.Simulation(rdf=True, msd=True, **options)
    sim.run(60)
    assert untimed(sim.results()) == untimed(doc)
    for got, name, columns in [(sim.rdf(), "g.csv", ["r", "g", "g_error"]),
                               (sim.msd(), "m.csv", ["time", "msd", "msd_error", "d_green_kubo",
                                                     "d_green_kubo_error"])]:
        table = pd.read_csv(tmp_path / name, float_precision="round_trip")
        assert list(table.columns) == columns == list(got)
        assert all(table[c].dtype == np.float64 for c in columns), table.dtypes
        for c in columns:
            np.testing.assert_array_equal(got[c], table[c].to_numpy(), err_msg=c)
    assert doc["results"]["diffusion"] > 0 and doc["results"]["contact_value"] > 1


@pytest.mark.parametrize("options", [
    dict(particles=200, radius=0.2, dt=0.05),
    dict(particles=200, radius=0.3, dynamics="event", boundary="periodic", velocities="maxwell"),
    dict(particles=200, radius=0.3, dynamics="event", boundary="periodic,walls,periodic"),
])
def test_ase_reads_velocities_masses_and_radii(tmp_path, options):
    """ASE's velocities are the momenta over the masses: the run's velocities, to the last bit
    or within one rounding of the product and quotient."""
    ase_io = pytest.importorskip("ase.io")
    lab(tmp_path, options, 6)
    atoms = ase_io.read(tmp_path / "d.xyz", index=-1)
    sim = gasbox.Simulation(**options)
    sim.run(6)
    assert np.array_equal(atoms.arrays["vel"], sim.velocities)
    assert np.array_equal(atoms.get_positions(), sim.positions)
    mass = sim.results()["parameters"]["mass"]
    assert np.all(atoms.get_masses() == mass)
    assert np.all(atoms.arrays["radius"] == options["radius"])
    v = sim.velocities
    assert np.all(np.abs(atoms.get_velocities() - v) <= np.abs(v) * 2.0 ** -52)
    boundary = options.get("boundary", "walls").split(",")
    assert list(atoms.pbc) == [b == "periodic" for b in boundary * (3 // len(boundary))]


@pytest.mark.parametrize("options", [
    dict(particles=200, radius=0.3, dynamics="event", boundary="periodic"),
    dict(particles=200, radius=0.3, dynamics="event", boundary="periodic,walls,walls"),
    dict(particles=200, radius=0.3, boundary="periodic"),
])
def test_thermo_columns_keep_one_type_in_pandas(tmp_path, options):
    """A periodic run hands the walls nothing: its impulse columns are 0, still read as floats,
    and a figure it does not have (no walls, no virial with time steps) is empty, read as NaN."""
    import pandas as pd
    lab(tmp_path, options, 5)
    thermo = pd.read_csv(tmp_path / "t.csv")
    assert (thermo["impulse_x_low"] == 0).all()
    for column, kind in thermo.dtypes.items():
        assert kind == (np.int64 if column in ("step", "contacts") else np.float64), column
    assert thermo["pressure"].isna().all() == (options["boundary"] == "periodic"
                                               and "dynamics" not in options)


def test_a_boundary_per_axis_is_a_word_or_a_list():
    """Pressure on the walls there are; the faces that wrap have none."""
    options = dict(particles=300, radius=0.3, dynamics="event", dt=0.5)
    spelled = gasbox.Simulation(boundary="periodic,periodic,walls", **options)
    listed = gasbox.Simulation(boundary=["periodic", "periodic", "walls"], **options)
    for sim in (spelled, listed):
        sim.run(10)
        assert sim.results()["parameters"]["boundary"] == "periodic,periodic,walls"
        walls = sim.wall_pressure
        assert [name for name, p in walls.items() if p is not None] == ["z_low", "z_high"]
        assert sim.pressure > 0
        assert "(periodic,periodic,walls)" in repr(sim)
    assert untimed(spelled.results()) == untimed(listed.results())
    assert gasbox.Simulation(boundary=("walls",) * 3).results()["parameters"]["boundary"] == "walls"


def test_bond_order_is_the_explorers(tmp_path):
    """bond_order=True gives results() the crystal-like share that --bond-order gives the JSON."""
    options = dict(particles=500, packing_fraction=0.55, dynamics="event", boundary="periodic",
                   init="lattice", velocities="maxwell", bond_order_every=5)
    doc, _, _ = lab(tmp_path, options, 20, "--bond-order")
    sim = gasbox.Simulation(bond_order=True, **options)
    sim.run(20)
    assert untimed(sim.results()) == untimed(doc)
    assert doc["results"]["crystal_fraction"] > 0.9
    assert doc["results"]["error_analysis"]["crystal_fraction"]["samples"] == 4


def test_rdf_and_msd_are_kept_in_memory_only():
    with pytest.raises(TypeError, match="True or False"):
        gasbox.Simulation(rdf="g.csv")
    with pytest.raises(ValueError, match="msd_max must be given"):
        gasbox.Simulation(msd=True)
    sim = gasbox.Simulation(particles=50)
    with pytest.raises(RuntimeError, match="rdf=True"):
        sim.rdf()
    with pytest.raises(RuntimeError, match="msd=True"):
        sim.msd()


def test_values_may_be_numpy_numbers_and_arrays():
    a = gasbox.Simulation(particles=np.int64(50), box=np.array([4.0, 5.0, 6.0]), dt=np.float64(0.1))
    b = gasbox.Simulation(particles=50, box=(4, 5, 6), dt=0.1)
    assert a.results()["parameters"] == b.results()["parameters"]
    assert a.results()["parameters"]["box"] == [4, 5, 6]


def test_runs_in_pieces_are_the_run_in_one():
    one = gasbox.Simulation(particles=400, radius=0.3)
    pieces = gasbox.Simulation(particles=400, radius=0.3)
    one.run(9)
    for n in (0, 4, 1, 4):
        pieces.run(n)
    assert np.array_equal(one.positions, pieces.positions)
    assert untimed(one.results()) == untimed(pieces.results())


@pytest.mark.parametrize("keywords,spelled", [
    (dict(particles=300, radius=0.2), ["particles=300", "radius=0.2"]),
    (dict(box=(4, 5, 6), dynamics="event", boundary=["periodic"] * 3, particles=50),
     ["box=(4, 5, 6)", "dynamics='event'", "boundary=['periodic', 'periodic', 'periodic']",
      "particles=50"]),
])
def test_provenance_names_the_call_and_the_checkpoint_continued(tmp_path, keywords, spelled):
    before = time.time()
    sim = gasbox.Simulation(**keywords)
    sim.run(3)
    made = sim.results()["provenance"]
    assert made["command_line"] == ["python", "gasbox.Simulation", *spelled]
    assert made["gasbox"] == gasbox.__version__
    assert made["host"] == socket.gethostname()
    started = datetime.datetime.strptime(made["started"], "%Y-%m-%dT%H:%M:%SZ")
    started = started.replace(tzinfo=datetime.timezone.utc).timestamp()
    assert int(before) <= started <= time.time()
    assert (made["threads"], made["ranks"], made["restart"]) == (
        sim.results()["parameters"]["threads"], 1, None)
    path = tmp_path / "ck.h5"
    sim.checkpoint(path)
    again = gasbox.Simulation.restart(path, equilibrate=0)
    again.run(2)
    went_on = again.results()["provenance"]
    assert went_on["command_line"] == ["python", "gasbox.Simulation.restart",
                                       f"path={path!r}", "equilibrate=0"]
    assert went_on["restart"] == {"checkpoint": str(path), "step": 3, "provenance": made}
    timing = again.results()["timing"]
    assert 0 < timing["seconds"] < timing["total_seconds"]


def test_views_share_the_engines_memory_read_only():
    sim = gasbox.Simulation(particles=100, radius=0.1)
    a, b = sim.positions, sim.positions
    assert a.dtype == np.float64 and a.shape == (100, 3)
    assert np.shares_memory(a, b)
    assert not a.flags.writeable
    with pytest.raises(ValueError):
        a[0, 0] = 1.0
    kept = np.array(sim.positions)
    del sim  # the view keeps the simulation alive
    assert np.array_equal(a, kept)


def test_classic_gives_the_classic_report():
    lines = (DATA / "classic_stdout.txt").read_text().splitlines()
    run = gasbox.classic()
    assert run["trace"].shape == (10, 3)
    assert [" ".join(f"{x:g}" for x in row) for row in run["trace"]] == lines[:10]
    assert [f"davlenie={run['momentum']:g}", f"davlenie={run['pressure']:g}",
            f"S={run['area']:g}", f"temp={run['temperature']:g}"] == lines[10:]


@pytest.mark.parametrize("options", [
    pytest.param(dict(particles=500, radius=0.3, dt=0.04, seed=3), id="steps"),
    pytest.param(dict(particles=500, radius=0.3, dt=0.04, seed=3, dynamics="event"),
                 id="event-walls"),
    pytest.param(dict(particles=500, packing_fraction=0.4, init="lattice", dynamics="event",
                      boundary="periodic", velocities="maxwell", dt=0.1, msd=True,
                      msd_max=0.4, rdf=True, rdf_every=2), id="event-periodic-measured"),
])
def test_a_checkpoint_continues_the_run_bit_for_bit(tmp_path, options):
    sim = gasbox.Simulation(**options)
    sim.run(7)
    sim.checkpoint(str(tmp_path / "ck"))
    sim.run(6)
    measured = {key: True for key in ("rdf", "msd") if options.get(key)}
    again = gasbox.Simulation.restart(str(tmp_path / "ck"), **measured)
    assert again.step == 7
    again.run(6)
    assert np.array_equal(sim.positions, again.positions)
    assert np.array_equal(sim.velocities, again.velocities)
    assert untimed(sim.results()) == untimed(again.results())
    assert again.thermo["step"].tolist() == list(range(8, 14))
    # The explorer continues it too, to the same figures.
    files = [arg for key in measured for arg in ("--" + key, key + ".csv")]
    subprocess.run([LAB, "--restart", "ck", "--steps", "6", "--quiet", "--json", "r.json", *files],
                   cwd=tmp_path, check=True, stdout=subprocess.DEVNULL)
    assert untimed(json.loads((tmp_path / "r.json").read_text())) == untimed(sim.results())
    for key in measured:
        for column, values in getattr(sim, key)().items():
            assert np.array_equal(values, getattr(again, key)()[column], equal_nan=True), column
    with pytest.raises(ValueError, match="^radius=0.2 differs from the checkpoint's"):
        gasbox.Simulation.restart(str(tmp_path / "ck"), radius=0.2)
    (tmp_path / "junk").write_text("no checkpoint\n")
    with pytest.raises(gasbox.CheckpointError):
        gasbox.Simulation.restart(str(tmp_path / "junk"))


def test_an_event_checkpoint_of_an_earlier_format_goes_on_with_a_warning(tmp_path):
    with pytest.warns(RuntimeWarning, match="the checkpoint predates exact event state"):
        sim = gasbox.Simulation.restart(DATA / "checkpoint_v3_event.h5")
    assert sim.run(2) == 2
    sim.checkpoint(tmp_path / "ck.h5")
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # one of today's goes on to the bit, without a word
        assert gasbox.Simulation.restart(tmp_path / "ck.h5").step == sim.step


@pytest.mark.parametrize("dynamics", ["step", "event"])
def test_a_restart_keeps_the_checkpoints_radius(tmp_path, dynamics):
    """A packing fraction is refused as gasbox-lab --restart refuses it, whatever its value."""
    sim = gasbox.Simulation(particles=300, packing_fraction=0.2, dynamics=dynamics)
    sim.checkpoint(tmp_path / "ck.h5")
    radius = sim.results()["parameters"]["radius"]
    refused = subprocess.run([LAB, "--restart", "ck.h5", "--packing-fraction", "0.2"],
                             cwd=tmp_path, capture_output=True, text=True)
    assert refused.returncode == 2
    message = refused.stderr.strip().removeprefix("gasbox-lab: ")
    assert message.startswith("--packing-fraction must be left out of a restart")
    keyworded = "packing_fraction" + message.removeprefix("--packing-fraction")
    with pytest.raises(ValueError) as keyword:
        gasbox.Simulation.restart(tmp_path / "ck.h5", packing_fraction=0.2)
    assert str(keyword.value) == keyworded
    for eta in (0.2 * (1 + 1e-12), 0.3):
        with pytest.raises(ValueError, match="^packing_fraction must be left out of a restart"):
            gasbox.Simulation.restart(tmp_path / "ck.h5", packing_fraction=eta)
    (tmp_path / "run.ini").write_text("packing-fraction = 0.2\n")
    with pytest.raises(ValueError) as config:
        gasbox.Simulation.restart(tmp_path / "ck.h5", config=tmp_path / "run.ini")
    assert str(config.value) == keyworded + f" (from config='{tmp_path / 'run.ini'}' line 1)"
    again = gasbox.Simulation.restart(tmp_path / "ck.h5", packing_fraction=None)
    assert again.results()["parameters"]["radius"] == radius


def test_ctrl_c_stops_a_run_after_a_step():
    sim = gasbox.Simulation(particles=20000)
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            sim.run(200000)  # tens of seconds: bounded, should the signal be missed
    finally:
        timer.cancel()
    done = sim.step
    assert 0 < done < 200000
    assert len(sim.thermo["step"]) == done
    assert sim.results()["results"]["interrupted"]
    assert sim.run(2) == 2 and sim.step == done + 2
    assert not sim.results()["results"]["interrupted"]


def test_ctrl_c_stops_a_long_event_interval_or_start():
    """Neither a sampling interval of many events nor a slow start holds Ctrl-C back."""
    code = (
        "import os, signal, threading, gasbox\n"
        "sim = gasbox.Simulation(particles=200, radius=0.1, dynamics='event', dt=1e7)\n"
        "threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()\n"
        "try:\n"
        "    sim.run(1)\n"
        "except KeyboardInterrupt:\n"
        "    r = sim.results()['results']\n"
        "    print(sim.step, r['interrupted'], r['collisions'])\n"
        "    sim.run(0)\n"
    )
    code += (
        "threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()\n"
        "try:\n"
        "    gasbox.Simulation(particles=100000, radius=0.05, box=5.166, dynamics='event')\n"
        "except KeyboardInterrupt:\n"
        "    print('placing stopped')\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60, env=os.environ)
    assert done.returncode == 0, done.stderr
    # Stopped within the interval: none of it counts.
    assert done.stdout.split("\n")[0].split() == ["0", "True", "0"]
    assert done.stdout.split("\n")[1] == "placing stopped"


@pytest.mark.parametrize("masses", [None, 2.5], ids=["run-mass", "file-masses"])
def test_a_start_from_an_ase_file_is_what_ase_reads(tmp_path, masses):
    ase_io = pytest.importorskip("ase.io")
    from ase import Atoms
    h5py = pytest.importorskip("h5py")
    # Face-centred cubic, two cells a side, with velocities of some drift.
    basis = np.array([[0.25, 0.25, 0.25], [0.75, 0.75, 0.25], [0.75, 0.25, 0.75],
                      [0.25, 0.75, 0.75]])
    cells = np.array([[i, j, k] for i in range(2) for j in range(2) for k in range(2)])
    positions = 2.1 * (cells[:, None, :] + basis[None, :, :]).reshape(-1, 3)
    atoms = Atoms("Ar32", positions=positions, cell=[4.2, 4.2, 4.2], pbc=True)
    if masses is not None:
        atoms.set_masses([masses] * 32)
    atoms.set_velocities(np.random.default_rng(5).normal(0.1, 1, size=(32, 3)))
    ase_io.write(tmp_path / "start.xyz", atoms, format="extxyz")
    back = ase_io.read(tmp_path / "start.xyz")
    mass = [] if masses is not None else ["--mass", repr(float(back.get_masses()[0]))]
    subprocess.run([LAB, "--quiet", "--init", "start.xyz", "--dynamics", "event", "--radius",
                    "0.5", "--steps", "2", "--dump", "d.h5", "--json", "r.json", *mass],
                   cwd=tmp_path, check=True, stdout=subprocess.DEVNULL)
    with h5py.File(tmp_path / "d.h5", "r") as f:
        X = f["particles/all/position/value"][0]
        V = f["particles/all/velocity/value"][0]
    assert np.array_equal(X, back.get_positions())
    assert np.array_equal(V, back.get_velocities())
    parameters = json.loads((tmp_path / "r.json").read_text())["parameters"]
    assert parameters["boundary"] == "periodic" and parameters["box"] == [4.2, 4.2, 4.2]
    assert (parameters["init_file"], parameters["init_frame"]) == ("start.xyz", 0)


def test_transport_is_the_explorers(tmp_path):
    """transport=True and pressure_tensor=True give results() what --transport and
    --pressure-tensor give the JSON, and a refusal the explorer's message."""
    options = dict(particles=500, packing_fraction=0.3, dynamics="event", boundary="periodic",
                   init="lattice", velocities="maxwell", dt=0.05, transport_window=0.5)
    doc, _, _ = lab(tmp_path, options, 60, "--transport", "--pressure-tensor")
    sim = gasbox.Simulation(transport=True, pressure_tensor=True, **options)
    sim.run(60)
    assert untimed(sim.results()) == untimed(doc)
    results = doc["results"]
    tensor = results["pressure_tensor"]
    assert tensor["xx"] + tensor["yy"] + tensor["zz"] == pytest.approx(
        3 * results["virial_pressure"], rel=1e-12)
    assert results["shear_viscosity"] > 0
    with pytest.raises(ValueError, match="^transport must be used with dynamics='event'"):
        gasbox.Simulation(radius=0.1, transport=True)
