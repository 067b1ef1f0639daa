"""Multiple imputation: m completed tables from independent chains."""

from __future__ import annotations

import numbers
import os
import threading
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
from sklearn.base import clone
from sklearn.utils import check_random_state

from norvale._chained import stoppable
from norvale._mice import MICEImputer
from norvale.diagnostics import collect_traces


class MultipleImputations(list):
    """The m completed tables of :func:`multiple_imputations`.

    A list of the tables, in draw order, with the fitted estimators of the
    draws in ``estimators`` and their traces in ``trace_``.
    """

    def __init__(self, tables, estimators):
        super().__init__(tables)
        self.estimators = list(estimators)

    @property
    def trace_(self) -> pd.DataFrame:
        """Tidy trace of every draw: iteration, column, mean, sd, change, draw (1-based)."""
        return collect_traces(self.estimators)

    def analyze(self, fn, **pool_options):
        """Apply an analysis to every completed table and pool the results.

        Parameters
        ----------
        fn : callable
            Takes one completed table and returns a fitted statsmodels result,
            an ``(estimates, covariance)`` pair or an ``(estimate, variance)``
            pair.
        **pool_options
            Passed to :func:`norvale.pool` (``alpha``, ``dfcom``, ...).

        Returns
        -------
        pooled : DataFrame
            Rubin's rules per parameter, as :func:`norvale.pool` gives them.
        """
        from norvale._pool import analyze

        return analyze(list(self), fn, **pool_options)


def multiple_imputations(estimator=None, X=None, m=5, random_state=None, n_jobs=None):
    """Impute a table m times with proper random draws.

    Each draw fits a clone of ``estimator`` with its own ``random_state``
    (derived from ``random_state``) and keeps its completed table, for
    analyses pooled over the draws with Rubin's rules
    (:meth:`MultipleImputations.analyze`, :func:`norvale.pool`). The draws
    of ``MICEImputer`` with ``"norm"``, ``"pmm"`` or ``"logreg"`` carry both
    the uncertainty of each column's model (its parameters are drawn) and the
    noise around its predictions, and every chain starts from its own random
    fill.

    Parameters
    ----------
    estimator : estimator with a ``random_state`` parameter, default=None
        Unfitted template; None gives ``MICEImputer(method="pmm")`` (logreg
        for categorical columns). An estimator whose imputations do not vary
        between draws (``MICEImputer`` with ``"ridge"`` or ``"linear"``) is
        refused: m equal tables would make the pooled intervals too narrow.
    X : array-like or DataFrame of shape (n_samples, n_features)
        Table with missing cells.
    m : int, default=5
        Number of draws.
    random_state : int, RandomState instance or None, default=None
        Seeds the draws: equal seeds give the same m tables.
    n_jobs : int or None, default=None
        Chains run side by side in threads (the native iterations release
        the interpreter); None uses every processor.

    Returns
    -------
    tables : MultipleImputations
        List of the m completed tables (the caller's kind of table);
        ``tables.estimators`` holds the fitted estimators and
        ``tables.trace_`` their traces with a ``draw`` column.
    """
    if X is None:
        raise TypeError("multiple_imputations() needs the table X")
    if not isinstance(m, numbers.Integral) or isinstance(m, bool) or m < 1:
        raise ValueError(f"m must be a positive integer, got {m!r}")
    if estimator is None:
        estimator = MICEImputer(method="pmm")
    if "random_state" not in estimator.get_params():
        raise TypeError(f"{type(estimator).__name__} has no random_state to vary between draws")
    # Seeds below 2**31, the range scikit-learn accepts for random_state.
    seeds = check_random_state(random_state).randint(np.iinfo(np.int32).max, size=m)
    estimators = [clone(estimator).set_params(random_state=int(seed)) for seed in seeds]
    # The first draw runs alone: its fitted methods tell whether the draws vary.
    tables = [estimators[0].fit_transform(X)]
    _check_draws(estimators[0])
    workers = min(m - 1, n_jobs if n_jobs is not None else (os.cpu_count() or 1))
    if workers > 1:
        tables += _in_threads(estimators[1:], X, workers)
    else:
        tables += [draw.fit_transform(X) for draw in estimators[1:]]
    return MultipleImputations(tables, estimators)


def _in_threads(estimators: list, X, workers: int) -> list:
    """fit_transform of each estimator, side by side; Ctrl-C stops every
    chain at its next iteration."""
    stop = threading.Event()

    def run(draw):
        with stoppable(stop):
            return draw.fit_transform(X)

    with ThreadPoolExecutor(max_workers=workers) as pool:
        futures = [pool.submit(run, draw) for draw in estimators]
        try:
            return [future.result() for future in futures]
        except BaseException:
            stop.set()
            for future in futures:
                future.cancel()
            raise


def _check_draws(fitted) -> None:
    draws = getattr(fitted, "_draws", None)
    if draws is None:
        warnings.warn(f"{type(fitted).__name__} does not draw its imputations from a posterior: "
                      "intervals pooled over its tables understate the imputation's uncertainty",
                      UserWarning, stacklevel=3)
    elif not draws():
        raise ValueError(f"{type(fitted).__name__} with these methods imputes the same values in "
                         "every draw, so pooled intervals would be too narrow; use "
                         "method='pmm' or 'norm' (the default of multiple_imputations)")
