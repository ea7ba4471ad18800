"""The remote peer from Python: connect_remote, and the same _PeerBackend and _DbBackend over a test
peer server that answers from a local peer of the test transactor, so that remote and local
answers can be compared."""

import asyncio
import socket
from datetime import timezone

import pytest

from vornix import _vornix
from vornix._api import Datom, DbStats, View, _TxReportData
from vornix.errors import ConnectionFailedError, ProtocolError, QueryError
from vornix.values import Keyword as K
from vornix.values import Symbol as S

from films import CURRENT, MOVIES, SCHEMA, eventually

TITLE = [S("?e"), K("movie/title"), S("?t")]
YEAR = [S("?e"), K("movie/year"), S("?y")]


def same(result):
    return result


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


CHECKS = [
    ("endpoint a list", (["http://x"],), {"database": "d"}, TypeError, None),
    ("endpoint missing", (), {"database": "d"}, TypeError, None),
    ("database missing", ("http://x",), {}, TypeError, "database"),
    ("extra positional", ("http://x", "d"), {}, TypeError, None),
    ("tls not a bool", ("http://x",), {"database": "d", "tls": 1}, TypeError, "tls"),
    ("tls options without tls", ("http://x",), {"database": "d", "tls_ca": b"pem"}, ValueError,
     "custom TLS options require an https:// endpoint"),
]


@pytest.mark.parametrize("name,args,kwargs,error,text", CHECKS, ids=[c[0] for c in CHECKS])
def test_connect_remote_checks_its_arguments_at_the_call(name, args, kwargs, error, text):
    with pytest.raises(error) as raised:
        _vornix.connect_remote(*args, **kwargs)
    if text and " " in text:
        assert str(raised.value) == text
    elif text:
        assert text in str(raised.value)


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "endpoint,error,text",
    [
        ("", ConnectionFailedError, "a peer-server endpoint is required"),
        (" \t\u3000", ConnectionFailedError, "a peer-server endpoint is required"),
        (" http://127.0.0.1:1 ", ProtocolError, "bad endpoint: "),
        ("peer-server:8998", ProtocolError, "bad endpoint: "),
        (None, ConnectionFailedError, "transport error"),  # a port where nothing listens
    ],
)
async def test_connect_remote_failures_come_from_the_awaitable(endpoint, error, text):
    if endpoint is None:
        endpoint = f"http://127.0.0.1:{closed_port()}"
    awaitable = _vornix.connect_remote(endpoint, database="films")
    with pytest.raises(error) as raised:
        await awaitable
    assert str(raised.value).startswith(text)
    assert raised.value.grpc_code is None


async def both(start_transactor, start_peer_server, *options):
    """A local and a remote peer of one database, loaded through the remote peer."""
    t = start_transactor()
    server = start_peer_server(t, "films", *options)
    remote = await _vornix.connect_remote(server.endpoint, database="films", token="tok")
    local = await _vornix.connect_local([t.endpoint], database="films")
    return t, server, local, remote


@pytest.mark.asyncio
async def test_remote_transactions_and_reads_match_the_local_peer(start_transactor, start_peer_server):
    _, _, local, remote = await both(start_transactor, start_peer_server)
    assert remote.database_name == "films"
    await remote.transact(SCHEMA)
    report = await remote.transact(MOVIES)
    assert isinstance(report, _TxReportData)
    assert (report.basis_before, report.basis_t) == (1, 2)
    assert report.tx_instant.tzinfo == timezone.utc
    assert list(report.tempids) == ["alien", "heat"] and all(type(v) is int for v in report.tempids.values())
    # db_after stays at its basis while the server moves on.
    await remote.transact([[K("db/add"), report.tempids["heat"], K("movie/year"), 1996]])
    scalar = [K("find"), S("?y"), S("."), K("in"), S("$"), S("?t"), K("where"), TITLE, YEAR]
    assert await report.db_after.query(CURRENT, scalar, ("Heat",)) == 1995
    assert await (await remote.db()).query(CURRENT, scalar, ("Heat",)) == 1996

    ldb, rdb = await local.sync(), await remote.sync()
    queries = [
        ([K("find"), S("?t"), S("?y"), K("where"), TITLE, YEAR], (), sorted),
        ([K("find"), [S("?t"), S("...")], K("where"), TITLE], (), sorted),
        ([K("find"), [S("?t"), S("?y")], K("in"), S("$"), S("?t"), K("where"), TITLE, YEAR], ("Alien",), same),
        (scalar, ("Heat",), same),
        (scalar, ("Nobody",), same),
    ]
    for view in (CURRENT, View.as_of(2), View.since(2), View.history()):
        for query, args, normal in queries:
            assert normal(await rdb.query(view, query, args)) == normal(await ldb.query(view, query, args)), query
    heat = report.tempids["heat"]
    pattern = [K("movie/title"), K("movie/year")]
    assert await rdb.pull(CURRENT, pattern, heat) == await ldb.pull(CURRENT, pattern, heat)
    assert await rdb.pull(View.as_of(2), pattern, [K("movie/title"), "Heat"]) == {
        K("movie/title"): "Heat", K("movie/year"): 1995}
    for index, components in (("eavt", (heat,)), ("aevt", (K("movie/year"),)), ("avet", (K("movie/year"), 1979))):
        remote_datoms = await rdb.datoms(View.history(), index, components, 0)
        assert remote_datoms == await ldb.datoms(View.history(), index, components, 0)
        assert remote_datoms and all(isinstance(d, Datom) for d in remote_datoms)
    stats = await rdb.stats(CURRENT)
    assert isinstance(stats, DbStats) and stats == await ldb.stats(CURRENT)

    with pytest.raises(QueryError) as raised:  # the server's InvalidArgument
        await rdb.query(CURRENT, [K("find"), S("?x"), K("where"), [S("?y"), K("movie/title")]], ())
    assert raised.value.grpc_code == 3


@pytest.mark.asyncio
async def test_cancelling_a_read_cancels_its_call_at_the_server(start_transactor, start_peer_server):
    _, server, _, remote = await both(start_transactor, start_peer_server, "silent")
    db = await remote.db()
    read = db.query(CURRENT, [K("find"), S("?e"), K("where"), TITLE], ())
    assert await eventually(lambda: server.command("count Query") == 1)
    read.cancel()
    with pytest.raises(asyncio.CancelledError):
        await read
    assert await eventually(lambda: server.command("cancelled") == 1)


@pytest.mark.asyncio
async def test_db_and_sync_need_no_server_and_the_first_read_fails(start_transactor, start_peer_server):
    _, server, _, remote = await both(start_transactor, start_peer_server)
    server.stop()
    db = await remote.db()
    synced = await remote.sync()
    assert db.database_name == synced.database_name == "films"
    with pytest.raises((ProtocolError, ConnectionFailedError)) as raised:
        await synced.stats(CURRENT)
    assert raised.value.grpc_code in (2, 14)  # not ready, or the call broke on the way
    await remote.close()
    await remote.close()
