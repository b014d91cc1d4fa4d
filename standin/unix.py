"""Stand-in for the back end's unix module: the settings reader GET_INFO_INT.

See standin_core for the default settings, steering and recording.
"""

from standin_core import GET_INFO_INT

__all__ = ["GET_INFO_INT"]
