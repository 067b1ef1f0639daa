"""``python -m norvale``: the command line of :mod:`norvale.cli`."""

import sys

from norvale.cli import main

sys.exit(main())
