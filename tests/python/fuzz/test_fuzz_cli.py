"""Fuzzing the command line with generated CSV files.

Whatever the file (ragged rows, a BOM, latin-1 or UTF-16 text, CRLF line
ends, huge numbers, quoted commas and newlines, many labels, many columns),
``norvale impute`` ends with exit code 0 and a whole output (the input's
header, every row, every observed cell as it was, every gap of a column that
had a value filled), or with 1 or 2 and one error line, leaving no file
behind. Never a traceback, never a shifted column.

Runs in-process through ``norvale.cli.main``; the budget comes from the
"fuzz" Hypothesis profile (tests/python/fuzz/conftest.py).
"""

import contextlib
import csv
import io
import tempfile
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from norvale import cli

METHOD_ARGS = {
    "mean": [],
    "knn": ["--n-neighbors", "2"],
    "svm": [],
    "mice": ["--max-iter", "2", "--random-state", "0"],
    "forest": ["--n-trees", "3", "--max-iter", "2", "--random-state", "0"],
}
NUMBERS = st.one_of(
    st.floats(-1e6, 1e6).map(repr),
    st.integers(-(2**70), 2**70).map(str),
    st.sampled_from(["", "", "NA", "nan", "1e308", "-1e308", "1e400", "-1e400", "inf",
                     "1.50", "0x10", " 3 ", "1,5"]),
)
LABELS = st.sampled_from(["", "a", "b", "é", "Ø", "x, y", 'say "hi"', "two\nlines", "\r",
                          "1", "True", "a;b", " ", "NULL", "\u2028"])


@st.composite
def csv_files(draw):
    """(bytes of a CSV file, its suffix): mostly well formed, sometimes not."""
    wide = draw(st.integers(0, 9)) == 0
    columns = draw(st.integers(40, 150)) if wide else draw(st.integers(1, 5))
    rows = draw(st.integers(1, 15))
    kinds = ["number"] * columns if wide else draw(
        st.lists(st.sampled_from(["number", "label", "ids", "flag"]), min_size=columns,
                 max_size=columns))
    header = draw(st.lists(st.sampled_from(["c", "é", "a b", "x,y", "Unnamed: 0", "1"]),
                           min_size=columns, max_size=columns))
    header = [f"{name}{j}" for j, name in enumerate(header)]  # unique names
    body = []
    for r in range(rows):
        row = []
        for kind in kinds:
            if kind == "number":
                row.append(draw(NUMBERS))
            elif kind == "label":
                row.append(draw(LABELS))
            elif kind == "ids":
                row.append(draw(st.sampled_from(["", f"id{r}"])))
            else:
                row.append(draw(st.sampled_from(["", "True", "False"])))
        fault = draw(st.sampled_from([None] * 8 + ["short", "long"]))
        if fault == "short" and row:
            row = row[:-1]
        elif fault == "long":
            row = row + ["extra"]
        body.append(row)
    text = io.StringIO()
    line_end = draw(st.sampled_from(["\n", "\r\n"]))
    csv.writer(text, lineterminator=line_end).writerows([header, *body])
    encoding = draw(st.sampled_from(["utf-8", "utf-8", "utf-8-sig", "latin-1", "utf-16"]))
    data = text.getvalue().encode(encoding, errors="replace")
    if draw(st.integers(0, 19)) == 0:
        data = data[:draw(st.integers(0, len(data)))]  # a file cut short
    return data


def run_cli(args) -> tuple[int, str]:
    """(exit code, stderr) of ``norvale ARGS`` run in this process."""
    stderr = io.StringIO()
    with contextlib.redirect_stderr(stderr), contextlib.redirect_stdout(io.StringIO()), \
            warnings.catch_warnings():
        code = cli.main(args)
    return code, stderr.getvalue()


def read(path: Path) -> pd.DataFrame:
    """A CSV as the command line reads it."""
    return cli.read_table(str(path), "csv")


def _as_float(value) -> float:
    try:
        return float(value)
    except (TypeError, ValueError):
        return np.nan


def same_cells(before: pd.Series, after: pd.Series) -> bool:
    numeric = [pd.api.types.is_numeric_dtype(s.dtype) and not pd.api.types.is_bool_dtype(s.dtype)
               for s in (before, after)]
    if numeric == [True, True]:
        return np.array_equal(before.to_numpy(dtype=float), after.to_numpy(dtype=float))
    if any(numeric):
        # The same text can be read as text beside a gap and as numbers once
        # the gap is filled: compare what both sides' text parses to.
        # (Python's float is exact; pandas' to_numeric may be an ulp off.)
        parsed = [[_as_float(v) for v in s.astype(object)] for s in (before, after)]
        return np.array_equal(parsed[0], parsed[1], equal_nan=True)
    return list(before.astype(str)) == list(after.astype(str))


def check_run(source: Path, target: Path, code: int, stderr: str) -> None:
    assert code in (0, 1, 2), (code, stderr)
    assert "Traceback" not in stderr, stderr
    errors = [line for line in stderr.splitlines() if not line.startswith("norvale: warning:")]
    if code != 0:
        assert len(errors) == 1 and errors[0].startswith("norvale: error: "), stderr
        assert not target.exists()
        assert sorted(p.name for p in target.parent.iterdir()) == [source.name], "files left behind"
        return
    assert errors == [], stderr
    before, after = read(source), read(target)
    assert list(after.columns) == list(before.columns)  # nothing shifted, dropped or added
    assert len(after) == len(before)
    for name in before.columns:
        observed = before[name].notna().to_numpy()
        assert same_cells(before[name][observed], after[name][observed]), name
        if observed.any():
            assert after[name].notna().all(), name


def impute_file(data: bytes, method: str) -> None:
    with tempfile.TemporaryDirectory() as folder:
        source, target = Path(folder, "in.csv"), Path(folder, "out.csv")
        source.write_bytes(data)
        code, stderr = run_cli(["impute", str(source), "-o", str(target), "-q",
                                "--method", method, *METHOD_ARGS[method]])
        check_run(source, target, code, stderr)


# ---- cases the fuzzer found -------------------------------------------------------------


@pytest.mark.parametrize("method", sorted(METHOD_ARGS))
def test_a_column_without_any_value_is_written_back_empty(method):
    # The estimators drop such a column (there is nothing to learn), and the
    # output file lost it with the others moved left; now it comes back in
    # its place, empty, and the run says so.
    impute_file(b'10,"x,y1",a b2\r\n 3 ,,True\r\n 4,,False\r\n,,True\r\n', method)


def test_long_decimals_and_tiny_numbers_are_written_back_exactly():
    # pandas' fast parser read -758183.97597177948833108 an ulp away from the
    # number its own output parses to, so observed cells seemed to change.
    impute_file(b"a,b\r\n7.664895342459414e-126,1\r\n-758183.97597177948833108,\r\n"
                b"464485100372957166056,2\r\n", "mean")


def test_a_text_column_of_long_numbers_keeps_its_observed_cells():
    # Read as text beside its gap (the integers overflow int64) and as numbers
    # once filled: the check compared pandas' two parses of the same text.
    impute_file(b"a,b\n1,\n2,250609142218533686692\n3,-780854.7190391545\n4,3.16e-226\n", "mean")


def test_a_file_of_empty_columns_is_one_error_line():
    with tempfile.TemporaryDirectory() as folder:
        source, target = Path(folder, "in.csv"), Path(folder, "out.csv")
        source.write_bytes(b"a,b\n,\n,\n")
        code, stderr = run_cli(["impute", str(source), "-o", str(target), "-q"])
        check_run(source, target, code, stderr)
        assert code == 1 and "no column has any value to learn from" in stderr


@settings(settings.get_profile("fuzz"))
@given(data=csv_files(), method=st.sampled_from(sorted(METHOD_ARGS)))
def test_any_csv_is_filled_whole_or_refused_in_one_line(data, method):
    impute_file(data, method)
