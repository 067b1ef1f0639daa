"""How close each imputer comes to the true values of real tables.

The four tables bundled with scikit-learn (iris, wine, diabetes, breast
cancer; no download) get 20 % of their cells masked at random with a fixed
seed. Every method fills them, and the table shows the NRMSE of the masked
cells: the RMSE over a column's masked cells divided by that column's
standard deviation of the true values, averaged over the columns. A column
mean scores about 1; lower is better.

Methods come from the modules in bench/accuracy_cases/: each defines
``methods()``, a list of ``(group, name, impute)`` tuples where
``impute(masked: np.ndarray) -> np.ndarray`` returns the filled float64 table.
A module may also define

- ``split_methods()``: ``(group, name, impute(train, test) -> filled test)``,
  fitted on a random 70 % of the rows and filling the other 30 % (the
  baseline is then the mean of the training rows);
- ``mixed_methods()``: ``(group, name, impute(frame) -> frame)`` on iris with
  its species as a string column; the species column is scored by the share
  of masked cells given the wrong label.

    python bench/accuracy.py            every method
    python bench/accuracy.py mice       methods whose group or name contains "mice"
"""

from __future__ import annotations

import contextlib
import importlib.util
import math
import os
import pathlib
import sys
import time
import warnings

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
TABLES = ["iris", "wine", "diabetes", "breast_cancer"]
FRACTION, SEED = 0.2, 0


def load_tables() -> dict[str, tuple[np.ndarray, np.ndarray, np.ndarray]]:
    """name -> (true values, masked table, mask)."""
    from sklearn import datasets

    tables = {}
    rng = np.random.default_rng(SEED)
    for name in TABLES:
        truth = getattr(datasets, f"load_{name}")().data.astype(np.float64)
        mask = rng.random(truth.shape) < FRACTION
        tables[name] = truth, np.where(mask, np.nan, truth), mask
    return tables


def nrmse(truth: np.ndarray, filled: np.ndarray, mask: np.ndarray) -> float:
    scores = []
    for c in range(truth.shape[1]):
        rows = mask[:, c]
        if rows.any():
            rmse = np.sqrt(np.mean((filled[rows, c] - truth[rows, c]) ** 2))
            scores.append(rmse / truth[:, c].std())
    return float(np.mean(scores))


def load_methods(wanted: str) -> list[tuple[str, str, object]]:
    return load_named("methods", wanted)


@contextlib.contextmanager
def quiet():
    """Warnings off, and native libraries' own prints (LIBSVM's iteration
    notices) kept out of the table."""
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        with open(os.devnull, "w") as devnull, warnings.catch_warnings():
            warnings.simplefilter("ignore")
            os.dup2(devnull.fileno(), 1)
            yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


SKIPPED, FAILED = "skipped", "failed"


def score(impute, truth, masked, mask) -> tuple[float | str, float, str]:
    """(NRMSE, or SKIPPED / FAILED; seconds; the reason for a skip)."""
    start = time.perf_counter()
    try:
        with quiet():
            filled = np.asarray(impute(masked.copy()), dtype=np.float64)
    except NotImplementedError as reason:
        return SKIPPED, 0.0, str(reason)
    except Exception as error:  # a failing method is a cell "failed", not a stop
        print(f"    {type(error).__name__}: {error}", file=sys.stderr)
        return FAILED, time.perf_counter() - start, ""
    seconds = time.perf_counter() - start
    if filled.shape != truth.shape or np.isnan(filled[mask]).any():
        return FAILED, seconds, ""
    return nrmse(truth, filled, mask), seconds, ""


def numeric(value: float | str) -> float:
    return value if isinstance(value, float) else math.nan


def cell(value: float | str, best: bool = False) -> str:
    if isinstance(value, str):
        return value
    if math.isnan(value):
        return "-"
    text = f"{value:.3f}" if value < 100 else f"{value:.3g}"
    return text + ("*" if best else " ")


def score_rows(methods: list, run) -> tuple[list, dict]:
    """Rows (group, name, scores, seconds) and the reasons of skipped cells."""
    rows, notes = [], {}
    for group, name, impute in methods:
        results = [run(impute, table) for table in TABLES]
        for table, (_, _, reason) in zip(TABLES, results):
            if reason:
                notes.setdefault(reason, []).append(f"{name} on {table}")
        rows.append((group, name, [r[0] for r in results], sum(r[1] for r in results)))
    return rows, notes


def print_table(title: str, rows: list, notes: dict, mean_fill: dict) -> None:
    best = {t: np.nanmin([numeric(r[2][i]) for r in rows] + [math.inf])
            for i, t in enumerate(TABLES)}
    print(title)
    print("vs mean = geometric mean over the tables run of NRMSE / NRMSE of the column-mean fill")
    header = (f"{'group':<10} {'method':<30}" + "".join(f"{t:>15}" for t in TABLES)
              + f"{'vs mean':>10}{'seconds':>10}")
    print(header)
    print("-" * len(header))
    previous_group = None
    for group, name, scores, seconds in rows:
        if previous_group is not None and group != previous_group:
            print()
        previous_group = group
        ratios = [numeric(s) / mean_fill[t] for s, t in zip(scores, TABLES) if s != SKIPPED]
        versus = math.exp(np.mean(np.log(ratios))) if ratios else math.nan
        cells = "".join(f"{cell(s, s == best[t]):>15}" for s, t in zip(scores, TABLES))
        print(f"{group:<10} {name:<30}{cells}{cell(versus):>10}{seconds:>10.2f}", flush=True)
    for reason, where in notes.items():
        print(f"skipped: {', '.join(where)}: {reason}")


def split_tables(tables: dict) -> dict:
    """name -> (train masked, test truth, test masked, test mask), rows split 70/30."""
    rng = np.random.default_rng(SEED + 1)
    out = {}
    for name, (truth, masked, mask) in tables.items():
        order = rng.permutation(truth.shape[0])
        cut = int(round(0.7 * truth.shape[0]))
        train, test = order[:cut], order[cut:]
        out[name] = masked[train], truth[test], masked[test], mask[test]
    return out


def split_score(impute, train, truth, masked, mask) -> tuple[float | str, float, str]:
    return score(lambda test: impute(train.copy(), test), truth, masked, mask)


MIXED_MASKS = 40


def mixed_iris(mask_number: int = 0):
    """(truth frame, masked frame, mask) of iris with its species as labels."""
    import pandas as pd
    from sklearn import datasets

    iris = datasets.load_iris(as_frame=True)
    truth = iris.data.copy()
    truth["species"] = np.asarray(iris.target_names)[iris.target].astype(object)
    rng = np.random.default_rng(SEED + 2 + mask_number)
    mask = rng.random(truth.shape) < FRACTION
    masked = truth.mask(pd.DataFrame(mask, index=truth.index, columns=truth.columns))
    return truth, masked, mask


def mixed_score(impute, masks) -> tuple[float | str, int | str, int, float]:
    """(NRMSE of the numeric columns averaged over the masks, wrong species
    cells over all masks, masked species cells, seconds).

    One mask hides about 30 species cells, so a single cell moves the error
    share by 3 points; forty masks (about 1,200 cells) are what makes two
    methods' shares comparable to about a point."""
    errors, wrong, hidden, seconds = [], 0, 0, 0.0
    for truth, masked, mask in masks:
        start = time.perf_counter()
        try:
            with quiet():
                filled = impute(masked.copy())
        except Exception as error:
            print(f"    {type(error).__name__}: {error}", file=sys.stderr)
            return FAILED, FAILED, 0, seconds + time.perf_counter() - start
        seconds += time.perf_counter() - start
        numbers = truth.columns[:-1]
        errors.append(nrmse(truth[numbers].to_numpy(float), filled[numbers].to_numpy(float),
                            mask[:, :-1]))
        species = mask[:, -1]
        wrong += int(np.sum(filled["species"].to_numpy()[species]
                            != truth["species"].to_numpy()[species]))
        hidden += int(species.sum())
    return float(np.mean(errors)), wrong, hidden, seconds


def load_named(function: str, wanted: str) -> list:
    methods = []
    for path in sorted((HERE / "accuracy_cases").glob("*.py")):
        spec = importlib.util.spec_from_file_location(f"accuracy_cases_{path.stem}", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        if hasattr(module, function):
            methods += [m for m in getattr(module, function)() if wanted in f"{m[0]} {m[1]}".lower()]
    return methods


def main(argv: list[str]) -> None:
    wanted = argv[0].lower() if argv else ""
    tables = load_tables()
    mean_fill = {name: nrmse(t, np.where(m, np.nanmean(x, axis=0), x), m)
                 for name, (t, x, m) in tables.items()}
    rows, notes = score_rows(load_methods(wanted), lambda impute, t: score(impute, *tables[t]))
    print_table(f"\nAccuracy: NRMSE of {FRACTION:.0%} masked cells (RMSE / column std, mean over "
                "columns; lower is better, * best in its column)", rows, notes, mean_fill)

    splits = split_tables(tables)
    split_mean = {name: nrmse(t, np.where(m, np.nanmean(train, axis=0), x), m)
                  for name, (train, t, x, m) in splits.items()}
    rows, notes = score_rows(load_named("split_methods", wanted),
                             lambda impute, t: split_score(impute, *splits[t]))
    if rows:
        print_table("\nFitted on 70 % of the rows, filling the other 30 % (NRMSE of their masked "
                    "cells)", rows, notes, split_mean)

    mixed = load_named("mixed_methods", wanted)
    if mixed:
        masks = [mixed_iris(k) for k in range(MIXED_MASKS)]
        print(f"\nIris with species as labels, {MIXED_MASKS} masks: NRMSE of the four measurements "
              "(mean over masks), masked species cells given the wrong label (all masks)")
        header = f"{'group':<10} {'method':<36}{'NRMSE':>10}{'species wrong':>20}{'seconds':>10}"
        print(header)
        print("-" * len(header))
        for group, name, impute in mixed:
            error, wrong, hidden, seconds = mixed_score(impute, masks)
            share = wrong if wrong == FAILED else f"{wrong}/{hidden} {wrong / hidden:.3f}"
            print(f"{group:<10} {name:<36}{cell(error):>10}{share:>20}"
                  f"{seconds:>10.2f}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
