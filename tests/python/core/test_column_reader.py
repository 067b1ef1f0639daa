"""Genuine arrays and DataFrames are read column by column; every other table
cell by cell. Both readers must agree on everything a caller can see: codes,
string columns, labels, fills, and which of the caller's __float__/__str__
failures surfaces first."""

import decimal
import signal
import time

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import norvale.norvale as nv
import tabseam


class DataFrame:
    """Not pandas' DataFrame, but named like it: read through `.values`, cell by cell."""

    def __init__(self, frame):
        self._frame = frame

    @property
    def columns(self):
        return self._frame.columns

    @property
    def shape(self):
        return self._frame.shape

    @property
    def values(self):
        return self._frame.values


class ndarray:  # noqa: N801 - the name is what routes it to the array reader
    """Not NumPy's ndarray, but named like it: read through item access, cell by cell."""

    def __init__(self, array):
        self._array = array

    @property
    def shape(self):
        return self._array.shape

    def __getitem__(self, key):
        return self._array[key]


def cell_by_cell(table):
    return DataFrame(table) if isinstance(table, pd.DataFrame) else ndarray(table)


class Loud:
    """A cell that logs its conversions and may refuse them."""

    def __init__(self, name, log, number=None, text=None):
        self.name, self.log, self.number, self.text = name, log, number, text

    def __float__(self):
        self.log.append(("float", self.name))
        if self.number is None:
            raise ValueError(f"no number in {self.name}")
        return self.number

    def __str__(self):
        self.log.append(("str", self.name))
        if self.text is None:
            raise RuntimeError(f"no text in {self.name}")
        return self.text


class Shout(str):
    """A str whose str() is not its own text: it must be asked for it."""

    log = None

    def __str__(self):
        if self.log is not None:
            self.log.append(("str", str.__str__(self)))
        return self.upper() + "!"


def seen(value):
    """A cell as the caller sees it, NaN-safe and type-exact."""
    return f"{type(value).__name__}:{value!r}"


def outcome(call):
    try:
        result = call()
    except Exception as error:  # noqa: BLE001 - the exception is the outcome
        return ("error", type(error).__name__, str(error))
    return ("ok", *describe(result))


def describe(result):
    if isinstance(result, tuple):
        return tuple(part for item in result for part in describe(item))
    if isinstance(result, pd.DataFrame):
        return (
            list(result.columns),
            [str(dtype) for dtype in result.dtypes],
            [[seen(cell) for cell in row] for row in result.astype(object).to_numpy().tolist()],
        )
    if isinstance(result, np.ndarray):
        return (str(result.dtype), [[seen(cell) for cell in row] for row in result.tolist()])
    return (seen(result),)


def encoded(table):
    encoder = tabseam.Encoder()
    codes, string_columns = encoder.encode(table)
    return codes, string_columns, encoder.decode(codes)


def readers_agree(table, log=None):
    """Encoder and a mean/mode imputer see the same table through both readers."""
    calls = [
        encoded,
        lambda t: nv.SimpleImputerCore(encoding="label").fit_transform(t),
        # Fit and transform each read the table on their own.
        lambda t: nv.SimpleImputerCore(encoding="label").fit(t).transform(t),
    ]
    for call in calls:
        if log is not None:
            log.clear()
        ours = outcome(lambda: call(table))
        our_log = list(log) if log is not None else None
        if log is not None:
            log.clear()
        reference = outcome(lambda: call(cell_by_cell(table)))
        assert ours == reference
        if log is not None:
            assert our_log == log


NUMBER_DTYPES = [
    np.float64, np.float32, np.float16, np.int64, np.int32, np.int8,
    np.uint64, np.uint16, np.uint8, np.bool_, np.dtype(">f8"), np.dtype(">i4"),
]

object_cells = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(min_value=-(2**70), max_value=2**70),
    st.just(10**400),  # no float: turns the column into strings
    st.booleans(),
    st.none(),
    st.sampled_from(["", "a", "b", "B", "10", "9", "nan", "NaN", "<NA>", "None", "1.0", "é"]),
    st.text(max_size=3),
    st.builds(np.float32, st.floats(width=32, allow_nan=False)),
    st.builds(decimal.Decimal, st.sampled_from(["1.5", "-0", "1E+999999", "NaN"])),
    st.just(b"bytes"),
    st.builds(Shout, st.sampled_from(["a", "nan"])),
)


@st.composite
def column(draw, rows):
    kind = draw(st.sampled_from(["number", "object", "numbers_then_text"]))
    if kind == "number":
        dtype = np.dtype(draw(st.sampled_from(NUMBER_DTYPES)))
        return draw(hnp.arrays(dtype, rows))
    cells = draw(st.lists(object_cells, min_size=rows, max_size=rows))
    if kind == "numbers_then_text" and rows:
        cells = [draw(st.floats()) for _ in range(rows - 1)] + ["x"]
    array = np.empty(rows, dtype=object)
    array[:] = cells
    return array


@st.composite
def frames(draw):
    rows = draw(st.integers(0, 7))
    width = draw(st.integers(0, 5))
    # Series with their dtype, so that pandas infers nothing from object cells.
    columns = {f"c{i}": (values := draw(column(rows))) for i in range(width)}
    frame = pd.DataFrame({name: pd.Series(values, dtype=values.dtype) for name, values in columns.items()})
    # A reversed view reads its columns with negative strides.
    return frame.iloc[::-1] if draw(st.booleans()) else frame


@st.composite
def block_frames(draw):
    """Float columns that stay views of one row-ordered array, some of them
    replaced by object or integer columns: the rest lie side by side in each row."""
    rows = draw(st.integers(0, 7))
    width = draw(st.integers(1, 6))
    frame = pd.DataFrame(draw(hnp.arrays(np.float64, (rows, width))), copy=False)
    for c in draw(st.sets(st.integers(0, width - 1))):
        values = draw(column(rows))
        frame[c] = pd.Series(values, dtype=values.dtype)
    return frame.iloc[::-1] if draw(st.booleans()) else frame


@st.composite
def arrays(draw):
    rows = draw(st.integers(0, 6))
    cols = draw(st.integers(0, 4))
    if draw(st.booleans()):
        cells = draw(st.lists(object_cells, min_size=rows * cols, max_size=rows * cols))
        array = np.empty(rows * cols, dtype=object)
        array[:] = cells
        array = array.reshape(rows, cols)
    else:
        dtype = np.dtype(draw(st.sampled_from(NUMBER_DTYPES[1:])))
        array = draw(hnp.arrays(dtype, (rows, cols)))
    layout = draw(st.sampled_from(["as_is", "transposed", "reversed"]))
    return {"as_is": array, "transposed": array.T, "reversed": array[::-1, ::-1]}[layout]


PROPERTY = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@PROPERTY
@given(frames())
def test_dataframes_read_by_columns_equal_cell_by_cell(frame):
    readers_agree(frame)


@PROPERTY
@given(block_frames())
def test_frames_over_one_float_block_equal_cell_by_cell(frame):
    readers_agree(frame)


@PROPERTY
@given(arrays())
def test_arrays_read_by_columns_equal_cell_by_cell(array):
    readers_agree(array)


@st.composite
def loud_frames(draw):
    log = []
    rows = draw(st.integers(1, 4))
    columns = {}
    for c in range(draw(st.integers(1, 3))):
        cells = []
        for r in range(rows):
            number = draw(st.sampled_from([None, 1.5, -2.0]))
            text = draw(st.sampled_from([None, "t", "nan"]))
            kind = draw(st.sampled_from(["loud", "shout", "other"]))
            if kind == "loud":
                cells.append(Loud(f"{r},{c}", log, number, text))
            elif kind == "shout":
                cell = Shout(f"s{r},{c}")
                cell.log = log
                cells.append(cell)
            else:
                cells.append(draw(object_cells))
        array = np.empty(rows, dtype=object)
        array[:] = cells
        columns[f"c{c}"] = array
    if draw(st.booleans()):
        columns["numbers"] = np.arange(rows, dtype=np.int16)
    return pd.DataFrame({name: pd.Series(values, dtype=values.dtype) for name, values in columns.items()}), log


@PROPERTY
@given(loud_frames())
def test_callers_conversions_run_and_fail_in_the_same_order(case):
    frame, log = case
    readers_agree(frame, log)
    object_table = frame.to_numpy(dtype=object)
    readers_agree(object_table, log)


def test_extension_columns_fall_back_to_cell_by_cell():
    frame = pd.DataFrame(
        {
            "category": pd.Categorical(["b", "a", None]),
            "nullable": pd.array([1, None, 3], dtype="Int64"),
            "when": pd.to_datetime(["2020-01-01", None, "2021-05-06"]),
            "x": [1.0, np.nan, 2.0],
        }
    )
    readers_agree(frame)


def at_odd_address(values, dtype):
    """`values` as `dtype` cells one byte off their alignment: the array's
    buffer then names them in standard sizes ("=d", "=q")."""
    dtype = np.dtype(dtype)
    values = np.asarray(values, dtype=dtype)
    raw = np.zeros(values.size * dtype.itemsize + 1, np.uint8)[1:]
    cells = raw.view(dtype).reshape(values.shape)
    cells[...] = values
    assert not cells.flags.aligned
    return cells


CELLS = [[1.5, np.nan, -2.0], [3.0, 4.25, np.nan]]
INTEGERS = [[1, -7, 3], [2**40, 0, -(2**31)]]


@pytest.mark.parametrize(
    "array",
    [
        at_odd_address(CELLS, np.float64),
        at_odd_address(CELLS, ">f8"),
        at_odd_address(CELLS, np.float16),
        at_odd_address(CELLS, np.float32),
        at_odd_address(INTEGERS, np.int64),
        at_odd_address(INTEGERS, ">i8"),
        at_odd_address([[1, 2**64 - 1, 3], [0, 2**63, 5]], np.uint64),
        at_odd_address([[1, -300, 7], [0, 2, -1]], ">i2"),
        np.array(CELLS, dtype=np.longdouble),
        np.array(CELLS, dtype=np.complex128),
        np.array([["2020-01-01", "NaT", "2021-05-06"]] * 2, dtype="datetime64[ns]"),
        np.array([["1", "b", "nan"]] * 2, dtype="U3"),
    ],
    ids=[
        "f8_unaligned", "f8_big_endian_unaligned", "f2_unaligned", "f4_unaligned",
        "i8_unaligned", "i8_big_endian_unaligned", "u8_unaligned", "i2_big_endian_unaligned",
        "long_double", "complex", "datetime", "text",
    ],
)
def test_any_cell_layout_reads_as_cell_by_cell(array):
    # A native float64 array takes the float64 path, which keeps no labels.
    if array.dtype != np.float64:
        readers_agree(array)
    readers_agree(pd.DataFrame({c: pd.Series(array[:, c], copy=False) for c in range(array.shape[1])}))


@pytest.mark.parametrize(
    "make", [nv.SimpleImputerCore, nv.ConstantImputerCore, nv.KnnImputerCore], ids=["simple", "constant", "knn"]
)
def test_float64_cells_off_their_alignment_fill_as_an_aligned_copy(make):
    aligned = np.array(CELLS * 3)
    odd = at_odd_address(aligned, np.float64)
    expected = make().fit(aligned).transform(aligned)
    np.testing.assert_array_equal(make().fit(odd).transform(odd), expected)
    np.testing.assert_array_equal(make().fit_transform(odd), expected)


class Position:
    """A column label that reads as an integer through its __index__, logged."""

    def __init__(self, value, log):
        self.value, self.log = value, log

    def __index__(self):
        self.log.append(("index", self.value))
        return self.value

    def __hash__(self):
        return hash(self.value)

    def __eq__(self, other):
        return isinstance(other, Position) and other.value == self.value


def test_callers_column_labels_run_as_often_as_cells_are_read():
    log = []
    frame = pd.DataFrame({"a": ["x", None, "x"], "b": [1.0, np.nan, 3.0]})
    frame.columns = pd.Index([Position(0, log), Position(1, log)], dtype=object)
    readers_agree(frame, log)
    assert log  # the labels were read through their __index__


class TestOutputOwnsItsCells:
    @pytest.mark.parametrize(
        "imputer",
        [nv.SimpleImputerCore(), nv.ConstantImputerCore(), nv.KnnImputerCore()],
        ids=["simple", "constant", "knn"],
    )
    def test_array_keeps_the_filled_cells_without_a_copy(self, imputer, small_table):
        out = imputer.fit_transform(small_table)
        assert out.base is not None and not out.flags.owndata
        assert out.flags.writeable and out.flags.c_contiguous
        out[0, 0] = 42.0  # the caller's to change
        assert small_table[0, 0] == 1.0
        import pickle

        np.testing.assert_array_equal(pickle.loads(pickle.dumps(out)), out)

    def test_dataframe_is_built_over_the_array(self):
        frame = pd.DataFrame({"a": [1.0, np.nan, 3.0], "b": [4.0, 5.0, 6.0]})
        out = nv.SimpleImputerCore(encoding="label").fit_transform(frame)
        block = out._mgr.blocks[0].values
        assert not block.flags.owndata and block.base is not None
        assert out["a"].tolist() == [1.0, 2.0, 3.0]

    def test_string_columns_keep_their_places_beside_number_views(self):
        # Repeated names, a string column between number columns: columns
        # are placed by position, and the numbers stay views of the output.
        frame = pd.DataFrame(
            {"a": [1.0, np.nan, 3.0], "s": ["x", np.nan, "x"], "b": [4.0, 5.0, np.nan]}
        )
        frame.columns = ["k", "k", "b"]
        out = nv.SimpleImputerCore(encoding="label").fit_transform(frame)
        assert list(out.columns) == ["k", "k", "b"]
        assert [str(dtype) for dtype in out.dtypes] == ["float64", "object", "float64"]
        assert out.astype(object).to_numpy().tolist() == [
            [1.0, "x", 4.0], [2.0, "x", 5.0], [3.0, "x", 4.5]
        ]
        assert out.index.equals(pd.RangeIndex(3))
        numbers = [block.values for block in out._mgr.blocks if block.dtype == np.float64]
        assert numbers and all(not values.flags.owndata for values in numbers)


class TestClaimedShapes:
    """Objects that only claim a shape: nothing is reserved before reading."""

    class ndarray:  # noqa: N801
        def __init__(self, shape):
            self.shape = shape

        def __getitem__(self, key):
            row, col = key
            if row >= 2:
                raise IndexError(f"row {row} is beyond the data")
            return float(row + col)

    class memmap(ndarray):  # noqa: N801
        pass

    class DataFrame(ndarray):
        columns = ["a", "b"]  # the claimed shape is refused before the names are counted

        @property
        def values(self):
            return self

    class Endless:
        """Claims a shape that fits in memory; every cell is None, read without
        running a line of Python, so only a signal check can stop the read."""

        shape = (10**7, 3)
        columns = ["a", "b", "c"]
        __getitem__ = {}.get  # a builtin: item access never enters the interpreter

        @property
        def values(self):
            return self

    @pytest.mark.parametrize(
        "shape", [(2**40, 2), (2, 2**63), (2**63, 2**63)],
        ids=["many_rows", "many_columns", "overflowing_product"],
    )
    @pytest.mark.parametrize("kind", ["ndarray", "memmap", "DataFrame"])
    def test_shapes_beyond_memory_are_refused_before_any_cell_is_read(self, shape, kind):
        table = getattr(self, kind)(shape)
        for call in (
            lambda: nv.SimpleImputerCore(encoding="label").fit(table),
            lambda: nv.KnnImputerCore(encoding="label").fit(table),
            lambda: tabseam.Encoder().encode(table),
        ):
            started = time.monotonic()
            with pytest.raises(ValueError, match="is too large"):
                call()
            assert time.monotonic() - started < 1

    def test_too_large_names_the_shape(self):
        with pytest.raises(ValueError, match=r"\(2, 9223372036854775808\) is too large"):
            tabseam.Encoder().encode(self.ndarray((2, 2**63)))

    @pytest.mark.parametrize("kind", ["ndarray", "memmap", "DataFrame"])
    def test_ctrl_c_ends_a_long_cell_by_cell_read(self, kind):
        # The read holds the GIL throughout, so the interrupt comes as a real
        # signal, like Ctrl-C's, whose handler raises KeyboardInterrupt.
        def ctrl_c(signum, frame):
            raise KeyboardInterrupt

        table = type(kind, (self.Endless,), {})()
        previous = signal.signal(signal.SIGALRM, ctrl_c)
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        started = time.monotonic()
        try:
            with pytest.raises(KeyboardInterrupt):
                nv.SimpleImputerCore(encoding="label").fit(table)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
        assert time.monotonic() - started < 1.3


class TestColumnNameCount:
    class DataFrame:
        def __init__(self, names):
            self.columns = names
            self.values = np.array([[1.0, 2.0], [3.0, np.nan]])
            self.shape = self.values.shape

    CLASSES = [
        lambda: nv.SimpleImputerCore(encoding="label"),
        lambda: nv.ConstantImputerCore(encoding="label"),
        lambda: nv.KnnImputerCore(encoding="label"),
        lambda: nv.MiceCore(encoding="label"),
        lambda: nv.SVMImputerCore(encoding="label"),
        lambda: nv.MissForest(encoding="label"),
    ]

    @pytest.mark.parametrize("names", [["a"], ["a", "b", "c"]], ids=["fewer", "more"])
    @pytest.mark.parametrize("make", CLASSES, ids=lambda make: type(make()).__name__)
    @pytest.mark.filterwarnings("ignore::UserWarning")
    def test_every_class_names_both_counts(self, make, names):
        with pytest.raises(ValueError, match=rf"{len(names)} column names for 2 columns"):
            make().fit_transform(self.DataFrame(names))

    @pytest.mark.parametrize("names", [["a"], ["a", "b", "c"]], ids=["fewer", "more"])
    def test_encoder_names_both_counts(self, names):
        encoder = tabseam.Encoder()
        for call in (encoder.encode, encoder.decode):
            with pytest.raises(ValueError, match=rf"{len(names)} column names for 2 columns"):
                call(self.DataFrame(names))


class TestColumnOrderedFit:
    """Fit reads a DataFrame's column-ordered float64 block in place; it must
    see what the row-major copy of the same cells shows."""

    TABLE = np.array([[np.nan, 1.0, np.nan, 2.0], [np.nan, 3.0, np.nan, np.nan]])

    MAKERS = [
        lambda: nv.SimpleImputerCore(encoding="label"),
        lambda: nv.ConstantImputerCore(encoding="label"),
    ]

    @pytest.mark.parametrize("make", MAKERS, ids=["simple", "constant"])
    @pytest.mark.parametrize(
        "layout",
        # A frame's copy keeps its values in column order; a new frame keeps
        # the array's row order.
        [np.ascontiguousarray, lambda t: pd.DataFrame(t).copy(), pd.DataFrame],
        ids=["array", "column_ordered_frame", "row_ordered_frame"],
    )
    @pytest.mark.filterwarnings("ignore::UserWarning")
    def test_empty_columns_are_named_in_order(self, make, layout):
        with pytest.raises(ValueError, match=r"only NaNs can \[0, 2\]$"):
            make().fit(layout(self.TABLE))

    @pytest.mark.parametrize("make", MAKERS, ids=["simple", "constant"])
    @pytest.mark.filterwarnings("ignore::UserWarning")
    def test_width_is_learned_from_the_frame(self, make):
        imputer = make().fit(pd.DataFrame(np.ones((3, 4))))
        with pytest.raises(ValueError, match="fitted on 4 features, but 3 were provided"):
            imputer.transform(np.ones((2, 3)))

    def test_frames_without_encoding_still_ask_for_one(self):
        with pytest.raises(Exception, match="Provide a way to encode String!"):
            nv.SimpleImputerCore().fit(pd.DataFrame(np.ones((3, 2))))
