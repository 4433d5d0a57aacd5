"""Display names beside the member ids of a view's table, from the names file that the
report takes (:func:`velkor_replay.inputs.names.read_names`: ``to_member_id,name``, with
``organisation_id`` for a store of several organisations)."""

from __future__ import annotations

import os
from collections.abc import Mapping

import pyarrow as pa

from ..errors import ReplayInputError
from ..inputs.names import Names, read_names

__all__ = ["NAME_COLUMNS", "with_names"]

#: The member id columns of the views and the name column put after each.
NAME_COLUMNS = {"to_member_id": "name", "from_member_id": "from_member_name",
                "member_1": "name_1", "member_2": "name_2", "to_member_id_1": "name_1",
                "to_member_id_2": "name_2"}


def with_names(table: pa.Table,
               names: Names | Mapping[int, str] | str | os.PathLike[str]) -> pa.Table:
    """``table`` with a name column after each member id column of :data:`NAME_COLUMNS`
    (null for a member the file does not name); its schema's metadata is kept. A file
    without an ``organisation_id`` column, and a mapping of member ids to names, serve a
    table of one organisation only."""
    if isinstance(names, (str, os.PathLike)):
        names = read_names(names)
    orgs = table.column("organisation_id").unique().to_pylist() if table.num_rows else []
    if isinstance(names, Names):
        if not names.has_organisation and len(orgs) > 1:
            raise ReplayInputError(names.source, f"has no organisation_id column, but the "
                                   f"view covers {len(orgs)} organisations; give each name "
                                   "its organisation (or show one with --organisation)")
        of = {o: names.of(o) for o in orgs}
    else:
        of = {o: dict(names) for o in orgs}
    meta = table.schema.metadata
    org_col = table.column("organisation_id").to_pylist()
    for column, name in NAME_COLUMNS.items():
        if column not in table.column_names or name in table.column_names:
            continue
        ids = table.column(column).to_pylist()
        shown = pa.array([of[o].get(m) if m is not None else None
                          for o, m in zip(org_col, ids)], pa.string())
        table = table.add_column(table.column_names.index(column) + 1, name, shown)
    return table.replace_schema_metadata(meta)
