"""The command line's chained-equation options, run in-process."""

import numpy as np
import pandas as pd
import pytest

from norvale import cli


@pytest.fixture
def survey(tmp_path):
    rng = np.random.default_rng(0)
    x = rng.normal(size=60)
    frame = pd.DataFrame({"x": x, "y": 2 * x + rng.normal(0, 0.3, 60), "z": rng.normal(size=60)})
    frame.loc[::4, "y"] = np.nan
    frame.loc[1::5, "z"] = np.nan
    path = tmp_path / "survey.csv"
    frame.to_csv(path, index=False)
    return path, frame


def test_where_file_imputes_only_the_marked_cells(survey, tmp_path, capsys):
    path, frame = survey
    marks = pd.DataFrame(0, index=frame.index, columns=frame.columns)
    marks.loc[frame["y"].isna(), "y"] = 1  # y's gaps only; z's stay missing
    marks.loc[2, "x"] = 1  # an observed cell imputed anew
    marks.to_csv(tmp_path / "where.csv", index=False)
    out = tmp_path / "out.csv"
    code = cli.main(["impute", str(path), "-o", str(out), "--method", "mice", "--random-state", "0",
                     "--where-file", str(tmp_path / "where.csv"), "-q"])
    assert code == 0, capsys.readouterr().err
    filled = pd.read_csv(out)
    assert filled["y"].notna().all()
    pd.testing.assert_series_equal(filled["z"], frame["z"])
    assert filled.loc[2, "x"] != frame.loc[2, "x"]


@pytest.mark.parametrize("content, message", [
    ("x,y\n" + "0,1\n" * 60, "lacks 'z'"),
    ("x,y,z\n" + "0,1,yes\n" * 60, "column 'z' holds 'yes'"),
    ("x,y,z\n0,1,0\n", "must have the input's 60 rows"),
])
def test_a_bad_where_file_is_one_error_line(survey, tmp_path, capsys, content, message):
    path, _ = survey
    (tmp_path / "where.csv").write_text(content)
    code = cli.main(["impute", str(path), "-o", str(tmp_path / "out.csv"), "--method", "mice",
                     "--where-file", str(tmp_path / "where.csv")])
    err = capsys.readouterr().err
    assert code == 1 and message in err and "Traceback" not in err
    assert not (tmp_path / "out.csv").exists()


def test_forest_columns_travel_in_a_model_file(survey, tmp_path, capsys):
    path, frame = survey
    model = tmp_path / "mice.nvm"
    assert cli.main(["impute", str(path), "-o", str(tmp_path / "fit.csv"), "--method", "mice",
                     "--param", "method=forest", "--max-iter", "2", "--save-model", str(model),
                     "-q"]) == 0, capsys.readouterr().err
    assert cli.main(["impute", str(path), "-o", str(tmp_path / "again.csv"), "--model", str(model),
                     "-q"]) == 0, capsys.readouterr().err
    again = pd.read_csv(tmp_path / "again.csv")
    assert again.notna().all().all()
    observed = frame["y"].dropna()
    assert again["y"].between(observed.min(), observed.max()).all()
