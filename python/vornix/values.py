"""EDN values that have no Python built-in counterpart."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any


@dataclass(frozen=True)
class Keyword:
    """A keyword, given by its text without the leading colon: ``Keyword("db/ident")``."""

    value: str


@dataclass(frozen=True)
class Symbol:
    """A symbol by its whole text: ``Symbol("?e")``."""

    value: str


@dataclass(frozen=True)
class EntityId:
    """An entity id, an integer from 0 to 2**63 - 1 at the boundary."""

    value: int


@dataclass(frozen=True)
class EdnList:
    """An EDN list (a Python list or tuple becomes an EDN vector)."""

    items: list[Any]


@dataclass(frozen=True)
class Tagged:
    """A tagged value ``#tag value``. The tags eid, inst, uuid and bytes belong to EntityId,
    datetime, UUID and bytes and cannot be used here."""

    tag: str
    value: Any
