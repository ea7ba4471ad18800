"""The texts that the three connection functions pass on to gRPC: the database name and the token,
refused at the call, and a TLS domain that TLS cannot send, refused before any connection is made."""

import socket
import subprocess
import sys
import textwrap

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
]


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("name,kwargs,text", REFUSED, ids=[c[0] for c in REFUSED])
def test_unsendable_names_and_tokens_are_refused_at_the_call(function, name, kwargs, text):
    with pytest.raises(ValueError) as raised:
        FUNCTIONS[function](**kwargs)
    assert str(raised.value) == text


@pytest.mark.parametrize("function", FUNCTIONS)
def test_names_and_tokens_at_the_limits_pass_the_call(function):
    with pytest.raises(RuntimeError, match="no running event loop"):
        FUNCTIONS[function](database="d" * 1024, token="t" * 4096)


CALLS = {
    "connect_local": "await _vornix.connect_local([ENDPOINT], database='d', tls=True, tls_domain=DOMAIN)",
    "connect_remote": """
        peer = await _vornix.connect_remote(ENDPOINT, database='d', tls=True, tls_domain=DOMAIN)
        await (await peer.db()).stats(View())""",
    "_discover_storage_backend":
        "await _vornix._discover_storage_backend([ENDPOINT], database='d', tls=True, tls_domain=DOMAIN)",
}

DOMAINS = {"empty": "", "256 characters": "a" * 256, "128 times a.": "a." * 128}


# gRPC once crashed the interpreter on these names as soon as the endpoint took the connection, so
# each runs in an interpreter of its own, against a listener that must never see a connection.
@pytest.mark.parametrize("function", CALLS)
@pytest.mark.parametrize("domain", DOMAINS)
def test_a_tls_domain_that_is_no_host_name_is_refused_before_connecting(function, domain):
    listener = socket.create_server(("127.0.0.1", 0))
    with listener:
        code = "\n".join([
            "import asyncio",
            "from vornix import _vornix",
            "from vornix._api import View",
            f"ENDPOINT = 'https://127.0.0.1:{listener.getsockname()[1]}'",
            f"DOMAIN = {DOMAINS[domain]!r}",
            "async def main():",
            "    try:",
            textwrap.indent(textwrap.dedent(CALLS[function]).strip(), " " * 8),
            "    except Exception as e:",
            "        print(type(e).__name__, e)",
            "asyncio.run(main())",
        ])
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert done.stdout == "ConnectionFailedError transport error\n"
        listener.setblocking(False)
        with pytest.raises(BlockingIOError):
            listener.accept()[0].close()
