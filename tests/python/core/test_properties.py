"""Any table, however odd its cells, gives every class a table of the right
shape or an ordinary exception: never a PanicException, a crash or a hang.

A call that runs longer than WATCHDOG_SECONDS ends the whole test process with
a traceback of every thread (faulthandler), so a hang fails the suite instead
of stalling it.
"""

import decimal
import faulthandler
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import norvale.norvale as nv
import tabseam

WATCHDOG_SECONDS = 60
EXAMPLES = 25


class RaisingFloat:
    """Not a number (its __float__ fails), but has a text."""

    def __float__(self):
        raise ArithmeticError("no float")

    def __str__(self):
        return "raising-float"


class RaisingText:
    """Neither a number nor a text."""

    def __float__(self):
        raise TypeError("no float")

    def __index__(self):
        raise TypeError("no index")

    def __str__(self):
        raise ValueError("no text")


class RaisingIndex:
    """Its __index__ fails; __float__ works."""

    def __index__(self):
        raise OverflowError("no index")

    def __float__(self):
        return 2.5


def special(name):
    return st.just(name).map(lambda n: {"float": RaisingFloat, "text": RaisingText,
                                        "index": RaisingIndex}[n]())


cells = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([np.nan, -0.0, np.inf, -np.inf, None, True, False, pd.NA]),
    st.integers(min_value=-(2**70), max_value=2**70),
    st.sampled_from([2**63, -(2**63) - 1, 10**400]),
    st.text(max_size=6),
    st.sampled_from(["nan", "NaN", "<NA>", "", "\ud800", "é"]),
    st.binary(max_size=4),
    st.sampled_from([decimal.Decimal("1E+999999"), decimal.Decimal("-1E+999999"),
                     decimal.Decimal("NaN"), decimal.Decimal("sNaN"), decimal.Decimal("0.1")]),
    special("float") | special("text") | special("index"),
)


@st.composite
def grids(draw):
    rows = draw(st.integers(1, 5))
    cols = draw(st.integers(1, 4))
    return [[draw(cells) for _ in range(cols)] for _ in range(rows)]


def object_array(grid):
    table = np.empty((len(grid), len(grid[0])), dtype=object)
    for r, row in enumerate(grid):
        for c, cell in enumerate(row):
            table[r, c] = cell
    return table


class DataFrame:
    """A DataFrame by type name whose shape and column names may disagree
    with its cells."""

    def __init__(self, values, shape, columns):
        self.values, self.shape, self.columns = values, shape, columns

    def __repr__(self):
        return f"DataFrame(shape={self.shape}, columns={self.columns}, values={self.values!r})"


@st.composite
def tables(draw):
    """(table, expected shape); the expected shape is None for lying tables."""
    grid = draw(grids())
    values = object_array(grid)
    kind = draw(st.sampled_from(["objects", "floats", "frame", "lying"]))
    if kind == "objects":
        return values, values.shape
    if kind == "floats":
        floats = np.array(draw(st.lists(st.floats(allow_nan=True, allow_infinity=True),
                                        min_size=values.size, max_size=values.size)))
        return floats.reshape(values.shape), values.shape
    if kind == "frame":
        frame = pd.DataFrame(values, columns=[f"c{i}" for i in range(values.shape[1])], dtype=object)
        return frame, values.shape
    rows = draw(st.sampled_from([values.shape[0], 0, 2**40, 2**62]))
    cols = draw(st.sampled_from([values.shape[1], values.shape[1] + 1, 2, 2**40]))
    names = [f"c{i}" for i in range(draw(st.integers(0, values.shape[1] + 1)))]
    return DataFrame(values, (rows, cols), names), None


def call_bounded(function, *args):
    """function(*args), or the exception it raised; a hang ends the process."""
    faulthandler.dump_traceback_later(WATCHDOG_SECONDS, exit=True)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return function(*args), None
    except BaseException as error:  # noqa: BLE001 - the property is about its class
        return None, error
    finally:
        faulthandler.cancel_dump_traceback_later()


def check_outcome(result, error, shape):
    if error is not None:
        assert type(error).__name__ != "PanicException", repr(error)
        assert isinstance(error, Exception), repr(error)
        return
    if shape is not None:
        assert result.shape == shape


IMPUTERS = {
    "constant": lambda encoding: nv.ConstantImputerCore(value=-1.0, encoding=encoding),
    "simple": lambda encoding: nv.SimpleImputerCore(encoding=encoding),
    "knn_nan_euclid": lambda encoding: nv.KnnImputerCore(k=2, encoding=encoding),
    "knn_gower": lambda encoding: nv.KnnImputerCore(k=2, metric="gower", weights="distance",
                                                    encoding=encoding),
    "knn_expected": lambda encoding: nv.KnnImputerCore(metric="expected_distance",
                                                       encoding=encoding),
    "mice_linear": lambda encoding: nv.MiceCore(max_iter=2, encoding=encoding),
    "mice_ridge": lambda encoding: nv.MiceCore(max_iter=2, backend="ridge", encoding=encoding),
    "mice_pmm": lambda encoding: nv.MiceCore(max_iter=2, backend="pmm", encoding=encoding),
    "svm": lambda encoding: nv.SVMImputerCore(kernel="rbf", encoding=encoding),
    "missforest": lambda encoding: nv.MissForest(n_trees=0, encoding=encoding),
}

SETTINGS = settings(max_examples=EXAMPLES, deadline=None, derandomize=True, database=None,
                    suppress_health_check=[HealthCheck.too_slow])


@pytest.mark.parametrize("make", IMPUTERS.values(), ids=IMPUTERS.keys())
@SETTINGS
@given(table=tables(), encoding=st.sampled_from(["label", None]))
def test_every_imputer_fills_or_raises(make, table, encoding):
    data, shape = table
    imputer = make(encoding)
    check_outcome(*call_bounded(imputer.fit_transform, data), shape)


@SETTINGS
@given(table=tables(), other=tables())
def test_the_encoder_encodes_and_decodes_or_raises(table, other):
    data, shape = table
    encoder = tabseam.Encoder()
    encoded, error = call_bounded(encoder.encode, data)
    check_outcome(encoded and encoded[0], error, shape)
    if error is None:
        check_outcome(*call_bounded(encoder.decode, encoded[0]), shape)
    # Decoding any other table with the stored maps.
    check_outcome(*call_bounded(encoder.decode, other[0]), other[1])
