# Every step runs inside the project's own Debian forky root (dev/env), which
# is created on first use.
.PHONY: demo test bench install env fuzz sanitize

# Seconds each fuzz target runs under `make fuzz`.
FUZZ_SECONDS ?= 60

demo:
	dev/env run dev/tasks demo

test:
	dev/env run dev/tasks test

# `make bench BENCH=knn` runs the cases and accuracy rows whose name holds
# "knn"; `make bench BENCH=accuracy` the accuracy tables alone.
bench:
	dev/env run dev/tasks bench $(BENCH)

install:
	dev/env run dev/tasks install

env:
	dev/env ensure

# Every libFuzzer target of tests/fuzz under ASan + UBSan (clang), then every
# Hypothesis fuzzer of tests/python (test_fuzz_*.py), each for FUZZ_SECONDS
# seconds; failing inputs land in build/fuzz/artifacts/.
fuzz:
	dev/env run dev/tasks fuzz $(FUZZ_SECONDS)

# The extensions built with clang under ASan + UBSan, running the pytest suite.
sanitize:
	dev/env run dev/tasks sanitize
