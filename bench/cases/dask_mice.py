"""MICEImputer(method="norm") fitted on a 5 x 10^6-row Dask table built
partition by partition (never whole in memory; the table of dask_fit.py),
against the in-memory fit of the same rows computed whole. The streamed fit
passes over the partitions once per column visit and draws from the products
it adds up: the note gives the largest difference between the two fits' last
models, and our side's CPU time (user + system, with the making of the
partitions at every pass); the peak memory columns what each side held.
"""

from __future__ import annotations

import pathlib
import resource
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from bench import Case, max_abs_difference  # noqa: E402
from dask_fit import COLUMNS, PARTITIONS, ROWS, lazy_table  # noqa: E402

# Each iteration passes over the 50 partitions once per column (20 passes,
# each making the partitions anew): two iterations keep the case to minutes.
ITERATIONS = 2


def _imputer():
    import norvale

    return norvale.MICEImputer(method="norm", max_iter=ITERATIONS, random_state=0)


def ours(table):
    return _imputer().fit(table).column_coefficients_[-1]


def theirs(table):
    return _imputer().fit(table.compute()).column_coefficients_[-1]


def cpu_time() -> str:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return f"our CPU {usage.ru_utime + usage.ru_stime:.0f} s"


def cases():
    return [Case(name=f"dask MICEImputer norm fit {PARTITIONS * ROWS}x{COLUMNS} max_iter {ITERATIONS} "
                      "(other: in memory)",
                 make_data=lazy_table, ours=ours, theirs=theirs, repeats=1,
                 compare=max_abs_difference, profile=cpu_time)]
