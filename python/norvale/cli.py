"""The ``norvale`` command: impute a CSV or Parquet file.

Exit codes: 0 success, 1 a failed run (unreadable input, bad model file,
mismatched columns, an estimator's error), 2 a usage error, 130 interrupted
by Ctrl-C, 143 stopped by SIGTERM.
Every error is one line on stderr. Outputs are staged in temporary files
beside their destinations and renamed into place only after the whole run
succeeded, so an interrupted or failed run leaves no partial file behind.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import io
import json
import os
import signal
import sys
import tempfile
import warnings
import zipfile
from pathlib import Path

from norvale._registry import METHODS

PROG = "norvale"
EXIT_FAILURE = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130  # 128 + SIGINT, as shells report it
EXIT_TERMINATED = 143  # 128 + SIGTERM


_COMPRESSIONS = (".gz", ".bz2", ".xz", ".zst", ".zip")
_REPORT_SUFFIXES = (".html", ".htm", ".png")


class CliError(Exception):
    """A failed run, reported as one line on stderr."""


# ---- method options ---------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class MethodOption:
    """A command-line option that sets one estimator parameter.

    ``params`` lists the parameter names it may set, first match wins, so one
    flag serves estimators that name the same idea differently.
    """

    flag: str
    params: tuple[str, ...]
    methods: tuple[str, ...]
    help: str
    type: object = str
    choices: tuple | None = None
    metavar: str | None = None

    @property
    def dest(self) -> str:
        return "opt_" + self.flag.lstrip("-").replace("-", "_")


def _column_list(text: str) -> list[str]:
    return [name.strip() for name in text.split(",") if name.strip()]


def _number_or_name(text: str):
    try:
        return float(text)
    except ValueError:
        return text


_ALL = tuple(METHODS)
METHOD_OPTIONS = (
    MethodOption("--strategy", ("strategy",), ("mean",),
                 "statistic of a numeric column (default: mean)",
                 choices=("mean", "median", "most_frequent", "constant")),
    MethodOption("--fill-value", ("fill_value",), ("mean",),
                 "value of --strategy constant", type=_number_or_name, metavar="VALUE"),
    MethodOption("--n-neighbors", ("n_neighbors",), ("knn", "mice"),
                 "neighbours averaged by knn, donors drawn by mice's pmm", type=int, metavar="K"),
    MethodOption("--weights", ("weights",), ("knn",), "weighting of the neighbours",
                 choices=("uniform", "distance")),
    MethodOption("--metric", ("metric",), ("knn",), "distance between rows", metavar="NAME"),
    MethodOption("--max-iter", ("max_iter",), ("mice", "forest"),
                 "rounds over the columns", type=int, metavar="N"),
    MethodOption("--backend", ("method",), ("mice",),
                 "model of each column: ridge, linear, norm or pmm", metavar="NAME"),
    MethodOption("--alpha", ("alpha",), ("mice",), "ridge penalty", type=float, metavar="A"),
    MethodOption("--kernel", ("kernel",), ("svm",), "SVM kernel, e.g. rbf, linear, poly",
                 metavar="NAME"),
    MethodOption("--C", ("C",), ("svm",), "SVM regularisation", type=float, metavar="C"),
    MethodOption("--n-trees", ("n_estimators", "n_trees"), ("forest",),
                 "trees per forest", type=int, metavar="N"),
    MethodOption("--max-depth", ("max_depth",), ("forest",), "depth limit of a tree",
                 type=int, metavar="D"),
    MethodOption("--min-samples-leaf", ("min_samples_leaf",), ("forest",),
                 "rows a leaf keeps at least", type=int, metavar="N"),
    MethodOption("--random-state", ("random_state",), ("mice", "forest"),
                 "seed for a reproducible result", type=int, metavar="SEED"),
    MethodOption("--categorical", ("categorical_features",), _ALL,
                 "comma-separated columns to treat as labels even if they look numeric",
                 type=_column_list, metavar="COLS"),
    MethodOption("--add-indicator", ("add_indicator",), _ALL,
                 "append a true/false column per column that had gaps", type=bool),
)


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive whole number, got {text!r}")
    return value


def _parse_param(text: str) -> tuple[str, object]:
    name, sep, raw = text.partition("=")
    if not sep or not name.isidentifier():
        raise argparse.ArgumentTypeError(f"expected NAME=VALUE, got {text!r}")
    try:
        value = json.loads(raw)
    except ValueError:
        value = raw  # a bare word is a string
    return name, value


# ---- the parser -------------------------------------------------------------


class _Parser(argparse.ArgumentParser):
    """Reports a usage error as one line rather than a usage block."""

    def error(self, message: str):
        hint = f"see '{self.prog} --help'"
        self.exit(EXIT_USAGE, f"{PROG}: error: {message} ({hint})\n")


_DESCRIPTION = """\
Fill the missing cells of a table stored as CSV or Parquet.

Missing cells are empty fields or NA/NaN/null in a CSV, nulls in Parquet.
Numeric columns are filled with numbers, text columns with one of their labels."""

_EPILOG = """\
examples:
  norvale impute survey.csv -o survey-filled.csv
  norvale impute big.parquet -o big-filled.parquet --method knn --n-neighbors 10
  norvale impute train.csv -o train-filled.csv --method mice --save-model mice.nvm
  norvale impute new.csv -o new-filled.csv --model mice.nvm
  norvale info mice.nvm

A model file holds data only (no pickled code); opening one never runs code.
Exit codes: 0 done, 1 failed, 2 bad usage, 130 interrupted (Ctrl-C)."""


def build_parser() -> argparse.ArgumentParser:
    formatter = lambda prog: argparse.RawDescriptionHelpFormatter(prog, max_help_position=32)
    parser = _Parser(prog=PROG, description=_DESCRIPTION, epilog=_EPILOG, formatter_class=formatter)
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)

    impute = commands.add_parser(
        "impute", help="fill the missing cells of a CSV or Parquet file",
        description="Fill the missing cells of INPUT and write the result to OUTPUT. "
                    "Formats follow the file names: .csv (optionally .gz/.bz2/.xz/.zst/.zip), "
                    ".tsv, .parquet or .pq.",
        epilog=_EPILOG, formatter_class=formatter)
    impute.add_argument("input", metavar="INPUT", help="table to fill (.csv, .tsv, .parquet)")
    impute.add_argument("-o", "--output", metavar="OUTPUT", required=True,
                        help="where to write the filled table (written only on success)")
    how = impute.add_argument_group("choosing the imputer")
    how.add_argument("-m", "--method", choices=tuple(METHODS), default=None,
                     help="imputer to fit on INPUT (default: mean)")
    how.add_argument("--model", metavar="FILE",
                     help="use a model saved by --save-model instead of fitting")
    how.add_argument("--save-model", metavar="FILE",
                     help="also save the fitted imputer, for --model later")
    how.add_argument("--draws", metavar="M", type=_positive_int, default=None,
                     help="[mice] multiple imputation: M completed tables with proper draws "
                          "(pmm unless --backend says otherwise); OUTPUT holding {draw} gets one "
                          "file per draw, any other OUTPUT one long table with a .imp column")
    how.add_argument("--where-file", metavar="FILE", default=None,
                     help="a table of the input's rows and columns whose true (1) cells are the "
                          "ones to impute, observed or not; gaps in its false cells stay missing "
                          "(--method mice)")
    how.add_argument("--exclude", metavar="COLS", type=_column_list, default=[],
                     help="comma-separated columns left as they are: neither filled nor used "
                          "to fill the others")
    params = impute.add_argument_group("imputer parameters (each applies to the methods shown)")
    for option in METHOD_OPTIONS:
        kwargs = dict(dest=option.dest, default=None,
                      help=f"[{','.join(option.methods) if option.methods != _ALL else 'all'}] {option.help}")
        if option.type is bool:
            params.add_argument(option.flag, action="store_const", const=True, **kwargs)
        else:
            params.add_argument(option.flag, type=option.type, choices=option.choices,
                                metavar=option.metavar, **kwargs)
    params.add_argument("--param", metavar="NAME=VALUE", type=_parse_param, action="append",
                        default=[], help="any other parameter of the imputer; VALUE is read as "
                                         "JSON if it parses (3, 0.5, true, null), else as text")
    io = impute.add_argument_group("input and output")
    io.add_argument("--na-value", metavar="TEXT", action="append", default=[],
                    help="extra CSV text that marks a missing cell (repeatable)")
    io.add_argument("--report", metavar="FILE",
                    help="write a diagnostic report of the run (.html or .png)")
    io.add_argument("-q", "--quiet", action="store_true", help="show no progress bar")

    info = commands.add_parser("info", help="describe a saved model file",
                               description="Print the imputer, its parameters and columns "
                                           "stored in a model file.",
                               formatter_class=formatter)
    info.add_argument("model", metavar="FILE", help="model file written by --save-model")
    return parser


def _version() -> str:
    from norvale._model_file import _package_version

    return _package_version()


# ---- entry point --------------------------------------------------------------


def main(argv=None) -> int:
    """Run the command line; return the exit code."""
    try:
        return _main(argv)
    except KeyboardInterrupt as stop:
        _say("interrupted; nothing was written")
        return EXIT_TERMINATED if isinstance(stop, _Terminated) else EXIT_INTERRUPTED


def _main(argv) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help(sys.stderr)
        return EXIT_USAGE
    previous = signal.signal(signal.SIGTERM, _terminate) if _on_main_thread() else None
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("default")  # each distinct warning once
            warnings.showwarning = _show_warning
            if args.command == "info":
                return _info(args)
            return _impute(args, parser)
    except CliError as error:
        _say(f"error: {error}")
        return EXIT_FAILURE
    except Exception as error:  # the estimators' ValueError/TypeError and the like
        if os.environ.get("NORVALE_DEBUG"):
            raise
        _say(f"error: {_one_line(error)}")
        return EXIT_FAILURE
    finally:
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)


class _Terminated(KeyboardInterrupt):
    """SIGTERM, unwound like Ctrl-C so staged temporary files are removed."""


def _terminate(signum, frame):
    raise _Terminated


def _show_warning(message, category, filename, lineno, file=None, line=None):
    # One line, like the errors, rather than a file name and source excerpt.
    _say(f"warning: {_one_line(message)}")


def _on_main_thread() -> bool:
    import threading

    return threading.current_thread() is threading.main_thread()


def _say(text: str) -> None:
    print(f"{PROG}: {text}", file=sys.stderr, flush=True)


def _one_line(error: BaseException) -> str:
    lines = str(error).strip().splitlines()
    return lines[0] if lines else type(error).__name__


# ---- impute -----------------------------------------------------------------


def _impute(args, parser) -> int:
    _check_usage(args, parser)
    input_format = table_format(args.input)
    output_format = table_format(args.output)
    if args.model:
        estimator = _load_model(args.model)
    else:
        params = _method_params(args)
        chosen = {o.params[0] if isinstance(o, MethodOption) else o for o in params}
        if args.draws is not None and "method" not in chosen:
            params["method"] = "pmm"  # draws need a drawing method
        estimator = make_estimator(args.method or "mean", params)
    if hasattr(estimator, "verbose"):
        estimator.verbose = 0 if args.quiet else 1

    with Staging() as staging:
        # Claim every output place first: a missing directory or a read-only
        # one fails now, not after a long fit.
        outputs = ([args.output.replace("{draw}", str(d)) for d in range(1, args.draws + 1)]
                   if "{draw}" in args.output else [args.output])
        output_tmps = [staging.add(path) for path in outputs]
        model_tmp = staging.add(args.save_model) if args.save_model else None
        report_tmp = staging.add(args.report) if args.report else None

        table = read_table(args.input, input_format, args.na_value)
        if table.shape[0] == 0:
            raise CliError(f"{args.input} has no rows")
        columns = list(table.columns)
        kept, table = _excluded(table, args.exclude)
        if not args.model:
            kept, table = _set_aside_empty(kept, table, args.input)
        where = _where_mask(args.where_file, table) if args.where_file else None
        chains = None
        if args.model:
            ordered = match_model_columns(estimator, table, args.model)
            filled = estimator.transform(ordered)
            # Back to the input's column order; indicator columns stay last.
            filled = filled[list(table.columns) + list(filled.columns[table.shape[1]:])]
        elif args.draws is not None:
            from norvale import multiple_imputations

            chains = multiple_imputations(estimator, table, m=args.draws,
                                          random_state=estimator.random_state)
            estimator = chains.estimators[0]
            filled = chains[0]
        elif where is not None:
            filled = estimator.fit_transform(table, where=where)
        else:
            filled = estimator.fit_transform(table)
        results = [filled] if chains is None else list(chains)
        results = [_restore_excluded(_keep_complete_columns(table, r, where), kept, columns)
                   for r in results]
        if len(outputs) == 1 and len(results) > 1:
            results = [_long_format(results)]
        for path, tmp, result in zip(outputs, output_tmps, results):
            with _writing(path):
                write_table(result, tmp, output_format, name=path)
        if model_tmp is not None:
            from norvale import _model_file

            if hasattr(estimator, "verbose"):
                estimator.verbose = 0  # the bar is this run's choice, not the model's
            with _writing(args.save_model):
                model_tmp.write_bytes(_model_file.dumps(estimator))
        if report_tmp is not None:
            from norvale._report import write_report

            write_report(str(report_tmp), estimator, table, filled, chains=chains)
        staging.commit()
    if not args.quiet:
        _say(_summary(table, len(results) if chains is not None else None))
    return 0


def _where_mask(path: str, table):
    """The --where-file table as a bool mask of ``table``'s shape."""
    import numpy as np

    where = read_table(path, table_format(path))
    missing = [c for c in table.columns if c not in where.columns]
    if missing or where.shape[0] != table.shape[0]:
        raise CliError(f"{path} must have the input's {table.shape[0]} rows and its columns"
                       + (f"; it lacks {_names([str(c) for c in missing])}" if missing else ""))
    mask = np.zeros(table.shape, dtype=bool)
    for j, column in enumerate(table.columns):
        text = where[column].astype("string").str.strip().str.lower()
        marked, unmarked = text.isin(["1", "true", "1.0"]), text.isin(["0", "false", "0.0"])
        bad = ~(marked | unmarked)
        if bad.any():
            raise CliError(f"{path}: column {column!r} holds {where[column][bad].iloc[0]!r}; "
                           "expected 1/0 or true/false")
        mask[:, j] = marked.to_numpy()
    return mask


def _excluded(table, names: list) -> tuple:
    """The columns set aside by --exclude, and the table without them."""
    unknown = [name for name in names if name not in table.columns]
    if unknown:
        raise CliError(f"--exclude names columns the input lacks: {', '.join(unknown)}")
    return table[names], table.drop(columns=names)


def _set_aside_empty(kept, table, source: str) -> tuple:
    """The columns without any value joined to ``kept``, and the table without them.

    A fit has nothing to learn from such a column and the estimators drop it,
    but a file's column must not vanish: it is written back as it came.
    """
    import pandas as pd

    empty = [name for name in table.columns if table[name].isna().all()]
    if not empty:
        return kept, table
    if len(empty) == table.shape[1]:
        raise CliError(f"{source}: no column has any value to learn from")
    warnings.warn(f"columns without any value are written back empty and not used to fill the "
                  f"others: {_names([str(name) for name in empty])}", UserWarning, stacklevel=2)
    return pd.concat([kept, table[empty]], axis=1), table.drop(columns=empty)


def _restore_excluded(filled, kept, columns: list):
    """The filled table with the excluded columns back in their places
    (indicator columns stay last)."""
    if kept.shape[1] == 0:
        return filled
    extra = [c for c in filled.columns if c not in columns]
    return filled.join(kept)[columns + extra]


def _long_format(tables: list):
    """M completed tables stacked, each row tagged with its draw (1..M) in .imp."""
    import pandas as pd

    return pd.concat([t.assign(**{".imp": draw}) for draw, t in enumerate(tables, start=1)],
                     ignore_index=True)[[".imp", *tables[0].columns]]


# Columns named in the summary line; a wide table's others are counted.
_SUMMARY_COLUMNS = 20


def _summary(table, draws) -> str:
    gaps = table.isna().sum()
    filled = gaps[gaps > 0]
    cells = ", ".join(f"{name} {count}" for name, count in filled.iloc[:_SUMMARY_COLUMNS].items())
    if len(filled) > _SUMMARY_COLUMNS:
        cells += f", and {len(filled) - _SUMMARY_COLUMNS:,} more columns"
    text = (f"filled {int(filled.sum())} cells in {len(filled)} of {table.shape[1]} columns "
            f"of {table.shape[0]} rows" + (f" ({cells})" if cells else ""))
    return text + (f", {draws} draws" if draws else "")


@contextlib.contextmanager
def _writing(destination: str):
    """Turns a failed write (a full disk, a lost mount) into one error line."""
    try:
        yield
    except OSError as error:
        raise CliError(f"cannot write {destination}: {error.strerror or _one_line(error)}") from None


def _keep_complete_columns(table, filled, where=None):
    """The output with each input column that had no gap (and no cell marked
    by --where-file) as it was read.

    An imputer gives a column one dtype whatever its gaps (an integer column
    filled by a mean is float), but a column without any gap had nothing
    filled: its cells go back to the file as they came (41, not 41.0).
    """
    for j, column in enumerate(table.columns):
        marked = where is not None and where[:, j].any()
        if column in filled.columns and not table[column].isna().any() and not marked:
            filled[column] = table[column]
    return filled


def _check_usage(args, parser) -> None:
    if args.model and args.method:
        parser.error("--model uses the saved imputer; leave out --method")
    if args.model and args.save_model:
        parser.error("--save-model saves a fit; with --model nothing is fitted")
    given = [o.flag for o in METHOD_OPTIONS if getattr(args, o.dest) is not None]
    if args.model and (given or args.param):
        parser.error(f"{(given or ['--param'])[0]} sets a parameter of a new fit; "
                     "it has no effect with --model")
    method = args.method or "mean"
    for option in METHOD_OPTIONS:
        if getattr(args, option.dest) is not None and method not in option.methods:
            parser.error(f"{option.flag} applies to --method {' or '.join(option.methods)}, "
                         f"not {method}")
    if args.draws is not None and method != "mice":
        parser.error("--draws applies to --method mice")
    if args.where_file and (method != "mice" or args.draws is not None or args.model):
        parser.error("--where-file applies to a single fit of --method mice")
    if args.draws is not None and args.save_model:
        parser.error("--draws makes M imputers; --save-model saves one fit")
    if "{draw}" in args.output and args.draws is None:
        parser.error("OUTPUT holds {draw} only with --draws")
    if args.report and not args.report.lower().endswith(_REPORT_SUFFIXES):
        parser.error(f"--report writes .html or .png, not {Path(args.report).name!r}")
    outputs = [p for p in (args.output, args.save_model, args.report) if p]
    if len({os.path.abspath(p) for p in outputs}) != len(outputs):
        parser.error("OUTPUT, --save-model and --report must be different files")


def _method_params(args) -> dict:
    params = {}
    for option in METHOD_OPTIONS:
        value = getattr(args, option.dest)
        if value is not None:
            params[option] = value
    params.update(dict(args.param))
    return params


def make_estimator(method: str, params: dict):
    """Build the estimator of ``method``; keys of ``params`` are MethodOptions or names."""
    import norvale

    cls = getattr(norvale, METHODS[method])
    known = cls().get_params(deep=False)
    kwargs = {}
    for key, value in params.items():
        if isinstance(key, MethodOption):
            name = next((p for p in key.params if p in known), None)
            label = key.flag
        else:
            name = key if key in known else None
            label = f"--param {key}"
        if name is None:
            raise CliError(f"{label} is not a parameter of {cls.__name__} "
                           f"(it takes {', '.join(sorted(known))})")
        kwargs[name] = value
    return cls(**kwargs)


def _load_model(path: str):
    from norvale import _model_file

    try:
        return _model_file.load(path)
    except OSError as error:
        raise CliError(f"cannot read model {path}: {error.strerror or error}") from None
    except _model_file.ModelFileError as error:
        raise CliError(f"{path}: {error}") from None


def match_model_columns(estimator, table, model_path: str):
    """The input with its columns in the model's order; CliError naming any difference."""
    names = getattr(estimator, "feature_names_in_", None)
    if names is None:
        width = estimator.n_features_in_
        if table.shape[1] != width:
            raise CliError(f"the model {model_path} expects {width} columns, the input has {table.shape[1]}")
        return table
    expected = [str(n) for n in names]
    present = set(map(str, table.columns))
    missing = [n for n in expected if n not in present]
    extra = [str(c) for c in table.columns if str(c) not in set(expected)]
    if missing or extra:
        parts = []
        if missing:
            parts.append(f"missing {_names(missing)}")
        if extra:
            parts.append(f"extra {_names(extra)}")
        raise CliError(f"the input's columns do not match the model {model_path}: {'; '.join(parts)}")
    return table[expected]


def _names(names: list[str], limit: int = 8) -> str:
    shown = ", ".join(repr(n) for n in names[:limit])
    return shown + (f" and {len(names) - limit} more" if len(names) > limit else "")


# ---- info ---------------------------------------------------------------------


def _info(args) -> int:
    estimator = _load_model(args.model)
    names = getattr(estimator, "feature_names_in_", None)
    columns = [str(n) for n in names] if names is not None else [f"x{j}" for j in range(estimator.n_features_in_)]
    kinds = ["label" if c else "number" for c in getattr(estimator, "categorical_", [False] * len(columns))]
    print(f"{type(estimator).__name__}")
    for key, value in estimator.get_params(deep=False).items():
        if key != "verbose":
            print(f"  {key} = {value!r}")
    print(f"{len(columns)} columns:")
    for name, kind in zip(columns, kinds):
        print(f"  {name} ({kind})")
    return 0


# ---- tables -------------------------------------------------------------------


def table_format(path: str) -> str:
    """'csv', 'tsv' or 'parquet' from a file name; CliError otherwise."""
    suffixes = [s.lower() for s in Path(path).suffixes]
    if suffixes and suffixes[-1] in _COMPRESSIONS:
        suffixes = suffixes[:-1]
    last = suffixes[-1] if suffixes else ""
    if last in (".parquet", ".pq") and Path(path).suffix.lower() == last:
        return "parquet"
    if last in (".csv", ".tsv"):
        return last[1:]
    raise CliError(f"cannot tell the format of {path!r}: name it .csv, .tsv or .parquet")


def read_table(path: str, fmt: str, na_values=()):
    """Read a table; CliError with one line for anything unreadable."""
    import pandas as pd

    try:
        if fmt == "parquet":
            return _read_parquet(path)
        return _read_csv(path, "\t" if fmt == "tsv" else ",", na_values)
    except OSError as error:
        raise CliError(f"cannot read {path}: {error.strerror or _one_line(error)}") from None
    except UnicodeDecodeError:
        raise CliError(f"{path} is not UTF-8 text") from None
    except pd.errors.EmptyDataError:
        raise CliError(f"{path} is empty") from None
    except (pd.errors.ParserError, ValueError) as error:
        raise CliError(f"{path} does not parse as {fmt.upper()}: {_one_line(error)}") from None


def _read_csv(path: str, sep: str, na_values):
    import pandas as pd

    # index_col=False: a row with more fields than the header is a fault of
    # the file. Left to itself pandas would take the first field of every row
    # as the index and shift the columns; with index_col=False it would drop
    # the last fields and warn. Either way a column is lost, so refuse.
    with warnings.catch_warnings():
        warnings.filterwarnings("error", category=pd.errors.ParserWarning,
                                message="Length of header or names does not match")
        try:
            # Nullable dtypes: an integer column with gaps stays integer
            # (Int64), so a fill that keeps whole numbers writes it back
            # without ".0". Numbers are parsed exactly (round_trip): the
            # default fast parser is off by an ulp on long decimals and
            # reads 7.7e-126 as 0.
            return pd.read_csv(path, sep=sep, na_values=list(na_values) or None,
                               low_memory=False, index_col=False, dtype_backend="numpy_nullable",
                               float_precision="round_trip")
        except pd.errors.ParserWarning:
            pass
    raise _first_long_row(path, sep)


def _first_long_row(path: str, sep: str) -> Exception:
    """The parse error naming the first row longer than the header."""
    import pandas as pd

    # Without a header every row must have as many fields as the first line
    # (the header), so the tokenizer stops at the first longer one and says
    # which line it is.
    try:
        pd.read_csv(path, sep=sep, header=None, dtype=str, low_memory=False)
    except pd.errors.ParserError as error:
        return error
    return pd.errors.ParserError("a row has more fields than the header")


def _read_parquet(path: str):
    import pandas as pd
    import pyarrow

    try:
        return pd.read_parquet(path, engine="pyarrow")
    except pyarrow.ArrowException as error:
        if isinstance(error, OSError) and not Path(path).is_file():
            raise
        raise CliError(f"{path} is not a readable Parquet file: {_one_line(error)}") from None


_COMPRESSION_METHODS = {".gz": "gzip", ".bz2": "bz2", ".xz": "xz", ".zst": "zstd", ".zip": "zip"}


def write_table(table, path: Path, fmt: str, name: str | None = None) -> None:
    """Write a table in ``fmt``.

    ``name`` is the file the table is meant for (default ``path``): its
    suffix names the compression and, for .zip, the member's name.
    """
    if fmt == "parquet":
        table.to_parquet(path, engine="pyarrow")
        return
    destination = Path(name or path)
    method = _COMPRESSION_METHODS.get(destination.suffix.lower())
    sep = "\t" if fmt == "tsv" else ","
    with _OutputFile(path) as stream:
        try:
            if method == "zip":
                # pandas would hold the whole zip in memory and, if writing
                # it fails, try again from a finalizer at exit.
                with (zipfile.ZipFile(stream, "w", zipfile.ZIP_DEFLATED) as archive,
                      archive.open(destination.stem, "w") as member):
                    table.to_csv(member, sep=sep, index=False, mode="wb")
            else:
                table.to_csv(stream, sep=sep, index=False, mode="wb",
                             compression=method and {"method": method})
        finally:
            # The compressor's own close wrote into a failed file without
            # noticing; the first failure is the one to report.
            if stream.failure is not None:
                raise stream.failure


class _OutputFile(io.FileIO):
    """A file that stops writing at its first failed write (a full disk, say).

    When a write fails mid-stream, the compressor closing over this file
    would try to write its trailer, fail again and leave its buffer to a
    finalizer that prints a traceback at exit. Later writes are therefore
    dropped: the file is incomplete anyway and the staging removes it, and
    ``failure`` keeps the first error.
    """

    def __init__(self, path: Path):
        super().__init__(path, "wb")
        self.failure: OSError | None = None

    def write(self, data) -> int:
        if self.failure is not None:
            return len(data)
        try:
            return super().write(data)
        except OSError as error:
            self.failure = error
            raise


# ---- atomic outputs -------------------------------------------------------------


class Staging:
    """Temporary files beside their destinations, renamed into place together.

    ``add(dest)`` returns a temporary path in dest's directory (same file
    system, so the rename is atomic) whose name ends with dest's name, so
    writers that look at suffixes (compression, image format) see the right
    ones. Leaving the context without ``commit()`` removes them all.
    """

    def __init__(self):
        self._pending: list[tuple[Path, Path]] = []

    def __enter__(self) -> "Staging":
        return self

    def __exit__(self, *exc) -> None:
        for temporary, _ in self._pending:
            with contextlib.suppress(OSError):
                temporary.unlink()
        self._pending.clear()

    def add(self, destination: str) -> Path:
        dest = Path(destination)
        if dest.is_dir():
            raise CliError(f"cannot write {destination}: it is a directory")
        try:
            fd, name = tempfile.mkstemp(dir=dest.parent, prefix=".norvale-", suffix="-" + dest.name)
        except OSError as error:
            raise CliError(f"cannot write {destination}: {error.strerror or error}") from None
        os.close(fd)
        self._pending.append((Path(name), dest))
        return Path(name)

    def commit(self) -> None:
        # mkstemp makes owner-only files; give the outputs the usual mode.
        mode = 0o666 & ~_umask()
        for temporary, dest in self._pending:
            os.chmod(temporary, mode)
        for temporary, dest in self._pending:
            os.replace(temporary, dest)
        self._pending.clear()


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask
