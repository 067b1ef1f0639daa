"""scikit-learn's own imputer tests, run against norvale's estimators by bench/sklearn_tests.py."""

import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[3]


def test_scikit_learns_imputer_tests_pass_or_are_listed_as_differences():
    run = subprocess.run([sys.executable, str(ROOT / "bench" / "sklearn_tests.py")],
                         capture_output=True, text=True, timeout=600, cwd=ROOT)
    lines = run.stdout.strip().splitlines()
    passed, failed = map(int, re.match(r"(\d+) passed, (\d+) failed", lines[-1]).groups())
    assert passed >= 0.9 * (passed + failed), lines[-1]
    # Every test that still fails is named in the README's list of differences.
    readme = (ROOT / "README.md").read_text()
    differences = readme[readme.index("## Differences from scikit-learn"):]
    differences = differences[:differences.index("\n## ", 1)]
    failing = {line.split("::")[1].split("[")[0] for line in lines if line.startswith("  test_")}
    assert len(failing) > 0 or failed == 0
    unlisted = sorted(name for name in failing if name not in differences)
    assert not unlisted, f"failing but not in the README's differences: {unlisted}"
