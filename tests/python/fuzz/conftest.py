import os

from hypothesis import HealthCheck, settings

# The budget of the fuzz tests (test_fuzz_*.py), chosen by NORVALE_FUZZ_PROFILE:
# "ci" (default) tries a few dozen fixed cases per fuzzer, so the suite stays
# quick and repeatable; "long" draws fresh cases for as long as the caller lets
# it (tests/fuzz/python_fuzz.py bounds it by time).
_FUZZ_PROFILES = {
    "ci": settings(max_examples=30, derandomize=True),
    "long": settings(max_examples=1_000_000, derandomize=False),
}
settings.register_profile(
    "fuzz",
    _FUZZ_PROFILES[os.environ.get("NORVALE_FUZZ_PROFILE", "ci")],
    deadline=None, database=None, suppress_health_check=list(HealthCheck),
)
