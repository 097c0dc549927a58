from . import _gasbox
from ._gasbox import AllocationError, Box, CheckpointError, Simulation, __version__, classic

__doc__ = _gasbox.__doc__
__all__ = ["AllocationError", "Box", "CheckpointError", "Simulation", "__version__", "classic"]
