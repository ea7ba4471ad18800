"""The local peer from Python: connect_local, _PeerBackend and _DbBackend against the test
transactor, which commits the forms it is sent."""

import asyncio
import enum
import gc
import subprocess
import sys
import textwrap
import threading
from datetime import datetime, timezone

import pytest

from vornix import _vornix
from vornix._api import Datom, DbStats, View, _TxReportData
from vornix.errors import (
    ClosedError,
    ConnectionFailedError,
    DecodeError,
    FuelExhaustedError,
    QueryError,
)
from vornix.values import EdnList
from vornix.values import Keyword as K
from vornix.values import Symbol as S

from films import CURRENT, MOVIES, SCHEMA, connect, eventually

TITLE_YEAR = [K("find"), S("?t"), S("?y"), K("where"),
              [S("?e"), K("movie/title"), S("?t")], [S("?e"), K("movie/year"), S("?y")]]


async def loaded(t):
    """A peer with the schema (t 1) and two movies (t 2), and the report of the movies."""
    peer = await connect(t)
    await peer.transact(SCHEMA)
    return peer, await peer.transact(MOVIES)


# --- connect_local's argument checks, in their fixed order, all before any loop is needed ---

CHECKS = [
    ("endpoints is a str", ("http://x",), {"database": "d"}, TypeError, None),
    ("endpoints missing", (), {"database": "d"}, TypeError, None),
    ("database missing", ([],), {}, TypeError, "database"),
    ("database not a str", ([],), {"database": 1}, TypeError, "database"),
    ("unknown keyword", ([],), {"database": "d", "colour": 1}, TypeError, None),
    ("extra positional", ([], "d"), {}, TypeError, None),
    ("tls not a bool", ([],), {"database": "d", "tls": None}, TypeError, "tls"),
    ("tls_ca a str", ([],), {"database": "d", "tls": True, "tls_ca": "pem"}, TypeError, "tls_ca"),
    ("path as cache directory", ([],), {"database": "d", "segment_cache_directory": __import__("pathlib").Path("/")},
     TypeError, "segment_cache_directory"),
    ("negative capacity", ([],), {"database": "d", "segment_cache_capacity_bytes": -1}, OverflowError, None),
    ("capacity too large", ([],), {"database": "d", "segment_cache_memory_bytes": 2**64}, OverflowError, None),
    ("tls options without tls", ([],), {"database": "d", "tls_domain": "x"}, ValueError,
     "custom TLS options require an https:// endpoint"),
    ("tls before the cache test", ([],), {"database": "d", "tls_ca": b"x", "segment_cache_capacity_bytes": 1},
     ValueError, "custom TLS options require an https:// endpoint"),
    ("tls before direct storage", ([],), {"database": "d", "tls_domain": "x", "segment_cache_directory": "/c",
                                          "segment_cache_capacity_bytes": 1}, ValueError,
     "custom TLS options require an https:// endpoint"),
    ("memory without a directory", ([],), {"database": "d", "segment_cache_memory_bytes": 1}, ValueError,
     "segment cache requires both a directory and capacity"),
    ("directory without capacity", ([],), {"database": "d", "segment_cache_directory": "/c"}, ValueError,
     "segment cache requires both a directory and capacity"),
    ("cache without direct storage", ([],), {"database": "d", "segment_cache_directory": "/c",
                                             "segment_cache_capacity_bytes": 1}, ValueError,
     "segment cache requires direct_storage=True"),
]


@pytest.mark.parametrize("name,args,kwargs,error,text", CHECKS, ids=[c[0] for c in CHECKS])
def test_connect_local_checks_its_arguments_at_the_call(name, args, kwargs, error, text):
    with pytest.raises(error) as raised:
        _vornix.connect_local(*args, **kwargs)
    if text and " " in text:
        assert str(raised.value) == text
    elif text:
        assert text in str(raised.value)


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"tls": True},
        {"tls": True, "tls_ca": [45, 45], "tls_domain": "db"},
        {"token": None, "tls_ca": None, "tls_domain": None, "segment_cache_directory": None},
        {"direct_storage": True, "segment_cache_directory": "/c", "segment_cache_capacity_bytes": 0,
         "segment_cache_memory_bytes": 0},
    ],
)
def test_valid_arguments_without_a_running_loop_raise_asyncios_error(kwargs):
    with pytest.raises(RuntimeError, match="no running event loop"):
        _vornix.connect_local(("http://127.0.0.1:1",), database="d", **kwargs)


@pytest.mark.asyncio
async def test_an_empty_endpoint_list_fails_in_the_awaitable():
    awaitable = _vornix.connect_local([], database="d")
    with pytest.raises(ConnectionFailedError, match="at least one transactor endpoint is required") as raised:
        await awaitable
    assert raised.value.grpc_code is None


# --- the peer ---

@pytest.mark.asyncio
async def test_transact_db_sync_and_close(start_transactor):
    t = start_transactor()
    peer = await connect(t, token="secret")
    assert isinstance(peer, _vornix._PeerBackend)
    assert peer.database_name == "films"
    await peer.transact(SCHEMA)
    report = await peer.transact(tuple(MOVIES))
    assert isinstance(report, _TxReportData)
    assert (report.basis_before, report.basis_t) == (1, 2)
    assert report.tx_instant.tzinfo == timezone.utc
    assert abs(report.tx_instant - datetime.now(timezone.utc)).total_seconds() < 60
    assert list(report.tempids) == ["alien", "heat"]
    assert all(type(v) is int for v in report.tempids.values())
    assert isinstance(report.db_after, _vornix._DbBackend)
    assert (await report.db_after.stats(CURRENT)).basis_t >= 2

    assert (await (await peer.db()).stats(CURRENT)).basis_t == 2
    assert (await (await peer.sync()).stats(CURRENT)).basis_t == 2
    empty = await peer.transact([])
    assert empty.basis_t == 3 and empty.tempids == {}

    not_forms = peer.transact({K("movie/title"): "x"})
    with pytest.raises(DecodeError, match="transaction data must be a vector of forms"):
        await not_forms
    with pytest.raises(QueryError, match="unknown attribute"):  # refused by the transactor
        await peer.transact([{K("movie/rating"): 5}])

    db = await peer.db()
    assert await peer.close() is None
    assert await peer.close() is None
    assert peer.database_name == "films" and db.database_name == "films"
    for awaitable in (peer.db(), peer.sync(), peer.transact([]), db.stats(CURRENT)):
        with pytest.raises(ClosedError, match="peer is closed"):
            await awaitable
    with pytest.raises(ClosedError, match="peer is closed"):  # at the call: the view is resolved first
        db.stats(View.as_of(1))
    with pytest.raises(DecodeError):
        await peer.transact({})


@pytest.mark.asyncio
async def test_transactions_in_flight_together_each_get_their_own_result(start_transactor):
    peer, _ = await loaded(start_transactor())
    title_of = [K("find"), S("?t"), S("."), K("in"), S("$"), S("?e"), K("where"), [S("?e"), K("movie/title"), S("?t")]]
    titles = [f"film {i}" for i in range(12)]
    reports = await asyncio.gather(*(peer.transact([{K("db/id"): "new", K("movie/title"): t, K("movie/year"): 2000}])
                                     for t in titles))
    assert sorted(r.basis_t for r in reports) == list(range(3, 15))
    for title, report in zip(titles, reports):
        assert report.basis_before == report.basis_t - 1
        assert await report.db_after.query(CURRENT, title_of, (report.tempids["new"],)) == title
    assert (await (await peer.db()).stats(CURRENT)).basis_t == 14
    await peer.close()


@pytest.mark.asyncio
async def test_dropping_the_peer_closes_its_databases(start_transactor):
    t = start_transactor()
    peer, report = await loaded(t)
    db = await peer.db()
    del peer
    gc.collect()
    for awaitable in (db.query(CURRENT, TITLE_YEAR, ()), report.db_after.stats(CURRENT)):
        with pytest.raises(ClosedError):
            await awaitable


@pytest.mark.asyncio
async def test_query_shapes_views_inputs_and_fuel(start_transactor):
    t = start_transactor()
    peer, report = await loaded(t)
    await peer.transact([[K("db/add"), report.tempids["heat"], K("movie/year"), 1996]])
    db = await peer.db()
    title = [S("?e"), K("movie/title"), S("?t")]
    year = [S("?e"), K("movie/year"), S("?y")]
    # relation, collection (both in no fixed order), tuple, scalar, scalar that finds nothing
    cases = [
        ([K("find"), S("?t"), S("?y"), K("where"), title, year], (), sorted, [["Alien", 1979], ["Heat", 1996]]),
        ([K("find"), [S("?t"), S("...")], K("where"), title], (), sorted, ["Alien", "Heat"]),
        ([K("find"), [S("?t"), S("?y")], K("in"), S("$"), S("?t"), K("where"), title, year], ("Heat",),
         list, ["Heat", 1996]),
        ([K("find"), S("?y"), S("."), K("in"), S("$"), S("?t"), K("where"), title, year], ("Alien", "ignored"),
         int, 1979),
        ([K("find"), S("?y"), S("."), K("in"), S("$"), S("?t"), K("where"), title, year], ("Nobody",),
         lambda r: r, None),
    ]
    for query, args, normal, expected in cases:
        assert normal(await db.query(CURRENT, query, args)) == expected, query
    scalar = [K("find"), S("?y"), S("."), K("in"), S("$"), S("?t"), K("where"), title, year]
    assert await db.query(View.as_of(2), scalar, ("Heat",)) == 1995
    only_year = [K("find"), S("?y"), S("."), K("where"), year]  # since 2, the title is not there
    assert await db.query(View.since(2), only_year, ()) == 1996
    history = await db.query(View.history(), [K("find"), S("?y"), S("?added"), K("where"),
                                              [S("?e"), K("movie/year"), S("?y"), S("_"), S("?added")]], ())
    assert sorted(history) == [[1979, True], [1995, False], [1995, True], [1996, True]]
    instant = int(report.tx_instant.timestamp() * 1000)
    assert await db.query(View("as_of_instant", instant), scalar, ("Heat",)) == 1995
    assert await db.query(View("since_instant", instant), only_year, ()) == 1996
    with pytest.raises(QueryError, match="query needs more arguments"):
        await db.query(CURRENT, scalar, ())
    with pytest.raises(FuelExhaustedError, match="query fuel exhausted"):
        await db.query(CURRENT, TITLE_YEAR, (), fuel=0)
    assert len(await db.query(CURRENT, TITLE_YEAR, (), 1000)) == 2


@pytest.mark.asyncio
async def test_negation_over_a_recursive_rule_on_a_cycle(start_transactor):
    t = start_transactor()
    peer = await connect(t)
    await peer.transact([{K("db/ident"): K("g/edge"), K("db/valueType"): K("db.type/ref"),
                          K("db/cardinality"): K("db.cardinality/many")}])
    edges = [("n1", "n2"), ("n1", "n3"), ("n2", "n4"), ("n3", "n2"), ("n4", "n1")]
    report = await peer.transact([[K("db/add"), a, K("g/edge"), b] for a, b in edges])
    db = await peer.db()

    def call(*terms):
        return EdnList([S(t) for t in terms])

    rules = [
        [call("reach", "?a", "?b"), [S("?a"), K("g/edge"), S("?b")]],
        [call("reach", "?a", "?b"), [S("?a"), K("g/edge"), S("?c")], call("reach", "?c", "?b")],
        [call("unreach", "?a", "?b"), [S("?a"), K("g/edge"), S("?b")],
         EdnList([S("not"), call("reach", "?b", "?a")])],
    ]

    def query(rule):
        return [K("find"), S("?a"), S("?b"), K("in"), S("$"), S("%"), K("where"), call(rule, "?a", "?b")]

    # Every edge lies on a cycle: every node reaches every node, and no edge is unreachable back.
    nodes = sorted(report.tempids.values())
    assert sorted(await db.query(CURRENT, query("reach"), (rules,))) == [[a, b] for a in nodes for b in nodes]
    assert await db.query(CURRENT, query("unreach"), (rules,)) == []


class Index(enum.Enum):
    EAVT = "eavt"
    AEVT = "aevt"


@pytest.mark.asyncio
async def test_pull_datoms_and_stats(start_transactor):
    t = start_transactor()
    peer, report = await loaded(t)
    db = report.db_after
    heat = report.tempids["heat"]
    pulled = await db.pull(CURRENT, [K("movie/title"), K("movie/year")], [K("movie/title"), "Heat"])
    assert pulled == {K("movie/title"): "Heat", K("movie/year"): 1995}
    assert await db.pull(entity=heat, pattern=[K("movie/year")], view=CURRENT) == {K("movie/year"): 1995}

    rows = await db.datoms(CURRENT, "eavt", (heat,), 0)
    assert all(isinstance(d, Datom) for d in rows)
    assert [(d.e, d.v, d.added) for d in rows] == [(heat, "Heat", True), (heat, 1995, True)]
    assert rows[0].tx == rows[1].tx == (1 << 42) | 2
    assert len(await db.datoms(CURRENT, Index.EAVT, (heat,), 1)) == 1
    years = await db.datoms(CURRENT, Index.AEVT, (K("movie/year"),), 0)
    assert sorted(d.v for d in years) == [1979, 1995]
    assert [d.e for d in await db.datoms(CURRENT, "avet", (K("movie/year"), 1979), 0)] == [report.tempids["alien"]]
    assert await db.datoms(CURRENT, "vaet", (K("movie/year"),), 0) == []  # a keyword is no reference value
    with pytest.raises(DecodeError, match="at most three components"):
        await db.datoms(CURRENT, "eavt", (1, 2, 3, 4), 0)

    stats = await db.stats(CURRENT)
    assert isinstance(stats, DbStats)
    assert stats.basis_t == 2 and stats.entity_count > 0
    assert stats.datom_count >= 8 and stats.attribute_count >= 2
    older = await db.stats(View.as_of(1))
    assert older.basis_t == 2 and older.datom_count < stats.datom_count


@pytest.mark.asyncio
async def test_reads_check_their_arguments_at_the_call(start_transactor):
    t = start_transactor()
    peer, report = await loaded(t)
    db = report.db_after

    class NoValue:
        kind = "current"

    cases = [
        (lambda: db.query(CURRENT, TITLE_YEAR, []), TypeError, "args"),
        (lambda: db.query(View("nonsense"), TITLE_YEAR, [], fuel=-1), TypeError, "args"),
        (lambda: db.query(CURRENT, TITLE_YEAR, (), fuel=-1), OverflowError, "fuel"),
        (lambda: db.query(CURRENT, TITLE_YEAR, (), fuel="1"), TypeError, "fuel"),
        (lambda: db.query(NoValue(), TITLE_YEAR, ()), AttributeError, "value"),
        (lambda: db.query(View("Current"), TITLE_YEAR, ()), ValueError, "unknown database view: Current"),
        (lambda: db.query(View(1), TITLE_YEAR, ()), TypeError, None),
        (lambda: db.query(View("as_of", -1), TITLE_YEAR, ()), OverflowError, None),
        (lambda: db.query(View("as_of_instant", "x"), TITLE_YEAR, ()), TypeError, None),
        (lambda: db.query(CURRENT, TITLE_YEAR, (object(),)), TypeError, "unsupported"),
        (lambda: db.datoms(CURRENT, "eavt", [], 0), TypeError, "components"),
        (lambda: db.datoms(CURRENT, "eavt", (), -1), OverflowError, "limit"),
        (lambda: db.datoms(CURRENT, "EAVT", (), 0), ValueError, "unknown datom index: EAVT"),
        # The whole text, past a NUL byte.
        (lambda: db.datoms(CURRENT, "eavt\0x", (), 0), ValueError, "^unknown datom index: eavt\0x$"),
        (lambda: db.query(View("current\0x"), TITLE_YEAR, ()), ValueError, "^unknown database view: current\0x$"),
        (lambda: db.datoms(CURRENT, 0, (), 0), TypeError, None),
        (lambda: db.stats(), TypeError, None),
        (lambda: db.pull(CURRENT, [S("*")]), TypeError, None),
    ]
    for call, error, text in cases:
        with pytest.raises(error, match=text):
            call()
    with pytest.raises(TypeError):
        type(db)()


@pytest.mark.asyncio
async def test_results_arrive_on_the_loops_thread(start_transactor):
    t = start_transactor()
    peer, report = await loaded(t)
    seen = []
    future = report.db_after.stats(CURRENT)
    future.add_done_callback(lambda f: seen.append(threading.get_ident()))
    await future
    assert seen == [threading.get_ident()]
    # Many reads in flight at once each settle their own future.
    stats = await asyncio.gather(*(report.db_after.stats(View.as_of(i)) for i in range(50)))
    assert {s.basis_t for s in stats} == {2}


@pytest.mark.asyncio
async def test_cancelling_the_awaitable_cancels_the_work(start_transactor):
    # The transactor commits without publishing, so the transaction waits for its report forever;
    # while it waits it holds the connection, whose subscription the server sees.
    t = start_transactor("transact unpublished\n")
    peer = await connect(t)
    waiting = peer.transact([])
    while t.command("count Transact") == 0:
        await asyncio.sleep(0.01)
    await peer.close()
    await asyncio.sleep(0.2)
    assert t.command("live") == 1
    waiting.cancel()
    assert await eventually(lambda: t.command("live") == 0)


def run_script(code):
    # The bound only keeps a hang from holding the run; the exit time is measured by the benchmarks.
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=20)


def test_the_interpreter_exits_promptly_with_a_peer_and_a_read_in_flight(start_transactor):
    t = start_transactor("apply_forms\ntransact unpublished\n")
    done = run_script(
        f"""
        import asyncio
        from vornix import _vornix
        from vornix._api import View

        async def main():
            peer = await _vornix.connect_local(["{t.endpoint}"], database="films")
            db = await peer.db()
            global pending
            pending = [peer.transact([]), db.stats(View()), peer.sync()]
            await asyncio.sleep(0.05)
            print("connected", flush=True)
            return peer, db

        kept = asyncio.run(main())
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == "connected\n"
