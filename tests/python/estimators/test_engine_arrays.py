"""How norvale._engine reads the arrays it is handed.

Every engine function reads arrays through one buffer view. A table read
where it lies is float64 in any cell order whose steps are whole cells (C-
or Fortran-ordered, a slice, reversed). A small array the engine copies (a
column's fills) may have any strides and any numeric kind. An array it
writes must be C-contiguous and of the exact kind. Anything else raises a
TypeError that names the argument.
"""
import numpy as np
import pytest

from norvale import _engine

NAN = np.nan
DONORS = np.array([[0.0, 1.0], [1.0, 3.0], [4.0, 9.0]])
TABLE = np.array([[0.9, NAN], [NAN, 8.0], [4.0, 9.0]])
FALLBACK = np.array([5.0, 7.0])


def knn_fill(measure, out=None, donors=DONORS, fallback=FALLBACK, values=TABLE):
    out = np.empty((len(values), 2)) if out is None else out
    _engine.knn_fill(measure, values, donors, donors, np.zeros(2, np.int64), fallback,
                     out, 1, "uniform", "nan_euclidean")
    return out


CELL_ORDERS = {
    "fortran": np.asfortranarray,
    "strided": lambda a: np.repeat(a, 2, axis=1)[:, ::2],
    "reversed": lambda a: a[::-1],  # negative strides
}


@pytest.mark.parametrize("layout", CELL_ORDERS.values(), ids=CELL_ORDERS.keys())
def test_tables_are_read_where_they_lie_in_any_cell_order(layout):
    expected = knn_fill(np.ascontiguousarray(layout(TABLE)), donors=np.ascontiguousarray(layout(DONORS)))
    np.testing.assert_array_equal(knn_fill(layout(TABLE), donors=layout(DONORS)), expected)


@pytest.mark.parametrize("layout", [
    lambda a: a.astype(np.float32),
    lambda a: a.astype(np.int64),
    lambda a: a.astype(np.uint64),
    lambda a: np.repeat(a, 2)[::2],   # a strided view
    lambda a: a[::-1],                # negative strides
], ids=["float32", "int64", "uint64", "strided", "reversed"])
def test_copied_arrays_read_any_layout_and_kind(layout):
    # A row sharing no column with any donor takes the fallbacks.
    gaps = np.full((1, 2), NAN)
    fallback = layout(FALLBACK)
    filled = knn_fill(gaps, values=gaps, fallback=fallback)
    np.testing.assert_array_equal(filled[0], np.asarray(fallback, dtype=np.float64))


@pytest.mark.parametrize("measure, out, error, message", [
    (TABLE[0], None, TypeError, "argument 'measure' must be a 2-D float64 \\(aligned cells\\) array"),
    (TABLE.astype(object), None, TypeError, "argument 'measure' must be a 2-D float64"),
    (TABLE.astype(np.float32), None, TypeError, "argument 'measure' must be a 2-D float64"),
    (TABLE, np.empty((3, 2)).T.copy().T, TypeError,
     "argument 'out' must be a 2-D writable C-contiguous float64 array"),
    (TABLE, np.empty((3, 2), np.float32), TypeError, "argument 'out' must be a 2-D writable"),
    (TABLE, np.empty((2, 2)), ValueError, "argument 'out' has the wrong shape"),
], ids=["one-dimensional", "objects", "float32", "out-fortran", "out-float32", "out-shape"])
def test_arrays_of_the_wrong_kind_name_the_argument(measure, out, error, message):
    with pytest.raises(error, match=message):
        knn_fill(measure, out)


def test_read_only_out_is_refused():
    out = np.empty((3, 2))
    out.flags.writeable = False
    with pytest.raises(TypeError, match="argument 'out' must be a 2-D writable"):
        knn_fill(TABLE, out)
