"""A store's settings as its rows of text (``velkor_settings``), and the settings a run
is given, checked against them.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import Any

from ..errors import ReplayInputError, UsageError
from ..layout import (
    BOUND_NAMES,
    DIMENSIONS,
)
from ..replay import (
    Settings,
)
from ..replay.settings import checked_scale
from .check import damaged


def setting_text(value: Any) -> str:
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, float):
        return repr(value)
    return str(value)


def settings_rows(settings: Settings, exploded: bool) -> dict[str, str]:
    rows = {name: repr(float(settings.bounds[name])) for name in BOUND_NAMES}
    rows["threshold"] = repr(float(settings.threshold))
    rows["keep_file_order"] = setting_text(bool(settings.keep_file_order))
    rows["rank_by"] = settings.rank_by
    rows["exploded"] = setting_text(bool(exploded))
    if settings.rating_scale is not None:
        rows["rating_scale"] = scale_text(settings.rating_scale)
    return rows


def scale_text(scale: Any) -> str:
    """A rating scale as ``velkor_settings`` holds it: ``LOW HIGH``, each as Python writes
    the double (``1.0 5.0``)."""
    low, high = checked_scale(scale)
    return f"{low!r} {high!r}"


def scale_of(text: str) -> tuple[float, float] | None:
    """The rating scale of its stored text (None: not as :func:`scale_text` writes one)."""
    parts = text.split(" ")
    try:
        scale = checked_scale(parts) if len(parts) == 2 else None
    except UsageError:
        return None
    return scale if scale is not None and scale_text(scale) == text else None


def check_rating_scale(table: Any, offsets: Any, reviews: Any,
                       org_settings: Mapping[str, Settings]) -> None:
    """Refuse a review of an organisation with a rating scale whose rating lies outside it
    (or is NaN): a :class:`ReplayInputError` naming its file and line (the first such
    review of the input) and the column. ``offsets``: each row's row in ``reviews``."""
    import numpy as np
    import pyarrow.compute as pc

    scaled = {org: s.rating_scale for org, s in org_settings.items()
              if s.rating_scale is not None}
    if not scaled or table.num_rows == 0:
        return
    worst: tuple[int, str, float, tuple[float, float], str] | None = None
    orgs = table.column("organisation_id")
    for org, (low, high) in scaled.items():
        mine = np.asarray(pc.equal(orgs, org).to_numpy(zero_copy_only=False), dtype=bool)
        for dim in DIMENSIONS:
            ratings = table.column(dim).to_numpy(zero_copy_only=False).astype(np.float64)
            with np.errstate(invalid="ignore"):
                bad = np.flatnonzero(mine & ~((ratings >= low) & (ratings <= high)))
            if bad.size and (worst is None or int(bad[0]) < worst[0]):
                worst = (int(bad[0]), dim, float(ratings[bad[0]]), (low, high), org)
    if worst is None:
        return
    i, dim, value, (low, high), org = worst
    who = f" of organisation {org}" if org else ""
    reason = (f"rating {value!r} is outside the rating scale{who}, {low!r} to {high!r} "
              "(--rating-scale); give the ratings on that scale")
    row = int(offsets[i])
    if hasattr(reviews, "error"):
        raise reviews.error(row, reason, dim)
    raise ReplayInputError(str(getattr(reviews, "source", "input")), reason, line=row + 1,
                           column=dim, unit="row")


def given_rows(bounds: Mapping[str, float] | None, threshold: float | None,
                keep_file_order: bool | None, rank_by: str | None,
                exploded: bool | None, rating_scale: Any = None) -> dict[str, str]:
    given: dict[str, str] = {}
    if rating_scale is not None:
        given["rating_scale"] = scale_text(rating_scale)
    for name, value in (bounds or {}).items():
        if name not in BOUND_NAMES:
            raise UsageError(f"unknown bound {name}; expected {', '.join(BOUND_NAMES)}")
        problem = bound_problem(name, float(value))
        if problem:
            raise UsageError(problem)
        given[name] = repr(float(value))
    if threshold is not None:
        if not float(threshold) >= 0.0:
            raise UsageError(f"threshold must be 0 or more, not {float(threshold)!r}")
        given["threshold"] = repr(float(threshold))
    if keep_file_order is not None:
        given["keep_file_order"] = setting_text(bool(keep_file_order))
    if rank_by is not None:
        given["rank_by"] = rank_by
    if exploded is not None:
        given["exploded"] = setting_text(bool(exploded))
    return given


SETTING_NAMES = {**{b: "--" + b.replace("_", "-") for b in BOUND_NAMES},
                  "threshold": "--threshold", "keep_file_order": "--keep-file-order",
                  "rank_by": "--rank-by", "exploded": "--exploded",
                  "rating_scale": "--rating-scale"}


def shown_setting(key: str, value: str) -> str:
    if key in ("keep_file_order", "exploded"):
        return "on" if value == "1" else "off"
    return value


#: The keys of ``velkor_settings``, in the order a store lists them.
SETTING_KEYS = (*BOUND_NAMES, "threshold", "keep_file_order", "rank_by", "exploded")
#: The keys a store holds only when they are set (a store without one has none).
OPTIONAL_KEYS = ("rating_scale",)

_SWITCHES = ("keep_file_order", "exploded")


def bound_problem(name: str, value: float) -> str | None:
    """What is wrong with ``value`` as the bound ``name`` (None: nothing).

    A bound is a finite number. The engine takes any double, but an infinite
    bound makes a dimension's range infinite or NaN: every reviewer weighs the
    same and the comparisons' surprise is lost (a NaN range makes every score
    NaN), which no scale of ratings means; the ratings themselves must be finite.
    """
    if math.isnan(value):
        return f"bound {name} is NaN; give a number"
    if math.isinf(value):
        return f"bound {name} is {value!r}; give a finite number (the scale of the ratings)"
    return None


def stored_problem(rows: Mapping[str, str]) -> tuple[str, str] | None:
    """What is wrong with a store's settings as ``velkor_settings`` holds them: the key
    and what is wrong with it (None: nothing). Checked as strictly as given settings,
    and as the tool writes them."""
    for key in sorted(rows):
        if key not in SETTING_KEYS and key not in OPTIONAL_KEYS:
            return key, f"holds the setting {key!r}, which velkor-replay does not have"
    for key in SETTING_KEYS:
        if key not in rows:
            return key, f"lacks the setting {key!r}"
    for key in (*BOUND_NAMES, "threshold"):
        text = rows[key]
        try:
            value = float(text)
        except (TypeError, ValueError):
            return key, f"{key} is {text!r}, not a number"
        if repr(value) != text:
            return key, f"{key} is {text!r}, not a number as velkor-replay writes it ({value!r})"
        problem = bound_problem(key, value) if key != "threshold" else (
            None if value >= 0.0 else f"threshold must be 0 or more, not {value!r}")
        if problem:
            return key, problem
    for key in _SWITCHES:
        if rows[key] not in ("0", "1"):
            return key, f"{key} is {rows[key]!r} (it is 0 or 1)"
    if "rating_scale" in rows and scale_of(rows["rating_scale"]) is None:
        return "rating_scale", (f"rating_scale is {rows['rating_scale']!r} (it is two "
                                "numbers LOW HIGH, the lower first)")
    if rows["rank_by"] not in DIMENSIONS:
        return "rank_by", (f"rank_by is {rows['rank_by']!r} (it is one of "
                           f"{', '.join(DIMENSIONS)})")
    for d in DIMENSIONS:
        low, high = float(rows[f"min_{d}"]), float(rows[f"max_{d}"])
        if low > high:
            return f"min_{d}", f"min_{d} ({low!r}) is above max_{d} ({high!r})"
    return None


def settings_from_rows(rows: Mapping[str, str], max_comparisons: int, *,
                        stored: bool = True, target: str = "",
                        organisation: str | None = None) -> tuple[Settings, bool]:
    """The settings of ``rows``: the store's (``stored``; a wrong value means a damaged
    store: :class:`DamagedStoreError` naming ``target`` and, for the rows of an
    organisation's own settings, ``organisation``) or the run's own, where a wrong
    value is the caller's (UsageError)."""
    if stored:
        problem = stored_problem(rows)
        if problem is not None:
            raise damaged(target, "velkor_settings", organisation, problem[1])
    bounds = {name: float(rows[name]) for name in BOUND_NAMES}
    settings = Settings(bounds=bounds, threshold=float(rows["threshold"]),
                        keep_file_order=rows["keep_file_order"] == "1",
                        rank_by=rows["rank_by"], max_comparisons=max_comparisons,
                        rating_scale=(scale_of(rows["rating_scale"]) or
                                      checked_scale(rows["rating_scale"].split(" ")))
                        if "rating_scale" in rows else None)
    return settings, rows["exploded"] == "1"


#: The settings an organisation may hold of its own (its rating scale): the six bounds,
#: the trend threshold and the scale its ratings are rescaled from. The others are the whole store's.
ORGANISATION_SETTINGS = (*BOUND_NAMES, "threshold", "rating_scale")


class StoredSettings:
    """The settings rows of a store: its defaults (organisation ``""``) and, per
    organisation that brought its own, the rows that override them.

    ``of(org)`` is the rows an organisation runs with: its own where it has them,
    else the store's.
    """

    def __init__(self, defaults: Mapping[str, str],
                 own: Mapping[str, Mapping[str, str]] | None = None) -> None:
        self.defaults = dict(defaults)
        self.own = {org: dict(rows) for org, rows in (own or {}).items() if rows}

    @classmethod
    def from_table(cls, table: Any, target: str = "") -> StoredSettings:
        """From the rows of ``velkor_settings`` (an Arrow table); an organisation's row of
        a setting that is the whole store's means a damaged store
        (:class:`DamagedStoreError` naming ``target``)."""
        defaults: dict[str, str] = {}
        own: dict[str, dict[str, str]] = {}
        for org, key, value in zip(*(table.column(c).to_pylist()
                                     for c in ("organisation_id", "key", "value"))):
            if org == "":
                defaults[key] = value
                continue
            if key not in ORGANISATION_SETTINGS:
                raise damaged(target, "velkor_settings", org,
                              f"has a setting {key!r} of its own, which only the whole "
                              "store has")
            own.setdefault(org, {})[key] = value
        return cls(defaults, own)

    def of(self, org: str) -> dict[str, str]:
        return {**self.defaults, **self.own.get(org, {})}

    def rows(self) -> dict[str, dict[str, str]]:
        """Every row by organisation (``""`` first), as written into ``velkor_settings``."""
        return {"": dict(self.defaults), **{o: dict(r) for o, r in sorted(self.own.items())}}

    def table(self) -> Any:
        import pyarrow as pa

        orgs: list[str] = []
        keys: list[str] = []
        values: list[str] = []
        for org, rows in self.rows().items():
            for key, value in rows.items():
                orgs.append(org)
                keys.append(key)
                values.append(value)
        return pa.table({"organisation_id": pa.array(orgs, pa.string()),
                         "key": pa.array(keys, pa.string()),
                         "value": pa.array(values, pa.string())})


def own_rows(rows: Mapping[str, str], defaults: Mapping[str, str]) -> dict[str, str]:
    """The organisation settings of ``rows`` that differ from the store's ``defaults``."""
    return {k: rows[k] for k in ORGANISATION_SETTINGS if k in rows and rows[k] != defaults.get(k)}
