"""Result classes and the time conversion that the native module uses."""

from __future__ import annotations

from dataclasses import dataclass
from datetime import datetime, timedelta, timezone
from typing import Any

_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)
_MILLISECOND = timedelta(milliseconds=1)


def _unix_millis(value: datetime) -> int:
    """Milliseconds since the Unix epoch, rounded down; a naive datetime has no instant."""
    if value.tzinfo is None or value.utcoffset() is None:
        raise ValueError("naive datetime has no defined instant; attach a timezone")
    return (value - _EPOCH) // _MILLISECOND


@dataclass(frozen=True)
class View:
    """The database view of one read: ``kind`` is "current", "as_of", "since", "as_of_instant",
    "since_instant" or "history"; ``value`` is the basis t, or the instant in milliseconds since
    the Unix epoch, and is unused by "current" and "history"."""

    kind: str = "current"
    value: Any = None

    @staticmethod
    def as_of(t: int) -> "View":
        return View("as_of", t)

    @staticmethod
    def since(t: int) -> "View":
        return View("since", t)

    @staticmethod
    def history() -> "View":
        return View("history")


CURRENT = View()


@dataclass(frozen=True)
class _TxReportData:
    basis_before: int
    basis_t: int
    tx_instant: datetime
    tempids: dict[str, int]
    db_after: Any


@dataclass(frozen=True)
class Datom:
    e: int
    a: int
    v: Any
    tx: int
    added: bool


@dataclass(frozen=True)
class DbStats:
    basis_t: int
    datom_count: int
    entity_count: int
    attribute_count: int
