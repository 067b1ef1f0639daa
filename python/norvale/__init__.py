"""Imputers for missing values in NumPy arrays and pandas DataFrames.

The estimators (``SimpleImputer``, ``KNNImputer``, ``SVMImputer``, ...) follow
scikit-learn's API and keep pandas tables whole. Every public name of the
native module norvale.norvale (the low-level ``*Core`` classes) is re-exported
here too.
"""

import importlib

from norvale import norvale as _native

__all__ = [name for name in dir(_native) if not name.startswith("_")]
globals().update({name: getattr(_native, name) for name in __all__})

# The estimators load on first use: importing them pulls in scikit-learn and
# pandas, which `import norvale` alone (the Core classes, the command line's
# start-up) should not pay for. Their modules are listed in _registry.
from norvale._registry import MODULES as _ESTIMATORS

__all__ += list(_ESTIMATORS)


def _version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("norvale")
    except PackageNotFoundError:  # a source tree that was never installed
        return "unknown"


def __getattr__(name):
    if name == "__version__":
        # Read from the installed package's metadata on first use only.
        globals()["__version__"] = value = _version()
        return value
    if name in _ESTIMATORS:
        value = getattr(importlib.import_module(_ESTIMATORS[name]), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module 'norvale' has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(_ESTIMATORS))
