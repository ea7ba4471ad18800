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
