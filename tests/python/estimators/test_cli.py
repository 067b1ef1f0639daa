"""The norvale command: in-process through ``main`` with the output captured,
and as a separate process where only a process shows it (the console script,
signals, one run from start to exit code)."""

import resource
import signal
import subprocess
import sys
import time
import types
import zipfile
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import norvale
from norvale._model_file import dumps
from norvale.cli import METHODS, main

NAN = np.nan


@pytest.fixture
def run(monkeypatch, capsys):
    """Runs the command in-process in ``cwd``: its exit code, stdout and stderr."""
    def run(*args, cwd):
        monkeypatch.chdir(cwd)
        capsys.readouterr()
        try:
            code = main([str(a) for a in args])
        except SystemExit as stop:  # usage errors, --help and --version
            code = stop.code
        out, err = capsys.readouterr()
        return types.SimpleNamespace(returncode=code, stdout=out, stderr=err)
    return run


def leftovers(directory: Path) -> list[str]:
    """Temporary files a run left behind."""
    return [p.name for p in directory.iterdir() if p.name.startswith(".norvale-")]


@pytest.fixture
def survey():
    """Numbers, a text column and gaps in every column."""
    rng = np.random.default_rng(7)
    n = 60
    frame = pd.DataFrame({
        "age": rng.normal(40, 10, n).round(1),
        "income": rng.normal(5e4, 1e4, n).round(0),
        "city": rng.choice(["Oslo", "Bergen", "Tromsø"], n),
        "score": rng.integers(0, 10, n).astype(float),
    })
    return frame.mask(rng.random(frame.shape) < 0.15)


@pytest.fixture
def files(tmp_path, survey):
    survey.to_csv(tmp_path / "train.csv", index=False)
    survey.to_parquet(tmp_path / "train.parquet")
    new = survey.iloc[:20]
    new[["score", "city", "age", "income"]].to_csv(tmp_path / "shuffled.csv", index=False)
    new.drop(columns=["score"]).assign(zip=1).to_csv(tmp_path / "wrong.csv", index=False)
    (tmp_path / "ragged.csv").write_text("a,b\n1,2\n3,4,5\n")
    # A first row longer than the header: pandas would make its first field the index.
    (tmp_path / "long_row.csv").write_text("a,b\n1,2,3\n4,5\n,6\n")
    (tmp_path / "header.csv").write_text("a,b\n")
    (tmp_path / "empty.csv").write_text("")
    (tmp_path / "latin1.csv").write_bytes("city,n\nTroms\xf8,1\n".encode("latin-1"))
    (tmp_path / "fake.parquet").write_text("a,b\n1,2\n")
    (tmp_path / "garbage.nvm").write_bytes(b"\x80\x04not a model")
    return tmp_path


def read(path: Path) -> pd.DataFrame:
    if path.suffix == ".parquet":
        return pd.read_parquet(path)
    return pd.read_csv(path, sep="\t" if ".tsv" in path.suffixes else ",")


# ---- happy paths ----------------------------------------------------------------


@pytest.mark.parametrize("source, target, method, options, expected", [
    ("train.csv", "out.csv", "mean", [], norvale.SimpleImputer()),
    ("train.parquet", "out.parquet", "knn", ["--n-neighbors", "3"], norvale.KNNImputer(n_neighbors=3)),
    ("train.csv", "out.parquet", "mean", ["--strategy", "median"], norvale.SimpleImputer(strategy="median")),
    ("train.parquet", "out.csv.gz", "mean", ["--add-indicator"], norvale.SimpleImputer(add_indicator=True)),
    ("train.csv", "out.csv.zip", "mean", [], norvale.SimpleImputer()),
    ("train.csv", "out.tsv.bz2", "mean", [], norvale.SimpleImputer()),
])
def test_impute_matches_the_estimator_in_memory(run, files, source, target, method, options, expected):
    result = run("impute", source, "-o", target, "--method", method, "--quiet", *options, cwd=files)

    assert (result.returncode, result.stderr) == (0, "")
    written = read(files / target)
    assert not written.isna().any().any()
    want = expected.fit_transform(read(files / source))
    pd.testing.assert_frame_equal(written, want, check_dtype=False)


@pytest.mark.parametrize("method, options, filled", [
    ("mean", ["--strategy", "most_frequent"], "40"),   # a mode keeps the column whole
    ("mean", [], "40.5"),                              # a mean makes it fractional
    ("knn", ["--n-neighbors", "2"], "40.5"),
])
def test_whole_number_columns_are_written_as_whole_numbers(run, tmp_path, method, options, filled):
    (tmp_path / "in.csv").write_text("n,complete,x\n41,1,0.5\n,2,1.0\n40,3,2.5\n41,4,\n40,5,9\n")
    result = run("impute", "in.csv", "-o", "out.csv", "--method", method, "-q", *options,
                 cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, "")
    rows = (tmp_path / "out.csv").read_text().splitlines()
    assert rows[0] == "n,complete,x"
    assert [r.split(",")[1] for r in rows[1:]] == ["1", "2", "3", "4", "5"]  # nothing filled: as read
    assert rows[2].split(",")[0] == filled
    assert rows[1].split(",")[0] in ("41", "41.0" if "." in filled else "41")


def test_saved_model_fills_another_file_with_columns_in_any_order(run, files, survey):
    fit = run("impute", "train.csv", "-o", "out.csv", "--method", "knn", "--n-neighbors", "4",
              "--save-model", "knn.nvm", "-q", cwd=files)
    assert fit.returncode == 0, fit.stderr

    again = run("impute", "shuffled.csv", "-o", "new.csv", "--model", "knn.nvm", "-q", cwd=files)

    assert (again.returncode, again.stderr) == (0, "")
    shuffled = pd.read_csv(files / "shuffled.csv")
    model = norvale.KNNImputer(n_neighbors=4).fit(pd.read_csv(files / "train.csv"))
    want = model.transform(shuffled[list(survey.columns)])[list(shuffled.columns)]
    pd.testing.assert_frame_equal(pd.read_csv(files / "new.csv"), want, check_dtype=False)


def test_a_model_with_a_tampered_statistic_is_refused(run, files):
    from test_cli_model_file import dumps_state

    state = norvale.SimpleImputer().fit(pd.read_csv(files / "train.csv")).__getstate__()
    state["statistics_"][1] = np.nan
    (files / "m.nvm").write_bytes(dumps_state("SimpleImputer", state))

    result = run("impute", "train.csv", "-o", "out.csv", "--model", "m.nvm", cwd=files)

    assert result.returncode == 1
    assert result.stderr == ("norvale: error: m.nvm: the saved SimpleImputer is malformed: "
                             "statistics_[1] is nan; a fit gives a finite number there\n")
    assert not (files / "out.csv").exists()


def test_info_describes_a_saved_model(run, files):
    (files / "m.nvm").write_bytes(dumps(norvale.SimpleImputer().fit(pd.read_csv(files / "train.csv"))))

    info = run("info", "m.nvm", cwd=files)

    assert info.returncode == 0
    assert info.stdout.splitlines()[0] == "SimpleImputer"
    assert "  city (label)" in info.stdout and "  age (number)" in info.stdout


def test_help_lists_the_methods_options_and_examples(run, files):
    result = run("impute", "--help", cwd=files)

    assert result.returncode == 0
    for text in ("--method {mean,knn,mice,svm,forest}", "--save-model", "--model", "--quiet", "examples:"):
        assert text in result.stdout


@pytest.mark.parametrize("method", sorted(METHODS))
def test_each_method_fills_every_gap(run, files, method):
    result = run("impute", "train.csv", "-o", "out.csv", "--method", method, "-q", cwd=files)

    assert (result.returncode, result.stderr) == (0, "")
    assert not pd.read_csv(files / "out.csv").isna().any().any()


def test_the_console_script_runs_from_start_to_exit_code(files):
    # The one whole run as a separate process: the installed entry point,
    # the exit status and stderr as a shell sees them. (The stop tests below
    # start `python -m norvale`.) A tree run without installing has no script.
    script = Path(sys.executable).with_name("norvale")
    command = [script] if script.exists() else [sys.executable, "-m", "norvale"]
    result = subprocess.run([*command, "impute", "train.csv", "-o", "out.csv.gz", "--method", "knn",
                             "--save-model", "knn.nvm"],
                            cwd=files, capture_output=True, text=True, timeout=120)

    assert result.returncode == 0, result.stderr
    assert result.stderr.startswith("norvale: filled ") and len(result.stderr.splitlines()) == 1
    want = norvale.KNNImputer().fit_transform(read(files / "train.csv"))
    pd.testing.assert_frame_equal(read(files / "out.csv.gz"), want, check_dtype=False)
    assert sorted(p.name for p in files.iterdir() if p.name.startswith(("out", "knn"))) == [
        "knn.nvm", "out.csv.gz"]


# ---- errors -------------------------------------------------------------------------

ERRORS = [
    # (arguments, exit code, part of the one error line)
    (["impute", "absent.csv", "-o", "out.csv"], 1, "cannot read absent.csv: No such file or directory"),
    (["impute", "ragged.csv", "-o", "out.csv"], 1, "ragged.csv does not parse as CSV"),
    (["impute", "long_row.csv", "-o", "out.csv"], 1, "Expected 2 fields in line 2, saw 3"),
    (["impute", "header.csv", "-o", "out.csv"], 1, "header.csv has no rows"),
    (["impute", "empty.csv", "-o", "out.csv"], 1, "empty.csv is empty"),
    (["impute", "latin1.csv", "-o", "out.csv"], 1, "latin1.csv is not UTF-8 text"),
    (["impute", "fake.parquet", "-o", "out.csv"], 1, "fake.parquet is not a readable Parquet file"),
    (["impute", "train.xlsx", "-o", "out.csv"], 1, "cannot tell the format of 'train.xlsx'"),
    (["impute", "train.csv", "-o", "out.json"], 1, "cannot tell the format of 'out.json'"),
    (["impute", "train.csv", "-o", "no/such/dir/out.csv"], 1, "cannot write no/such/dir/out.csv"),
    (["impute", "wrong.csv", "-o", "out.csv", "--model", "MODEL"], 1,
     "the input's columns do not match the model model.nvm: missing 'score'; extra 'zip'"),
    (["impute", "train.csv", "-o", "out.csv", "--model", "absent.nvm"], 1, "cannot read model absent.nvm"),
    (["impute", "train.csv", "-o", "out.csv", "--model", "garbage.nvm"], 1,
     "garbage.nvm: not a norvale model file (bad magic bytes)"),
    (["impute", "train.csv", "-o", "out.csv", "--method", "magic"], 2, "invalid choice: 'magic'"),
    (["impute", "train.csv", "-o", "out.csv", "--bogus"], 2, "unrecognized arguments: --bogus"),
    (["impute", "train.csv"], 2, "the following arguments are required: -o/--output"),
    (["impute", "train.csv", "-o", "out.csv", "--method", "knn", "--kernel", "rbf"], 2,
     "--kernel applies to --method svm, not knn"),
    (["impute", "train.csv", "-o", "out.csv", "--model", "MODEL", "--method", "knn"], 2,
     "--model uses the saved imputer; leave out --method"),
    (["impute", "train.csv", "-o", "out.csv", "--report", "r.pdf"], 2, "--report writes .html or .png"),
    (["impute", "train.csv", "-o", "out.csv", "--param", "bogus=1"], 1,
     "--param bogus is not a parameter of SimpleImputer"),
    (["impute", "train.csv", "-o", "out.csv", "--method", "knn", "--n-neighbors", "0"], 1, "n_neighbors"),
    (["impute", "train.csv", "-o", "out.csv", "--method", "knn", "--n-neighbors", "two"], 2,
     "argument --n-neighbors: invalid int value: 'two'"),
]


@pytest.mark.parametrize("args, code, message", ERRORS, ids=[" ".join(a[1:]) for a, _, _ in ERRORS])
def test_error_is_one_line_and_nothing_is_written(run, files, args, code, message):
    if "MODEL" in args:
        fitted = norvale.SimpleImputer().fit(pd.read_csv(files / "train.csv"))
        (files / "model.nvm").write_bytes(dumps(fitted))
        args = [a.replace("MODEL", "model.nvm") for a in args]
    (files / "out.csv").write_text("earlier result\n")

    result = run(*args, cwd=files)

    assert result.returncode == code
    assert len(result.stderr.splitlines()) == 1, result.stderr
    assert result.stderr.startswith("norvale: error: ") and message in result.stderr
    assert (files / "out.csv").read_text() == "earlier result\n"
    assert not leftovers(files)


@pytest.mark.parametrize("target", ["out.csv.gz", "out.csv.zip", "out.csv", "out.parquet"])
def test_a_full_disk_is_one_error_line_and_leaves_nothing(run, tmp_path, target):
    rng = np.random.default_rng(0)
    table = pd.DataFrame(rng.normal(size=(40_000, 4)), columns=list("abcd"))
    table.mask(rng.random(table.shape) < 0.1).to_csv(tmp_path / "in.csv", index=False)

    # Writes past 100 kB fail with EFBIG mid-stream, as on a full disk
    # (Python ignores SIGXFSZ, so the write returns the error). Only the soft
    # limit drops, so the test's own process can raise it back.
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, hard))
    try:
        result = run("impute", "in.csv", "-o", target, "-q", cwd=tmp_path)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))

    assert result.returncode == 1
    assert result.stderr.startswith(f"norvale: error: cannot write {target}: ")
    assert len(result.stderr.splitlines()) == 1, result.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.csv"]


def test_a_zipped_output_holds_the_table_under_its_own_name(run, files):
    result = run("impute", "train.csv", "-o", "out.csv.zip", "-q", cwd=files)

    assert result.returncode == 0, result.stderr
    assert zipfile.ZipFile(files / "out.csv.zip").namelist() == ["out.csv"]


@pytest.mark.parametrize("suffix", [".gz", ".bz2", ".xz", ".zst"])
def test_a_compressed_table_round_trips(run, files, survey, suffix):
    # Read back with the compression pandas infers from the name, and filled
    # again from the compressed file: the cells survive both ways.
    survey.to_csv(files / f"in.csv{suffix}", index=False)

    result = run("impute", f"in.csv{suffix}", "-o", f"out.csv{suffix}", "-q", cwd=files)

    assert result.returncode == 0, result.stderr
    filled = pd.read_csv(files / f"out.csv{suffix}")
    assert filled.shape == survey.shape and filled.notna().all().all()
    observed = survey.notna()
    assert (filled[observed].fillna(0) == survey[observed].fillna(0)).all().all()


# ---- progress and Ctrl-C -------------------------------------------------------------


@pytest.fixture(scope="module")
def big_csv(tmp_path_factory):
    """Enough rows that a KNN fill takes well over its bar's one-second delay,
    even on a fast machine (the run is interrupted, never finished)."""
    rng = np.random.default_rng(3)
    frame = pd.DataFrame(rng.normal(size=(120_000, 8)), columns=[f"c{j}" for j in range(8)])
    path = tmp_path_factory.mktemp("big") / "big.csv"
    frame.mask(rng.random(frame.shape) < 0.3).to_csv(path, index=False)
    return path


@pytest.mark.parametrize("stop, code", [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["ctrl-c", "sigterm"])
def test_a_stopped_run_ends_promptly_and_writes_nothing(big_csv, stop, code):
    directory = big_csv.parent
    # A run started in the background of a script inherits an ignored
    # SIGINT; the command answers Ctrl-C as started from a terminal.
    process = subprocess.Popen([sys.executable, "-m", "norvale", "impute", big_csv.name, "-o", "out.csv",
                                "--method", "knn", "--save-model", "m.nvm"],
                               cwd=directory, stderr=subprocess.PIPE, text=True,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    # The bar appears once the KNN fill has run for a second: interrupt it there.
    seen = ""
    while "KNN rows" not in seen:
        chunk = process.stderr.read(1)
        if not chunk:
            process.wait()
            pytest.fail(f"the run ended before its progress bar showed: {seen!r}")
        seen += chunk
    interrupted = time.monotonic()
    process.send_signal(stop)
    rest = process.communicate(timeout=30)[1]
    waited = time.monotonic() - interrupted

    assert process.returncode == code, rest[-300:]
    assert rest.rstrip().endswith("norvale: interrupted; nothing was written")
    assert waited < 5, f"took {waited:.1f} s to stop"
    assert sorted(p.name for p in directory.iterdir()) == ["big.csv"]


# ---- the report hook (in-process, with a stand-in report module) ------------------------


@pytest.fixture
def report_module(monkeypatch):
    calls = []

    def write_report(path, estimator, before, after, chains=None):
        calls.append((estimator, before, after))
        if "fail" in Path(path).name:
            raise ValueError("cannot draw this table")
        Path(path).write_text(f"<html>{type(estimator).__name__}</html>")

    module = types.ModuleType("norvale._report")
    module.write_report = write_report
    monkeypatch.setitem(sys.modules, "norvale._report", module)
    return calls


def test_report_is_written_with_the_tables_before_and_after(files, report_module, monkeypatch):
    monkeypatch.chdir(files)

    code = main(["impute", "train.csv", "-o", "out.csv", "--report", "run.html", "-q"])

    assert code == 0
    assert (files / "run.html").read_text() == "<html>SimpleImputer</html>"
    [(estimator, before, after)] = report_module
    assert isinstance(estimator, norvale.SimpleImputer)
    assert before.isna().any().any() and not after.isna().any().any()
    assert not leftovers(files)


def test_a_failing_report_leaves_no_output(files, report_module, monkeypatch, capsys):
    monkeypatch.chdir(files)

    code = main(["impute", "train.csv", "-o", "out.csv", "--report", "fail.png", "--save-model", "m.nvm"])

    assert code == 1
    assert capsys.readouterr().err == "norvale: error: cannot draw this table\n"
    assert sorted(p.name for p in files.iterdir() if p.name in {"out.csv", "m.nvm", "fail.png"}) == []
    assert not leftovers(files)
