"""A refusal raised to Python names the keywords given, where gasbox-lab's names its options:
the same message, spelled as Python code spells the values."""

import os
import re
import subprocess

import numpy as np
import pytest

import gasbox

LAB = os.environ.get("GASBOX_LAB_EXE", "gasbox-lab")

# Keywords, the message Python raises, and the command line that gasbox-lab refuses with the
# same message in its own spelling.
CASES = [
    (dict(particles=12000, radius=0.24, init="lattice"),
     "init='lattice' cannot hold 12000 spheres of radius 0.24 (packing fraction 0.69487): its "
     "sites lie 0.448777 apart, below the diameter 0.48; use fewer or smaller spheres, or a "
     "larger box=",
     "--particles 12000 --radius 0.24 --init lattice"),
    (dict(particles=500, packing_fraction=0.6, dynamics="event", init="random",
          boundary="periodic"),
     "init='random' cannot place 500 spheres of radius 0.659221 (packing fraction 0.6): random "
     "insertion jams near 0.3841; use init='lattice'",
     "--particles 500 --packing-fraction 0.6 --dynamics event --init random --boundary periodic"),
    (dict(particles=500, packing_fraction=0.6, dynamics="event", init="grow"),
     "init='grow' takes packing fractions below 0.52159 (random close packing, 0.64, less a "
     "layer of half a radius at each wall, where growth jams); 500 spheres of radius 0.659221 "
     "(packing fraction 0.6) ask for more: use a lower packing_fraction=",
     "--particles 500 --packing-fraction 0.6 --dynamics event --init grow"),
    (dict(particles=100, radius=0.3, packing_fraction=0.2),
     "packing_fraction must be given instead of a single radius=, not with it (with several "
     "radii it scales them); got '0.2'",
     "--particles 100 --radius 0.3 --packing-fraction 0.2"),
    (dict(radius=[0.5, 0.3], composition=[0.5, 0.6]),
     "composition must be 2 fractions above 0 in a sequence (one a radius=), summing to 1 "
     "within 1e-9; got '[0.5, 0.6]'",
     "--radius 0.5,0.3 --composition 0.5,0.6"),
    (dict(radius=0.3, composition=(1,)),
     "composition must be given only with several radius=; got '[1]'",
     "--radius 0.3 --composition 1"),
    (dict(radius=(0.5, 0.3), mass=np.array([1.0, 2.0, 3.0])),
     "mass must be one positive mass, or one for each of the 2 radius= species in a sequence; "
     "got '[1.0, 2.0, 3.0]'",
     "--radius 0.5,0.3 --mass 1.0,2.0,3.0"),
    (dict(radius=[0.5, 6]),
     "radius must be radii above 0 and below half the shortest box side (5), in a sequence; got "
     "'[0.5, 6]'",
     "--radius 0.5,6"),
    (dict(radius=[]),
     "radius must be at least 0 and below half the shortest box side (5); got '[]'", None),
    (dict(radius=0.2, polydispersity=0.55),
     "polydispersity must be below 0.5 with size_distribution='gaussian' (a radius 2 standard "
     "deviations below would be 0); got '0.55'",
     "--radius 0.2 --polydispersity 0.55"),
    (dict(radius=0.1, size_distribution="uniform"),
     "size_distribution must be given only with a positive polydispersity=; got 'uniform'",
     "--radius 0.1 --size-distribution uniform"),
    (dict(particles=100, polydispersity=0.1),
     "polydispersity must be given only for spheres (a positive radius= or packing_fraction=); "
     "got '0.1'",
     "--particles 100 --polydispersity 0.1"),
    (dict(radius=[0.2, 0.1], dynamics="event", boundary="periodic", transport=True),
     "transport must be left out for spheres of several sizes (radius=[R1, R2, ...] or "
     "polydispersity=), whose heat flux carries the species' interdiffusion beside conduction; "
     "got ''",
     "--radius 0.2,0.1 --dynamics event --boundary periodic --transport"),
    (dict(radius=0.1, transport=True),
     "transport must be used with dynamics='event'; got 'step'", "--radius 0.1 --transport"),
    (dict(particles=100, radius=0.1, dynamics="event", pairs="all"),
     "pairs must be used with dynamics='step'; got 'all'",
     "--particles 100 --radius 0.1 --dynamics event --pairs all"),
    (dict(growth_rate=1), "growth_rate must be used with init='grow'; got '1'",
     "--growth-rate 1"),
    (dict(rdf_bins=10), "rdf_bins must be used with rdf=True; got '10'", None),
    (dict(init_frame=2), "init_frame must be used with init=FILE; got '2'", "--init-frame 2"),
    (dict(boundary="torus"),
     "boundary must be 'walls' or 'periodic' for every axis, or three of them in a sequence for "
     "x, y and z (e.g. periodic,periodic,walls); got 'torus'",
     "--boundary torus"),
    (dict(particles=1, temperature=2),
     "temperature needs at least 2 particles: with the drift removed a single particle is at "
     "rest and has no temperature to set",
     "--particles 1 --temperature 2"),
    # What the user gave stays as given, whatever it looks like.
    (dict(dynamics="--dt"), "dynamics must be 'step' or 'event'; got '--dt'", None),
    (dict(init="./--box it's.xyz"),
     "init must be 'classic', 'random', 'lattice', 'grow', or an extended XYZ or H5MD file; got "
     "'./--box it's.xyz', which cannot be read: No such file or directory",
     None),
]


@pytest.mark.parametrize("options, message, line", CASES,
                         ids=[f"{k}-{'-'.join(c[0])}" for k, c in enumerate(CASES)])
def test_refusals_name_keywords(tmp_path, options, message, line):
    with pytest.raises(ValueError) as raised:
        gasbox.Simulation(**options)
    assert str(raised.value) == message
    assert not re.search(r"(^|[ (])--[a-z]", message)
    if line is None:
        return
    # The explorer's own message, but for the spelling of what it names.
    refused = subprocess.run([LAB, "--steps", "0", *line.split()], cwd=tmp_path,
                             capture_output=True, text=True)
    assert refused.returncode == 2
    said = refused.stderr.strip().removeprefix("gasbox-lab: ")
    assert said != message
    assert words(said) == words(message)


def words(message):
    """A message's words and numbers, whatever the spelling of options and lists."""
    for phrase in (" in a sequence", " separated by commas"):
        message = message.replace(phrase, "")
    return re.findall(r"[a-z0-9.]+", message.lower().replace("_", "-"))


def restart_refusal(path, **options):
    with pytest.raises(ValueError) as raised:
        gasbox.Simulation.restart(path, **options)
    return str(raised.value)


def test_a_restart_names_the_keywords_that_differ(tmp_path):
    sim = gasbox.Simulation(particles=50, radius=[0.2, 0.1], composition=[0.4, 0.6])
    sim.checkpoint(tmp_path / "ck.h5")
    for options, message in [
        (dict(radius=[0.2, 0.3]),
         "radius=[0.2, 0.3] differs from the checkpoint's '0.2 0.1': a restart continues the same "
         "gas (leave radius= out)"),
        (dict(composition=np.array([0.5, 0.5])),
         "composition=[0.5, 0.5] differs from the checkpoint's '0.4 0.6': a restart continues "
         "the same gas (leave composition= out)"),
        (dict(dynamics="event"),
         "dynamics='event' differs from the checkpoint's 'step': a restart continues the same "
         "gas (leave dynamics= out)"),
        (dict(boundary=["periodic", "walls", "walls"]),
         "boundary='periodic,walls,walls' differs from the checkpoint's 'walls': a restart "
         "continues the same gas (leave boundary= out)"),
    ]:
        assert restart_refusal(tmp_path / "ck.h5", **options) == message
    with pytest.raises(OSError, match="^dump must not name the restart file '.*ck.h5'$"):
        gasbox.Simulation.restart(tmp_path / "ck.h5", dump=tmp_path / "ck.h5")
