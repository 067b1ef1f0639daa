"""SimpleImputer fitted on a 5 x 10^6-row Dask table built partition by
partition (never whole in memory), against the column means of the same table
computed in memory. The means add up over partitions, so the fit takes every
row: the note gives the largest difference, the peak memory columns what
each side held.
"""

from __future__ import annotations

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

from bench import Case, max_abs_difference, masked  # noqa: E402

PARTITIONS, ROWS, COLUMNS = 50, 100_000, 20


def _partition(k: int):
    import pandas as pd

    return pd.DataFrame(masked(ROWS, COLUMNS, 0.1, seed=k), columns=[f"c{j}" for j in range(COLUMNS)])


def lazy_table():
    import dask
    import dask.dataframe as dd

    meta = _partition(0).iloc[:0]
    return dd.from_delayed([dask.delayed(_partition)(k) for k in range(PARTITIONS)], meta=meta)


def ours(table):
    import norvale

    return norvale.SimpleImputer().fit(table).statistics_


def theirs(table):
    import numpy as np

    return np.nanmean(table.compute().to_numpy(), axis=0)


def cases():
    return [Case(name=f"dask SimpleImputer fit {PARTITIONS * ROWS}x{COLUMNS} (other: in memory)",
                 make_data=lazy_table, ours=ours, theirs=theirs, repeats=1,
                 compare=max_abs_difference)]
