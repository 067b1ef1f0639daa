"""Table conversion: float64 arrays, DataFrames, and the outputs built from them.

Rows 1-2 set the simple imputers beside scikit-learn and numpy on a float64
array (goals: mean fill at least 6x faster than scikit-learn's SimpleImputer;
constant fill at most 3x one numpy copy, i.e. a ratio of at least 0.33x).

The other rows are pairs within norvale: the "norvale" column runs a pandas
DataFrame, the "sklearn" column the same cells as a float64 array through the
same imputer, so the ratio is array time / DataFrame time (goals: at least
0.67x for all-numeric DataFrames, 0.33x with string columns; for KNN and MICE
the conversion should vanish beside their work, a ratio near 1x). Each side
takes its best of 10 runs (3 for KNN and MICE): rows of a few milliseconds
move by half their size from one run to the next.
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from bench import Case, masked, max_abs_difference  # noqa: E402


class Pair:
    """The same cells as a DataFrame and as a float64 array."""

    def __init__(self, rows, cols, string_columns=0, seed=0):
        import numpy as np
        import pandas as pd

        self.array = masked(rows, cols, fraction=0.1, seed=seed)
        frame = pd.DataFrame(self.array, columns=[f"x{i}" for i in range(cols)])
        rng = np.random.default_rng(seed)
        labels = np.array(["red", "green", "blue", "amber", "violet"], dtype=object)
        for i in range(string_columns):
            codes = rng.integers(0, len(labels), rows)
            column = labels[codes]
            column[rng.random(rows) < 0.1] = None
            frame[f"x{i}"] = column
            # The array holds the codes the DataFrame's labels encode to.
            order = {label: code for code, label in enumerate(sorted(labels))}
            self.array[:, i] = [np.nan if label is None else order[label] for label in column]
        self.frame = frame


def simple_mean(data):
    import norvale

    return norvale.SimpleImputerCore().fit_transform(data)


def sklearn_mean(data):
    from sklearn.impute import SimpleImputer

    return SimpleImputer(strategy="mean").fit_transform(data)


def constant_zero(data):
    import norvale

    return norvale.ConstantImputerCore(value=0.0).fit_transform(data)


def numpy_copy(data):
    return data.copy()


def labelled(make):
    """Runs `make()`'s fit_transform with label encoding on one side of a Pair."""

    def run(side):
        import warnings

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return make().fit_transform(side)

    return run


def frame_side(run):
    return lambda pair: run(pair.frame)


def array_side(run):
    return lambda pair: run(pair.array)


def simple_label():
    import norvale

    return norvale.SimpleImputerCore(encoding="label")


def knn_label():
    import norvale

    return norvale.KnnImputerCore(k=5, encoding="label")


def mice_label():
    import norvale

    return norvale.MiceCore(max_iter=10, encoding="label")


def pair_case(name, rows, cols, make, string_columns=0, repeats=10):
    run = labelled(make)
    return Case(
        name=f"{name} DataFrame|array {rows}x{cols}",
        make_data=lambda: Pair(rows, cols, string_columns),
        ours=frame_side(run),
        theirs=array_side(run),
        repeats=repeats,
        compare=None if string_columns else max_abs_difference,
    )


def cases():
    big = lambda: masked(1_000_000, 20, fraction=0.1, seed=1)  # noqa: E731
    return [
        Case("simple mean 1000000x20 vs sklearn", big, simple_mean, sklearn_mean,
             compare=max_abs_difference),
        Case("constant 1000000x20 vs numpy copy", big, constant_zero, numpy_copy),
        pair_case("simple label", 100_000, 20, simple_label),
        pair_case("simple label", 200_000, 10, simple_label),
        pair_case("simple label 2 str cols", 100_000, 20, simple_label, string_columns=2),
        pair_case("knn", 5_000, 20, knn_label, repeats=3),
        pair_case("mice", 20_000, 20, mice_label, repeats=3),
    ]
