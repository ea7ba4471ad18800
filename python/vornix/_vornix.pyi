# The native module. Values cross it as EDN: None, bool, int, float, str, bytes, datetime (with a
# timezone), UUID, list, tuple, dict, frozenset and set, and the classes of vornix.values.
# Network operations return asyncio futures of the calling thread's running event loop.
import asyncio
import os
from typing import Any, Sequence

from vornix._api import Datom, DbStats, View as _View, _TxReportData

def connect_remote(
    endpoint: str,
    *,
    database: str,
    token: str | None = None,
    tls: bool = False,
    tls_ca: bytes | bytearray | Sequence[int] | None = None,
    tls_domain: str | None = None,
) -> asyncio.Future[_PeerBackend]:
    """Opens a remote peer: every read and transaction is one call to the peer server."""

def connect_local(
    endpoints: Sequence[str],
    *,
    database: str,
    token: str | None = None,
    tls: bool = False,
    tls_ca: bytes | bytearray | Sequence[int] | None = None,
    tls_domain: str | None = None,
    direct_storage: bool = False,
    segment_cache_directory: str | None = None,
    segment_cache_capacity_bytes: int | None = None,
    segment_cache_memory_bytes: int | None = None,
) -> asyncio.Future[_PeerBackend]:
    """Opens a local peer that follows the transactor at the first endpoint that accepts."""

def _roundtrip(value: Any) -> Any:
    """The value through the codec and back; a value the codec refuses raises DecodeError."""

def _storage_backends() -> list[str]:
    """The storage back ends that direct storage can use, in ascending order."""

def _load_storage_plugin(path: str | os.PathLike[str]) -> list[str]:
    """Loads a storage plug-in library and registers its back ends; returns their kinds."""

def _discover_storage_backend(
    endpoints: Sequence[str],
    *,
    database: str,
    token: str | None = None,
    tls: bool = False,
    tls_ca: bytes | bytearray | Sequence[int] | None = None,
    tls_domain: str | None = None,
) -> asyncio.Future[str]:
    """The name of the storage back end that the transactors name for the database."""

class _PeerBackend:
    """One open peer. Dropping it closes the peer and every _DbBackend taken from it."""

    @property
    def database_name(self) -> str: ...
    def db(self) -> asyncio.Future[_DbBackend]: ...
    def sync(self) -> asyncio.Future[_DbBackend]: ...
    def transact(self, tx_data: Sequence[Any]) -> asyncio.Future[_TxReportData]: ...
    def close(self) -> asyncio.Future[None]: ...

class _DbBackend:
    """One database value; reads choose their view per call."""

    @property
    def database_name(self) -> str: ...
    def query(
        self, view: _View, query: Any, args: tuple[Any, ...], fuel: int | None = None
    ) -> asyncio.Future[Any]: ...
    def pull(self, view: _View, pattern: Any, entity: Any) -> asyncio.Future[Any]: ...
    def datoms(
        self, view: _View, index: Any, components: tuple[Any, ...], limit: int
    ) -> asyncio.Future[list[Datom]]: ...
    def stats(self, view: _View) -> asyncio.Future[DbStats]: ...
