"""Runs scikit-learn's installed imputer tests against norvale's estimators.

The test modules are scikit-learn's own (as installed with python3-sklearn),
run unchanged: this script only binds the names ``SimpleImputer`` and
``KNNImputer`` of ``sklearn.impute`` to norvale's before pytest imports them.
``IterativeImputer`` and ``MissingIndicator`` stay scikit-learn's (norvale
has no estimator under those names), so tests of those alone do not concern
norvale; a test concerns it when its id names one of the rebound estimators
or when it builds or fits one.

    python bench/sklearn_tests.py              counts, failures listed
    python bench/sklearn_tests.py -k median    any further pytest arguments

The last line reads "N passed, N failed" over the tests that concern norvale.
"""

from __future__ import annotations

import functools
import pathlib
import sys
import warnings

import pytest
import sklearn.impute
# Imported before the names are bound: it sets scikit-learn's IterativeImputer
# on sklearn.impute when the test modules import it.
from sklearn.experimental import enable_iterative_imputer  # noqa: F401

import norvale

# The rebound names; IterativeImputer would be bound too if norvale had one.
REBOUND = {name: getattr(norvale, name) for name in ("SimpleImputer", "KNNImputer", "IterativeImputer")}
MODULES = ("test_impute.py", "test_knn.py", "test_common.py")


class Concern:
    """Records whether the running test built or used a rebound estimator."""

    def __init__(self):
        self.touched = False
        self.outcomes: dict[str, str] = {}

    def watch(self, cls, method: str) -> None:
        original = getattr(cls, method)

        @functools.wraps(original)
        def watched(*args, **kwargs):
            self.touched = True
            return original(*args, **kwargs)

        setattr(cls, method, watched)

    # ---- pytest hooks ----

    def pytest_runtest_setup(self, item):
        self.touched = False

    @pytest.hookimpl(wrapper=True)
    def pytest_runtest_makereport(self, item, call):
        report = yield
        names_ours = any(name in item.nodeid for name in REBOUND)
        if report.when == "call" or report.outcome == "failed":
            if names_ours or self.touched:
                if report.outcome != "passed" or item.nodeid not in self.outcomes:
                    self.outcomes[item.nodeid] = report.outcome
        return report


def main(argv: list[str]) -> int:
    tests = pathlib.Path(sklearn.impute.__file__).parent / "tests"
    for name, cls in REBOUND.items():
        setattr(sklearn.impute, name, cls)
    concern = Concern()
    for cls in REBOUND.values():
        for method in ("__init__", "fit", "fit_transform", "transform"):
            concern.watch(cls, method)
    with warnings.catch_warnings():
        pytest.main([*(str(tests / m) for m in MODULES), "-q", "-p", "no:cacheprovider",
                     "--no-header", "-rN", "--tb=no", *argv], plugins=[concern])
    failed = sorted(n for n, o in concern.outcomes.items() if o == "failed")
    passed = sum(o == "passed" for o in concern.outcomes.values())
    skipped = sum(o == "skipped" for o in concern.outcomes.values())
    print("\ntests that concern norvale's estimators and fail:")
    for nodeid in failed:
        print("  " + nodeid.split("/tests/")[-1])
    print(f"{passed} passed, {len(failed)} failed, {skipped} skipped")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
