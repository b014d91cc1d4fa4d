"""Stand-in for the back end's rdsproxyclass module: rdsrdp and an older settings reader.

Both names are exported; the system must take GET_INFO_INT from unix, which answers
differently (see standin_core for steering and recording).
"""

from standin_core import legacy_GET_INFO_INT as GET_INFO_INT
from standin_core import rdsrdp

__all__ = ["rdsrdp", "GET_INFO_INT"]
