"""The exception classes of every failure that the native module reports."""

from __future__ import annotations


class VornixError(Exception):
    """Base class; ``grpc_code`` is the gRPC status code when the failure was a status."""

    def __init__(self, message: str, *, grpc_code: int | None = None) -> None:
        super().__init__(message)
        self.grpc_code = grpc_code


class ConnectionFailedError(VornixError):
    pass


class AuthenticationError(VornixError):
    pass


class PermissionDeniedError(VornixError):
    pass


class ProtocolError(VornixError):
    pass


class QueryError(VornixError):
    pass


class TransactionError(VornixError):
    pass


class DecodeError(VornixError):
    pass


class StorageError(VornixError):
    pass


class FuelExhaustedError(VornixError):
    pass


class ClosedError(VornixError):
    pass
