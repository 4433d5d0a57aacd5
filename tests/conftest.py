import pathlib
import sys

# The reference model lives beside the tests, at the top of the repository.
ROOT = pathlib.Path(__file__).resolve().parent.parent
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))
