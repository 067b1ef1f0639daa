"""SVMImputer on numbers and labels it cannot learn from: a clear error, never NaN."""

import math
import os
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from norvale import SVMImputer, _engine


@pytest.fixture
def wide_spread():
    """Column b spans about `scale_of_b`; both columns have a gap."""
    def make(scale_of_b):
        rng = np.random.default_rng(0)
        frame = pd.DataFrame({"a": rng.normal(size=30), "b": rng.normal(size=30) * scale_of_b})
        frame.loc[3, "a"] = frame.loc[5, "b"] = np.nan
        return frame
    return make


@pytest.mark.parametrize("scale", [True, False])
@pytest.mark.parametrize("value", [1e200, -1e154, 2e150])
def test_magnitudes_beyond_the_limit_are_refused_by_name(wide_spread, scale, value):
    frame = wide_spread(1.0)
    frame.loc[7, "b"] = value

    with pytest.raises(ValueError, match=r"in column 'b'; SVMImputer takes magnitudes up to 1e\+150"):
        SVMImputer(scale=scale).fit(frame)


@pytest.mark.parametrize("kernel", ["rbf", "linear", "poly", "sigmoid"])
def test_large_scaled_values_fill_with_finite_numbers(wide_spread, kernel):
    frame = wide_spread(1e149)

    filled = SVMImputer(kernel=kernel).fit_transform(frame)

    assert np.isfinite(filled.to_numpy()).all()
    assert abs(filled.loc[5, "b"]) < 1e151


def test_an_overflowing_unscaled_fit_is_refused_naming_the_column(wide_spread):
    # Linear kernel values of 1e100 features reach 1e200 and LIBSVM's rho
    # overflows: the fit says so instead of storing an unusable model.
    with pytest.raises(ValueError, match=r"SVM of column 'a'.*too large for this kernel.*scale=True"):
        SVMImputer(kernel="linear", scale=False).fit(wide_spread(1e100))


ID_COLUMN_RUN = """
import resource, sys
import numpy as np, pandas as pd
from norvale import SVMImputer, SVMImputerCore

make = SVMImputer if sys.argv[1] == "estimator" else lambda: SVMImputerCore(encoding="label")
rng = np.random.default_rng(0)
labels, rows = int(sys.argv[2]), int(sys.argv[3])
frame = pd.DataFrame({"visitor": [f"v{i % labels}" for i in range(rows)], "x": rng.normal(size=rows)})
frame.loc[::50, "visitor"] = None
frame.loc[1::50, "x"] = np.nan
make().fit(frame.iloc[:60])  # the thread pool and its arenas exist before the limit
with open("/proc/self/status") as status:
    used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
# Room for the one-hot design (about 100 MB), not for LIBSVM's 4.5 million
# one-vs-one models.
resource.setrlimit(resource.RLIMIT_AS, (used + 450 * 2**20, resource.RLIM_INFINITY))
try:
    make().fit(frame)
except (MemoryError, ValueError) as error:
    print(f"{type(error).__name__}: {error}")
"""


@pytest.mark.skipif("libclang_rt.asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer cannot run under an address-space limit")
@pytest.mark.parametrize("kind", ["estimator", "core", "core_memory"])
def test_an_id_like_column_that_cannot_fit_in_memory_is_refused(tmp_path, kind):
    # Without the check LIBSVM's unchecked malloc returned NULL and the
    # process died with SIGSEGV.
    script = tmp_path / "run.py"
    script.write_text(ID_COLUMN_RUN)
    # 400 labels are few enough to train, but not in 60,000 rows within the limit.
    labels, rows = (400, 60_000) if kind == "core_memory" else (3000, 4000)

    result = subprocess.run([sys.executable, str(script), kind, str(labels), str(rows)],
                            capture_output=True, text=True, timeout=120)

    assert result.returncode == 0, result.stderr[-2000:]
    if kind == "core_memory":
        assert re.match(r"MemoryError: SVM of column 'visitor': its 39\d labels in 60000 rows need "
                        r"7\d{4} one-vs-one models and about 0\.\d GiB, more than this process can "
                        r"have; an ID-like column", result.stdout), result.stdout
    elif kind == "core":
        # The core counts the one-vs-one models before training: millions
        # would run for hours even where memory allows them.
        assert re.match(r"ValueError: SVM of column 'visitor': its 29\d\d labels in 4000 rows need "
                        r"4\d{6} one-vs-one models, more than the 100000", result.stdout), result.stdout
        assert "ID-like column" in result.stdout and "leave it out" in result.stdout
    else:
        assert result.stdout.startswith("MemoryError"), result.stdout
        assert re.match(r"MemoryError: SVM of column 'visitor': 29\d\d labels in 3920 rows need "
                        r"4\d{6} one-vs-one models and about 0\.\d GiB", result.stdout), result.stdout
        assert "ID-like column" in result.stdout and "leave it out" in result.stdout


def test_the_training_estimate_grows_with_labels_and_rows():
    small = _engine.svm_training_bytes(1000, 3, 4)
    assert small < 2**28
    # 6,000 labels in 8,000 rows: 18 million models, past any 2 GiB budget.
    assert _engine.svm_training_bytes(8000, 6000, 1) > 2 * 2**30
    assert math.isfinite(_engine.svm_training_bytes(2**63, 2**63, 2**63))


def test_malformed_native_model_is_a_value_error(wide_spread):
    state = SVMImputer().fit(wide_spread(1.0)).__getstate__()
    state["models_"] = [model[: len(model) // 2] for model in state["models_"]]
    est = SVMImputer.__new__(SVMImputer)
    # Refused when the state is restored, before any transform.
    with pytest.raises(ValueError, match="malformed SVM model"):
        est.__setstate__(state)
