"""How each estimator behaves when stopped or starved, measured in subprocesses.

    python bench/reliability.py              every method, every measurement
    python bench/reliability.py svm mice     only these methods
    python bench/reliability.py ctrl-c       only this measurement (or labels, wide)

For each method (simple, knn, svm, mice, forest):

* Ctrl-C: fit_transform on a 100,000 x 20 table with 10% gaps; SIGINT is sent
  2 s after the call starts. Two latencies: until fit_transform raised
  KeyboardInterrupt, and until the process has ended with it (the rest is
  the interpreter's own shutdown).
* Under an address-space limit of 2 GiB (``ulimit -v``): fit_transform on a
  table with an ID-like column (16,000 labels in 20,000 rows) and on a
  100,000-column table. The run must end with a result, a MemoryError or a
  clear refusal, never a signal.

Prints a Markdown table (the README's "Reliability" section).
"""

from __future__ import annotations

import os
import resource
import signal
import subprocess
import sys
import time

METHODS = {
    "simple": "norvale.SimpleImputer()",
    "knn": "norvale.KNNImputer()",
    "svm": "norvale.SVMImputer()",
    "mice": "norvale.MICEImputer(random_state=0)",
    "forest": "norvale.MissForestImputer(random_state=0)",
}
TABLES = {
    "big": """
rng = np.random.default_rng(0)
table = pd.DataFrame(rng.normal(size=(100_000, 20)), columns=[f"x{j}" for j in range(20)])
table = table.mask(rng.random(table.shape) < 0.1)
""",
    "labels": """
rng = np.random.default_rng(0)
ids = np.array([f"id{i % 16_000}" for i in range(20_000)], dtype=object)
ids[rng.random(20_000) < 0.1] = None
table = pd.DataFrame({"id": ids, **{f"x{j}": rng.normal(size=20_000) for j in range(5)}})
gaps = pd.DataFrame(rng.random(table.shape) < 0.1, columns=table.columns).assign(id=False)
table = table.mask(gaps)
""",
    "wide": """
rng = np.random.default_rng(0)
values = rng.normal(size=(10, 100_000))
values[rng.random(values.shape) < 0.1] = np.nan
table = pd.DataFrame(values, columns=[f"x{j}" for j in range(100_000)])
""",
}
CHILD = """
import sys, time
import numpy as np, pandas as pd
import norvale
{table}
estimator = {estimator}
print("start", flush=True)
try:
    estimator.fit_transform(table)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)  # the clock is system-wide
    raise
print("done", flush=True)
"""
INTERRUPT_AFTER = 2.0
ADDRESS_SPACE = 2 * 2**30
TIMEOUT = float(os.environ.get("RELIABILITY_TIMEOUT", 300))


def child(method: str, table: str, limited: bool) -> subprocess.Popen:
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))

    code = CHILD.format(table=TABLES[table], estimator=METHODS[method])
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True,
                            preexec_fn=limit if limited else None)


def wait_for_start(process: subprocess.Popen) -> bool:
    line = process.stdout.readline()
    return line.strip() == "start"


def last_error(stderr: str) -> str:
    lines = [line for line in stderr.strip().splitlines() if line.strip()]
    return lines[-1] if lines else ""


def ctrl_c_latency(method: str) -> str:
    process = child(method, "big", limited=False)
    if not wait_for_start(process):
        process.wait()
        return f"did not start: {last_error(process.stderr.read())}"
    started = time.monotonic()
    try:
        process.wait(timeout=INTERRUPT_AFTER)
        return f"finished in {time.monotonic() - started:.1f} s, before the signal"
    except subprocess.TimeoutExpired:
        pass
    process.send_signal(signal.SIGINT)
    sent = time.monotonic()
    outputs = finish(process)
    if outputs is None:
        return f"still running {TIMEOUT:.0f} s after SIGINT"
    stdout, stderr = outputs
    latency = time.monotonic() - sent
    if "KeyboardInterrupt" not in stderr:
        return f"ended in {latency:.2f} s with {last_error(stderr)}"
    raised = next((float(line.split()[1]) for line in stdout.splitlines()
                   if line.startswith("interrupted")), float("nan"))
    return f"raised in {raised - sent:.2f} s, ended in {latency:.2f} s"


def finish(process) -> tuple | None:
    """The child's (stdout, stderr), or None when it ran past TIMEOUT (it is killed)."""
    try:
        return process.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        return None


def starved(method: str, table: str) -> str:
    process = child(method, table, limited=True)
    started = time.monotonic()
    outputs = finish(process)
    if outputs is None:
        return f"still running after {TIMEOUT:.0f} s"
    stdout, stderr = outputs
    seconds = time.monotonic() - started
    if process.returncode < 0:
        return f"SIGNAL {signal.Signals(-process.returncode).name} after {seconds:.0f} s"
    if process.returncode == 0 and "done" in stdout:
        return f"filled in {seconds:.0f} s"
    error = last_error(stderr)
    kind, _, message = error.partition(": ")
    return f"{kind} in {seconds:.0f} s: {message[:110]}"


def main(chosen: list[str]) -> None:
    methods = [m for m in METHODS if m in chosen] or list(METHODS)
    measurements = {"ctrl-c": lambda m: ctrl_c_latency(m),
                    "labels": lambda m: starved(m, "labels"),
                    "wide": lambda m: starved(m, "wide")}
    chosen_measurements = [k for k in measurements if k in chosen] or list(measurements)
    headers = {"ctrl-c": "Ctrl-C (100,000 x 20)", "labels": "2 GiB, 16,000 labels in 20,000 rows",
               "wide": "2 GiB, 10 x 100,000"}
    print("| method | " + " | ".join(headers[k] for k in chosen_measurements) + " |")
    print("|---" * (len(chosen_measurements) + 1) + "|")
    for method in methods:
        row = [measurements[k](method) for k in chosen_measurements]
        print(f"| {method} | " + " | ".join(cell.replace("|", "/") for cell in row) + " |",
              flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
