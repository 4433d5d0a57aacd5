"""``python -m velkor_replay``: the same as the ``velkor-replay`` command."""

import sys

from .cli import main

sys.exit(main())
