"""The command line's multiple imputation, excluded columns and summary,
run in-process."""

import pandas as pd
import pytest

from norvale.cli import main


@pytest.fixture
def survey(tmp_path):
    path = tmp_path / "survey.csv"
    path.write_text("a,b,c,id\n1,2,x,p1\n2,,y,p2\n3,6,,p3\n,8,x,p4\n5,10,y,p5\n6,12,x,p6\n7,14,y,p7\n")
    return path


def test_draws_go_to_one_file_each(survey, tmp_path, capsys):
    pattern = str(tmp_path / "out_{draw}.csv")
    assert main(["impute", str(survey), "-o", pattern, "--method", "mice", "--draws", "3",
                 "--random-state", "0", "--exclude", "id"]) == 0
    tables = [pd.read_csv(tmp_path / f"out_{d}.csv") for d in (1, 2, 3)]
    for table in tables:
        assert list(table.columns) == ["a", "b", "c", "id"]
        assert table[["a", "b", "c"]].notna().all().all()
        assert table["id"].tolist() == [f"p{i}" for i in range(1, 8)]  # as read
        assert table["a"].dtype == "int64"  # pmm keeps whole numbers whole
    assert "filled 3 cells in 3 of 3 columns of 7 rows (a 1, b 1, c 1), 3 draws" in capsys.readouterr().err


def test_draws_in_one_long_table(survey, tmp_path):
    out = tmp_path / "long.csv"
    assert main(["impute", str(survey), "-o", str(out), "--method", "mice", "--draws", "2",
                 "--exclude", "id", "-q"]) == 0
    table = pd.read_csv(out)
    assert list(table.columns) == [".imp", "a", "b", "c", "id"]
    assert table[".imp"].tolist() == [1] * 7 + [2] * 7


@pytest.mark.parametrize("argv, message", [
    (["--method", "mean", "--draws", "2"], "--draws applies to --method mice"),
    (["--method", "mice"], "OUTPUT holds {draw} only with --draws"),
    (["--method", "mice", "--draws", "0"], "expected a positive whole number"),
])
def test_draw_usage_errors(survey, tmp_path, capsys, argv, message):
    with pytest.raises(SystemExit) as stop:
        main(["impute", str(survey), "-o", str(tmp_path / "o_{draw}.csv"), *argv])
    assert stop.value.code == 2
    assert message in capsys.readouterr().err


def test_excluding_an_unknown_column_fails(survey, tmp_path, capsys):
    assert main(["impute", str(survey), "-o", str(tmp_path / "o.csv"), "--exclude", "nope"]) == 1
    assert "--exclude names columns the input lacks: nope" in capsys.readouterr().err
    assert not (tmp_path / "o.csv").exists()


def test_the_summary_names_twenty_columns_and_counts_the_rest(tmp_path, capsys):
    path = tmp_path / "wide.csv"
    header = ",".join(f"c{j}" for j in range(25))
    path.write_text(header + "\n" + ",".join(["1"] * 25) + "\n" + "," * 24 + "\n")
    assert main(["impute", str(path), "-o", str(tmp_path / "out.csv"), "--method", "mean"]) == 0
    said = capsys.readouterr().err
    assert "filled 25 cells in 25 of 25 columns of 2 rows (c0 1, " in said
    assert "c19 1, and 5 more columns)" in said and "c20 1" not in said
