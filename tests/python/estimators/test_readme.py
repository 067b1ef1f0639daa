"""The README's examples run as written."""

import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parents[3] / "README.md"


@pytest.mark.parametrize("heading", ["## Quick start", "## Multiple imputation"])
def test_example_runs(heading):
    text = README.read_text()
    section = text[text.index(heading):]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    namespace = {}
    exec(compile(code, f"README {heading[3:]}", "exec"), namespace)
    if heading == "## Multiple imputation":
        pooled = namespace["pooled"]
        # The slope's interval holds the true 0.5 and is wider than within-draw alone.
        assert pooled.loc["x", "ci_low"] < 0.5 < pooled.loc["x", "ci_high"]
        assert pooled.loc["x", "t"] > pooled.loc["x", "ubar"]
