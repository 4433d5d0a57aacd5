"""A replay task whose worker writes its own rows into the store's staging tables.

Where the store is a server, the workers of a parallel run need not send every
row back to the run: each one copies its organisation's scores, changes, dates
(and exploded rows) into staging tables of the run on a connection of its own
(see :meth:`velkor_replay.store.Backend.stager`), and sends back only the
names and row counts, with the members and the summary. The run then moves
the staged rows into the store inside its one transaction.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from ..replay import Task
from ..replay.tasks import OrgOutput
from ..store._base import conform

__all__ = ["StagedTask", "output_parts"]


def output_parts(output: OrgOutput, exploded: bool) -> list[tuple[str, Any]]:
    """The store tables of an organisation's output and their rows (the empty ones left out)."""
    parts = [("velkor_scores", output.scores), ("velkor_changes", output.changes),
             ("velkor_dates", output.dates)]
    if exploded and output.exploded is not None:
        parts.append(("velkor_exploded_rows", output.exploded))
    return [(name, data) for name, data in parts if data is not None and data.num_rows]


@dataclass
class StagedTask:
    """``task`` run on a worker, its rows then staged by ``stager`` as task number ``number``."""

    task: Task
    stager: Any
    number: int

    @property
    def organisation_id(self) -> str:
        return self.task.organisation_id

    @property
    def size(self) -> int:
        return self.task.size

    def run(self) -> OrgOutput:
        output = self.task.run()
        org = output.organisation_id
        parts = [(name, conform(name, data, org))
                 for name, data in output_parts(output, self.task.exploded)]
        staged = self.stager.stage(self.number, parts)
        if staged is not None:
            # What was staged is not sent back as well.
            output.scores = output.scores.schema.empty_table()
            output.changes = output.changes.schema.empty_table()
            output.dates = output.dates.schema.empty_table()
            output.exploded = None
            output.staged = staged
        return output
