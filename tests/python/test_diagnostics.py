"""Trace frames: the tidy view of what an iterative imputer recorded."""

import numpy as np
import pandas as pd
import pytest

from norvale.diagnostics import trace_frame

NAN = np.nan


def imputed_cell_trace(tables, mask):
    """(n_iterations, n_features, 3) mean, sd and mean absolute change of the imputed cells."""
    values = np.full((len(tables), mask.shape[1], 3), NAN)
    for it, table in enumerate(tables):
        for j in np.flatnonzero(mask.any(axis=0)):
            cells = table[mask[:, j], j]
            values[it, j, 0] = cells.mean()
            values[it, j, 1] = cells.std(ddof=1)
            if it:
                values[it, j, 2] = np.abs(cells - tables[it - 1][mask[:, j], j]).mean()
    return values


def test_trace_frame_matches_a_direct_computation_on_a_small_table():
    mask = np.array([[True, False, False], [True, False, True], [False, False, True]])
    tables = [np.array([[1.0, 5.0, 7.0], [3.0, 6.0, 2.0], [9.0, 7.0, 4.0]]),
              np.array([[2.0, 5.0, 7.0], [6.0, 6.0, 3.0], [9.0, 7.0, 4.0]])]
    frame = trace_frame(imputed_cell_trace(tables, mask), ["a", "b", "c"])

    rows = []
    for it, table in enumerate(tables, start=1):
        for j, name in enumerate("abc"):
            cells = pd.Series(table[mask[:, j], j], dtype=float)
            before = pd.Series(tables[it - 2][mask[:, j], j], dtype=float)
            change = (cells - before).abs().mean() if it > 1 and len(cells) else NAN
            rows.append({"iteration": it, "column": name, "mean": cells.mean(),
                         "sd": cells.std(), "change": change})
    expected = pd.DataFrame(rows).astype({"column": object})
    pd.testing.assert_frame_equal(frame, expected)
    # the untouched column b keeps its rows, all NaN
    assert frame.loc[frame.column == "b", ["mean", "sd", "change"]].isna().all(axis=None)


def test_trace_frame_labels_by_index_and_appends_the_draw():
    values = np.arange(12.0).reshape(2, 2, 3)
    frame = trace_frame(values, draw=3)
    assert list(frame.columns) == ["iteration", "column", "mean", "sd", "change", "draw"]
    assert frame.column.tolist() == [0, 1, 0, 1]
    assert frame.iteration.tolist() == [1, 1, 2, 2]
    assert (frame.draw == 3).all() and frame.draw.dtype == np.int64
    np.testing.assert_array_equal(frame[["mean", "sd", "change"]].to_numpy(),
                                  values.reshape(4, 3))


@pytest.mark.parametrize("values, names, message", [
    (np.zeros((2, 3)), None, "shape"),
    (np.zeros((2, 3, 2)), None, "shape"),
    (np.zeros((2, 3, 3)), ["a", "b"], "2 names for 3 columns"),
])
def test_trace_frame_rejects_malformed_traces(values, names, message):
    with pytest.raises(ValueError, match=message):
        trace_frame(values, names)
