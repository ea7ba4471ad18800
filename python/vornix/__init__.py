"""Vornix: the peer library of a Datalog database of immutable facts.

The public names load on first use, so that importing the package (or its native module) imports
nothing else.
"""

__version__ = "0.1.0"

__all__ = [
    # values
    "Keyword",
    "Symbol",
    "EntityId",
    "EdnList",
    "Tagged",
    # errors
    "VornixError",
    "ConnectionFailedError",
    "AuthenticationError",
    "PermissionDeniedError",
    "ProtocolError",
    "QueryError",
    "TransactionError",
    "DecodeError",
    "StorageError",
    "FuelExhaustedError",
    "ClosedError",
]

_ERRORS = {name for name in __all__ if name.endswith("Error")}

TYPE_CHECKING = False
if TYPE_CHECKING:
    from vornix.errors import (
        AuthenticationError,
        ClosedError,
        ConnectionFailedError,
        DecodeError,
        FuelExhaustedError,
        PermissionDeniedError,
        ProtocolError,
        QueryError,
        StorageError,
        TransactionError,
        VornixError,
    )
    from vornix.values import EdnList, EntityId, Keyword, Symbol, Tagged


def __getattr__(name: str) -> object:
    if name not in __all__:
        raise AttributeError(f"module 'vornix' has no attribute {name!r}")
    import importlib

    module = importlib.import_module("vornix.errors" if name in _ERRORS else "vornix.values")
    value = getattr(module, name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
