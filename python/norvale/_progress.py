"""Progress reporting shared by the estimators and the command line.

Long work (iterations of MICE and the forest, SVM columns, KNN row blocks)
reports through :func:`progress`. With ``verbose=0`` nothing is shown and the
bar costs one attribute check per step; with ``verbose>=1`` a tqdm bar on
stderr shows the rate and the time left. The caller drives the steps from
Python between native calls, so Ctrl-C is answered between two steps.
"""

from __future__ import annotations

import contextlib
import sys
from collections.abc import Iterator


class _Silent:
    """A bar that shows nothing."""

    def update(self, n: int = 1) -> None:
        pass


@contextlib.contextmanager
def progress(total: int | None, desc: str, verbose: int = 0, unit: str = "it") -> Iterator:
    """Yield a bar with ``update(n)``.

    Parameters
    ----------
    total : int or None
        Number of steps, or None when unknown.
    desc : str
        Label shown before the bar, e.g. ``"MICE iterations"``.
    verbose : int, default=0
        0 shows nothing; 1 or more shows the bar on stderr.
    unit : str, default="it"
        Name of one step, e.g. ``"column"`` or ``"rows"``.
    """
    if not verbose:
        yield _Silent()
        return
    from tqdm.auto import tqdm

    bar = tqdm(total=total, desc=desc, unit=unit, file=sys.stderr, leave=False,
               mininterval=0.25, delay=1.0, dynamic_ncols=True)
    try:
        yield bar
    finally:
        bar.close()
