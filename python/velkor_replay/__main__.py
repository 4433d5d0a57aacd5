"""The ``velkor-replay`` command, also as ``python -m velkor_replay``.

Its first step, before anything heavy is imported, has SIGTERM and Ctrl-C
noted rather than acted on (see :func:`velkor_replay.signals.note_from_now`),
so that a signal in the process's first moments ends the command with its one
line and 143 or 130, like a signal at any later moment, and never raises
inside an extension's initialisation.
"""

import os
import sys

from .signals import (Interrupted, early_signal, exit_status, forget_unhandled_interrupt,
                      interrupt_message, note_from_now)


#: Thread pools of libraries that the tool loads but never computes with (numpy's
#: BLAS): one thread each, unless the user chose otherwise. An idle pool of one
#: thread per core spins at start-up (0.8 s of CPU against 0.1 s measured).
UNUSED_POOLS = ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "OMP_NUM_THREADS")


def main() -> int:
    """Run the command line on ``sys.argv``; returns the exit status."""
    note_from_now()
    for variable in UNUSED_POOLS:
        os.environ.setdefault(variable, "1")
    from .cli import main as command_line

    status = command_line()
    forget_unhandled_interrupt()
    signum = early_signal()
    if signum is None:
        return status
    # A signal that came where no run could take it (while the command parsed its
    # arguments, or printed its help): said, and the command's status is its.
    stopped = Interrupted(signum)
    print(f"velkor-replay: error: {interrupt_message(stopped)}", file=sys.stderr)
    return exit_status(stopped)


if __name__ == "__main__":
    sys.exit(main())
