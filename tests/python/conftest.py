from hypothesis import settings

# The suite's property tests draw the same cases on every run, so that a run
# fails for a change, not by chance; `make fuzz` is where fresh cases are drawn.
settings.register_profile("suite", derandomize=True, database=None)
settings.load_profile("suite")
