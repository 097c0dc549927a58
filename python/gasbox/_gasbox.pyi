"""A gas of equal spheres in a closed box: the gasbox explorer's runs from Python.

Simulation(**options) takes the options of gasbox-lab as keyword arguments
(particles=, radius=, box=, mass=, dt=, seed=, dynamics=, boundary=, init=,
velocities=, temperature=, pairs=, tracer=, config=, ...), checked by the explorer's
own parser: a value out of range raises ValueError with the explorer's message, a value
of the wrong type or an unknown keyword TypeError.
"""

import os
from typing import Any, Dict, Optional, SupportsIndex, Union

import numpy as np
import numpy.typing as npt

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

__version__: str

class CheckpointError(OSError): ...
class AllocationError(MemoryError): ...

class Simulation:
    """A run of the gas that advances piece by piece.

    Views: `positions` and `velocities` are read-only (N, 3) float64 arrays over the engine's own
    memory, without a copy. A view shows the instant it was taken until the next run(); the
    time-stepped engine reuses its buffers from step to step, so afterwards the view's contents are
    undefined (never its memory: the view keeps the simulation alive). Keep a state with
    numpy.array(sim.positions).
    """

    def __init__(self, **options: Any) -> None:
        """Simulation(**options): the start the options ask for, at step 0.

        Keywords are gasbox-lab's options, underscores for dashes: particles=1000, radius=0.1,
        box=10 or box=(4, 5, 6), mass=, dt=, seed=, dynamics='step'|'event',
        boundary='walls'|'periodic' (or one for each axis: 'periodic,periodic,walls' or a
        list), init='classic'|'random'|'lattice'|'grow' (with growth_rate=)
        or a file (init_frame= its frame), velocities='uniform'|'maxwell', temperature=,
        pairs='grid'|'all', packing_fraction=, equilibrate=, rdf=True (g(r), read with
        rdf()), msd=True with msd_max= (the MSD and D, read with msd()), bond_order=True (the
        crystal-like share, in results()), pressure_tensor=True and transport=True (with
        transport_window=; event dynamics in a periodic box: the pressure tensor, viscosities and
        thermal conductivity, in results()), config='run.ini' (a file of these options only). A value out
        of range raises ValueError with the message gasbox-lab gives; a value of the wrong type, or an
        unknown keyword, TypeError.
        """

    @staticmethod
    def restart(path: PathLike, **options: Any) -> Simulation:
        """Simulation.restart(path, **options): continue the run saved in path (by
        checkpoint() or gasbox-lab --checkpoint). Options that change the physics must equal the
        checkpoint's, and packing_fraction is refused (the checkpoint keeps its radius); thermo starts
        empty.
        """

    def run(self, steps: SupportsIndex) -> int:
        """run(steps): advance steps sampled instants (time steps, or samples of the event
        dynamics) and return how many were done. The GIL is released while stepping; Ctrl-C stops the
        run after the current step and raises KeyboardInterrupt, the state that of the last step done.
        """

    @property
    def positions(self) -> npt.NDArray[np.float64]:
        """Positions (N, 3), a read-only view; see the class notes for how long it holds."""

    @property
    def velocities(self) -> npt.NDArray[np.float64]:
        """Velocities (N, 3), a read-only view; see the class notes for how long it holds."""

    @property
    def step(self) -> int:
        """Sampled instants done."""

    @property
    def time(self) -> float:
        """Simulated time so far."""

    @property
    def pressure(self) -> Optional[float]:
        """Pressure on the walls over the run so far (None in a periodic box or at step 0)."""

    @property
    def virial_pressure(self) -> Optional[float]:
        """Bulk pressure from the collisions (event dynamics; None otherwise)."""

    @property
    def wall_pressure(self) -> Dict[str, Optional[float]]:
        """Pressure on each wall: dict x_low, x_high, ..., z_high (None where a face wraps)."""

    @property
    def temperature(self) -> float:
        """Temperature per particle: the mean over the sampled instants (k = 1.38)."""

    @property
    def kinetic_energy(self) -> float:
        """Kinetic energy at the current instant."""

    @property
    def thermo(self) -> Dict[str, npt.NDArray[Any]]:
        """The steps run (since construction or restart), as the thermo CSV's columns: dict of numpy arrays."""

    def rdf(self) -> Dict[str, npt.NDArray[np.float64]]:
        """The radial distribution function over the samples after equilibration (rdf=True): dict of numpy arrays r, g, g_error (NaN where the error has not settled); of several species also g_i_j, g_i_j_error of each pair, on r/(r_i+r_j) (the first key) where the radii spread."""

    def msd(self) -> Dict[str, npt.NDArray[np.float64]]:
        """The mean squared displacement over the samples after equilibration (msd=True, msd_max=): dict of numpy arrays time, msd, msd_error, d_green_kubo, d_green_kubo_error (the velocity autocorrelation integrated to each time; NaN where an error has not settled); of several species also msd_k, msd_k_error of each."""

    def results(self) -> Dict[str, Any]:
        """The run's summary as gasbox-lab --json writes it (a dict)."""

    def checkpoint(self, path: PathLike) -> None:
        """checkpoint(path): save the state at the current instant, to continue with Simulation.restart or gasbox-lab --restart."""

    def __repr__(self) -> str:
        ...

def classic() -> Dict[str, Any]:
    """The classic run (10000 points, ten steps): dict with trace, the (10, 3) positions of
    particle 15 after each step, and the report's momentum (the raw wall momentum sum), pressure,
    area and temperature.
    """
