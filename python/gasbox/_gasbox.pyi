"""Hard spheres in a box, of one size or several: the gasbox explorer's runs from Python.

Simulation(**options) takes the options of gasbox-lab as keyword arguments
(particles=, radius=, box=, mass=, dt=, seed=, dynamics=, boundary=, init=,
velocities=, temperature=, pairs=, tracer=, config=, ...), checked by the explorer's
own parser: a value out of range raises ValueError with the explorer's message, naming
the keywords, a value of the wrong type or an unknown keyword TypeError.
"""

import os
from types import TracebackType
from typing import Any, Dict, NamedTuple, Optional, SupportsIndex, Tuple, Type, Union

import numpy as np
import numpy.typing as npt

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

__version__: str

class CheckpointError(OSError): ...
class AllocationError(MemoryError): ...

class Box(NamedTuple):
    lengths: Tuple[float, float, float]
    boundary: Tuple[str, str, str]

class Simulation:
    """A run of the gas that advances piece by piece.

    Views: `positions` and `velocities` are read-only (N, 3) float64 arrays over the engine's own
    memory, without a copy. A view shows the instant it was taken until the next run(); the
    time-stepped engine reuses its buffers from step to step, so afterwards the view's contents are
    undefined (never its memory: the view keeps the simulation alive). Keep a state with
    numpy.array(sim.positions). `images` is such a view too; `radii`, `species` and `masses` are
    read-only views that hold for the simulation's life (a gas of one size repeats its one value,
    without memory of its own); `unwrapped_positions` is a new array at each call.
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
        thermal conductivity, in results()), config='run.ini' (a file of these options only).
        Spheres of several sizes: radius=[0.5, 0.3] (a species each: a list, tuple or numpy
        array) with composition=[0.7, 0.3] (number fractions), mass=[1, 0.2] (one a species) and
        polydispersity=0.1 (each radius spread around its species', size_distribution='gaussian'
        or 'uniform'). dump='run.xyz' (or .h5, .gsd) with dump_every= writes the frames as
        gasbox-lab --dump does, the start first; close() finishes it. A value out of range raises
        ValueError with the message gasbox-lab gives, naming keywords (init='lattice') where it
        names options; a value of the wrong type, or an unknown keyword, TypeError.
        """

    @staticmethod
    def restart(path: PathLike, **options: Any) -> Simulation:
        """Simulation.restart(path, **options): continue the run saved in path (by
        checkpoint() or gasbox-lab --checkpoint). Options that change the physics must equal the
        checkpoint's, and packing_fraction is refused (the checkpoint keeps its radius); thermo starts
        empty. dump= naming the checkpointed run's dump goes on with it from the checkpoint's frame.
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
    def radii(self) -> npt.NDArray[np.float64]:
        """Each particle's radius (N,), float64, a read-only view."""

    @property
    def species(self) -> npt.NDArray[np.uint16]:
        """Each particle's species (N,), uint16: its index in radius=; 0 for a gas of one size. A read-only view."""

    @property
    def masses(self) -> npt.NDArray[np.float64]:
        """Each particle's mass (N,), float64, a read-only view."""

    @property
    def images(self) -> npt.NDArray[np.int32]:
        """The box lengths each particle has crossed along each periodic axis (N, 3), int32: positions + images * box.lengths are the unwrapped positions. Zero where no axis wraps. A read-only view; see the class notes for how long it holds."""

    @property
    def unwrapped_positions(self) -> npt.NDArray[np.float64]:
        """Positions (N, 3) with the box lengths crossed added back, as the MSD follows them: a new array (a copy) at each call."""

    @property
    def box(self) -> Box:
        """The box: Box(lengths=(Lx, Ly, Lz), boundary=('walls' or 'periodic' for x, y, z)), a named tuple."""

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

    def close(self) -> None:
        """close(): finish the dump (dump=) and put it in place; later runs write no frames. Without it the dump is finished when the Simulation is collected, a failure then unreported."""

    def __enter__(self) -> Simulation: ...
    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> bool: ...

    def __repr__(self) -> str:
        ...

def classic() -> Dict[str, Any]:
    """The classic run (10000 points, ten steps): dict with trace, the (10, 3) positions of
    particle 15 after each step, and the report's momentum (the raw wall momentum sum), pressure,
    area and temperature.
    """
