"""Imputers for missing values in NumPy arrays and pandas DataFrames.

The estimators (``SimpleImputer``, ``KNNImputer``, ``SVMImputer``, ...) follow
scikit-learn's API and keep pandas tables whole. Every public name of the
native module norvale.norvale (the low-level ``*Core`` classes) is re-exported
here too.
"""

from norvale import norvale as _native

__all__ = [name for name in dir(_native) if not name.startswith("_")]
globals().update({name: getattr(_native, name) for name in __all__})

from norvale._forest import MissForestImputer  # noqa: E402
from norvale._knn import KNNImputer  # noqa: E402
from norvale._mice import MICEImputer, multiple_imputations  # noqa: E402
from norvale._simple import SimpleImputer  # noqa: E402
from norvale._svm import SVMImputer  # noqa: E402

__all__ += ["KNNImputer", "MissForestImputer", "SimpleImputer", "SVMImputer"]
__all__ += ["MICEImputer", "multiple_imputations"]
