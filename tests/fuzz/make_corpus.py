"""Writes the seed corpus of the fuzz targets: states of real fitted objects.

Run from the repository root with the package installed:
    dev/env run .venv/bin/python tests/fuzz/make_corpus.py
Each seed is named after what it holds; the directories are
tests/fuzz/corpus/<target>/ with <target> the fuzz target's file name.
"""

import hashlib
import pathlib
import struct
import warnings

import numpy as np
import pandas as pd

import norvale.norvale as nv
import tabseam

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"
nan = np.nan


def numeric():
    return np.array([[1.0, nan, 0.5], [2.0, 4.0, nan], [nan, 6.0, 1.5], [4.0, 8.0, 2.0],
                     [5.0, 9.5, 2.5], [6.0, 12.0, nan]])


def labelled():
    return pd.DataFrame({"colour": ["red", "blue", nan, "red", "green", "blue"],
                         "size": [1.0, nan, 3.0, 4.0, 5.5, 6.0],
                         "kind": ["a", "b", "a", "nan", "b", "a"]})


def states():
    """(target, seed name, bytes)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield "constant_imputer_fuzz", "unfitted", nv.ConstantImputerCore().__getstate__()
        yield "constant_imputer_fuzz", "fitted", nv.ConstantImputerCore(value=-2.5).fit(numeric()).__getstate__()
        yield "simple_imputer_fuzz", "numeric", nv.SimpleImputerCore().fit(numeric()).__getstate__()
        yield "simple_imputer_fuzz", "labelled", nv.SimpleImputerCore(encoding="label").fit(labelled()).__getstate__()
        for metric in ["nan_euclid", "expected_distance", "gower"]:
            for weights in ["uniform", "distance"]:
                knn = nv.KnnImputerCore(k=2, metric=metric, weights=weights, encoding="label")
                yield "knn_imputer_fuzz", f"{metric}_{weights}", knn.fit(labelled()).__getstate__()
        for backend in ["linear", "ridge", "pmm"]:
            mice = nv.MiceCore(max_iter=2, backend=backend, encoding="label")
            yield "mice_fuzz", f"{backend}_labelled", mice.fit(labelled()).__getstate__()
            yield "mice_fuzz", f"{backend}_numeric", nv.MiceCore(max_iter=2, backend=backend).fit(numeric()).__getstate__()
        for kernel in ["linear", "rbf", "sigmoid", "polynomial"]:
            svm = nv.SVMImputerCore(kernel=kernel, encoding="label").fit(labelled())
            state = svm.__getstate__()
            yield "svm_imputer_fuzz", f"{kernel}_labelled", state
            # The first model record starts after the models' count; the
            # bytes after it are ignored by a decoder reading one record.
            yield "svm_model_record_fuzz", f"{kernel}_classifier", state[8:]
            numeric_state = nv.SVMImputerCore(kernel=kernel).fit(numeric()).__getstate__()
            yield "svm_imputer_fuzz", f"{kernel}_numeric", numeric_state
            yield "svm_model_record_fuzz", f"{kernel}_regression", numeric_state[8:]
        encoder = tabseam.Encoder()
        yield "encoder_fuzz", "fresh", encoder.__getstate__()
        encoder.encode(labelled())
        yield "encoder_fuzz", "labelled", encoder.__getstate__()
    texts = b"\x00".join([b"red", b"blue", b"nan", b"NaN", b"<NA>", b"", b"\xc3\xa9t\xc3\xa9", b"red"])
    yield "label_encoding_fuzz", "texts", texts
    numbers = [0.0, -0.0, 1.0, 2.5, 1e21, 1e-7, -3.25, 2.0**64, float("inf"), float("nan"), 5e-324]
    yield "label_encoding_fuzz", "numbers", struct.pack(f"<{len(numbers)}d", *numbers)


def main():
    for target, name, data in states():
        directory = CORPUS / target
        directory.mkdir(parents=True, exist_ok=True)
        digest = hashlib.sha1(data).hexdigest()[:8]
        (directory / f"{name}-{digest}").write_bytes(data)


if __name__ == "__main__":
    main()
