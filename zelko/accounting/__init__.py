"""Privacy accounting for differentially private training.

Re-exports every public name of the native module ``zelko_accounting``.
"""

import zelko_accounting as _native
from zelko_accounting import *  # noqa: F401,F403

__all__ = list(_native.__all__)
