"""The texts that the three connection functions pass on to gRPC: the database name, the token and
the TLS domain, refused at the call when they cannot be sent."""

import pytest

from vornix import _vornix

FUNCTIONS = {
    "connect_local": lambda **kw: _vornix.connect_local(["http://127.0.0.1:1"], **kw),
    "connect_remote": lambda **kw: _vornix.connect_remote("http://127.0.0.1:1", **kw),
    "_discover_storage_backend": lambda **kw: _vornix._discover_storage_backend(["http://127.0.0.1:1"], **kw),
}

NOT_METADATA = "token is not valid metadata"
LONG_TOKEN = "token is longer than 4096 bytes"
LONG_NAME = "database name is longer than 1024 bytes"
NO_HOST_NAME = "TLS domain is neither an IP address nor a DNS host name"

REFUSED = [
    ("newline in the token", {"database": "d", "token": "a\nb"}, NOT_METADATA),
    ("carriage return in the token", {"database": "d", "token": "a\rb"}, NOT_METADATA),
    ("NUL in the token", {"database": "d", "token": "a\0b"}, NOT_METADATA),
    ("non-ASCII token", {"database": "d", "token": "café"}, NOT_METADATA),
    ("token over the limit", {"database": "d", "token": "t" * 4097}, LONG_TOKEN),
    ("100,000-character token", {"database": "d", "token": "t" * 100_000}, LONG_TOKEN),
    ("name over the limit", {"database": "d" * 1025}, LONG_NAME),
    ("name over the limit in UTF-8 bytes", {"database": "é" * 513}, LONG_NAME),
    ("100,000-character name", {"database": "d" * 100_000, "token": "a\nb"}, LONG_NAME),
    ("before the TLS test", {"database": "d", "token": "a\nb", "tls_domain": "x"}, NOT_METADATA),
    # gRPC hands the domain to TLS unchecked; one TLS cannot send once ended the process.
    ("empty TLS domain", {"database": "d", "tls": True, "tls_domain": ""}, NO_HOST_NAME),
    ("256-character TLS domain", {"database": "d", "tls": True, "tls_domain": "a" * 256}, NO_HOST_NAME),
    ("TLS domain of empty labels", {"database": "d", "tls": True, "tls_domain": "a." * 128}, NO_HOST_NAME),
    ("TLS domain with a space", {"database": "d", "tls": True, "tls_domain": "a b"}, NO_HOST_NAME),
    ("TLS domain with a NUL", {"database": "d", "tls": True, "tls_domain": "a\0b"}, NO_HOST_NAME),
]


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("name,kwargs,text", REFUSED, ids=[c[0] for c in REFUSED])
def test_unsendable_texts_are_refused_at_the_call(function, name, kwargs, text):
    with pytest.raises(ValueError) as raised:
        FUNCTIONS[function](**kwargs)
    assert str(raised.value) == text


ACCEPTED = [
    ("name and token at their limits", {"database": "d" * 1024, "token": "t" * 4096}),
    ("TLS domain of 253 characters and a final dot",
     {"database": "d", "tls": True, "tls_domain": ".".join(["a" * 63] * 3 + ["a" * 61]) + "."}),
    ("IPv6 address as the TLS domain", {"database": "d", "tls": True, "tls_domain": "::1"}),
]


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("name,kwargs", ACCEPTED, ids=[c[0] for c in ACCEPTED])
def test_texts_at_the_limits_pass_the_call(function, name, kwargs):
    with pytest.raises(RuntimeError, match="no running event loop"):
        FUNCTIONS[function](**kwargs)
