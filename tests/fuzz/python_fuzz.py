"""A pytest plugin that runs each Hypothesis test as a fuzzer for a fixed time.

    python -m pytest -p python_fuzz --fuzz-seconds 60 tests/python/fuzz/test_fuzz_tables.py

(with tests/fuzz on PYTHONPATH; ``dev/tasks fuzz`` does this for every
tests/python/**/test_fuzz_*.py after the libFuzzer targets.)

Instead of its profile's fixed number of cases, every test that uses
``@given`` is fed random inputs through Hypothesis's ``fuzz_one_input`` until
its seconds are up, and the plugin prints how many cases each one tried. The
first failing case stops that test: its input bytes are kept in
``--fuzz-artifacts`` (default build/fuzz/artifacts) and replay with
``--fuzz-replay FILE``, which runs that one input (pytest's traceback shows
the arguments it drew). Tests without ``@given`` run as usual.
"""

import hashlib
import os
import random
import time
from pathlib import Path

import pytest

# Bytes handed to each case: Hypothesis reads what it draws from them, and a
# case that would need more ends early and counts as not tried.
BUFFER_SIZE = 16 * 1024


def pytest_addoption(parser):
    group = parser.getgroup("python_fuzz")
    group.addoption("--fuzz-seconds", type=float, default=10.0,
                    help="seconds each @given test is fuzzed for")
    group.addoption("--fuzz-artifacts", default="build/fuzz/artifacts",
                    help="folder for the inputs of failing cases")
    group.addoption("--fuzz-replay", default=None, metavar="FILE",
                    help="run the @given tests on this one saved input")


def pytest_configure(config):
    config._fuzz_counts = []


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem):
    hypothesis = getattr(pyfuncitem.obj, "hypothesis", None)
    if hypothesis is None:
        return None
    config = pyfuncitem.config
    replay = config.getoption("--fuzz-replay")
    if replay:
        _replay(hypothesis, Path(replay))
        return True
    seconds = config.getoption("--fuzz-seconds")
    artifacts = Path(config.getoption("--fuzz-artifacts"))
    tried, started = 0, time.monotonic()
    generator = random.Random(os.urandom(8))
    while time.monotonic() - started < seconds:
        buffer = generator.randbytes(BUFFER_SIZE)
        try:
            hypothesis.fuzz_one_input(buffer)
        except BaseException:
            saved = _save(artifacts, pyfuncitem.name, buffer)
            config._fuzz_counts.append((pyfuncitem.nodeid, tried + 1, "FAILED", saved))
            raise
        tried += 1
    config._fuzz_counts.append((pyfuncitem.nodeid, tried, f"{time.monotonic() - started:.0f} s", None))
    return True


def _save(folder: Path, name: str, buffer: bytes) -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / f"{name}-{hashlib.sha1(buffer).hexdigest()[:12]}.bin"
    path.write_bytes(buffer)
    return path


def _replay(hypothesis, path: Path) -> None:
    # A failure propagates to pytest, whose traceback shows the test's
    # arguments as the saved bytes drew them.
    hypothesis.fuzz_one_input(path.read_bytes())


def pytest_terminal_summary(terminalreporter, config):
    counts = getattr(config, "_fuzz_counts", [])
    if not counts:
        return
    terminalreporter.section("cases tried per fuzzer")
    for nodeid, tried, how, saved in counts:
        line = f"{nodeid}: {tried} cases, {how}"
        terminalreporter.write_line(line + (f" (input kept in {saved})" if saved else ""))
