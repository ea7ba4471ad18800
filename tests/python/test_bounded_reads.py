"""Reads that cannot run away: a cancelled read stops and frees what it held, reads never take
every worker, and pulls fail cleanly when their result would be too large or too deeply nested."""

import asyncio
import os
import subprocess
import sys
import textwrap
import time

import pytest

from vornix import _vornix
from vornix.errors import QueryError
from vornix.values import EdnList as L
from vornix.values import Keyword as K
from vornix.values import Symbol as S

from films import CURRENT, MOVIES, SCHEMA, connect

# (nat n) holds for every natural number: evaluation never reaches a fixpoint.
COUNTING = [
    [L([S("nat"), S("?n")]), [L([S("ground"), 0]), S("?n")]],
    [L([S("nat"), S("?m")]), L([S("nat"), S("?n")]), [L([S("inc"), S("?n")]), S("?m")]],
]
RUNAWAY = [K("find"), L([S("count"), S("?n")]), K("in"), S("$"), S("%"), K("where"), L([S("nat"), S("?n")])]
TITLES = [K("find"), S("?t"), K("where"), [S("?e"), K("movie/title"), S("?t")]]


async def loaded(t):
    peer = await connect(t)
    await peer.transact(SCHEMA)
    report = await peer.transact(MOVIES)
    return peer, report.db_after


async def cancel_all(futures):
    for f in futures:
        f.cancel()
    outcomes = await asyncio.gather(*futures, return_exceptions=True)
    assert all(isinstance(o, asyncio.CancelledError) for o in outcomes)


@pytest.mark.asyncio
async def test_cancelled_runaway_queries_stop(start_transactor):
    peer, db = await loaded(start_transactor())
    # More runaways than read threads: before they stop, no further query could start.
    runaways = [db.query(CURRENT, RUNAWAY, (COUNTING,)) for _ in range(max(8, os.cpu_count() or 1))]
    try:
        await asyncio.sleep(0.5)
        assert not any(f.done() for f in runaways)
        # While they run, the workers are free: stats, which runs on them, answers.
        assert (await asyncio.wait_for(db.stats(CURRENT), 30)).basis_t == 2
    finally:
        await cancel_all(runaways)

    assert (await asyncio.wait_for(db.stats(CURRENT), 30)).basis_t == 2
    # Every read thread is free again: the cancelled evaluations have ended.
    assert sorted(await asyncio.wait_for(db.query(CURRENT, TITLES, ()), 30)) == [["Alien"], ["Heat"]]
    # ... and use no more CPU (eight runaways would use several CPU seconds in this second).
    before = time.process_time()
    await asyncio.sleep(1.0)
    assert time.process_time() - before < 0.5
    await peer.close()


@pytest.mark.asyncio
async def test_a_transact_completes_while_heavy_queries_run(start_transactor):
    peer, db = await loaded(start_transactor())
    heavy = [db.query(CURRENT, RUNAWAY, (COUNTING,)) for _ in range(12)]
    try:
        await asyncio.sleep(0.5)
        report = await asyncio.wait_for(peer.transact([{K("movie/title"): "Ran"}]), 60)
        assert (await asyncio.wait_for(report.db_after.stats(CURRENT), 60)).basis_t == 3
        await asyncio.wait_for(peer.sync(), 60)
        assert not any(f.done() for f in heavy)
    finally:
        await cancel_all(heavy)
    await asyncio.wait_for(peer.close(), 60)


CHAIN_SCHEMA = [
    {K("db/ident"): K("node/name"), K("db/valueType"): K("db.type/string"),
     K("db/cardinality"): K("db.cardinality/one"), K("db/unique"): K("db.unique/identity")},
    {K("db/ident"): K("node/next"), K("db/valueType"): K("db.type/ref"),
     K("db/cardinality"): K("db.cardinality/one")},
]


def depth(value):
    """Levels of maps nested in a pulled chain."""
    levels = 0
    while isinstance(value, dict):
        levels += 1
        value = value.get(K("node/next"))
    return levels


@pytest.mark.asyncio
async def test_a_pull_nested_deeper_than_the_wire_carries_fails_where_it_is_made(start_transactor):
    peer = await connect(start_transactor())
    await peer.transact(CHAIN_SCHEMA)
    chain = [{K("db/id"): f"n{i}", K("node/name"): f"n{i}", K("node/next"): f"n{i + 1}"} for i in range(600)]
    db = (await peer.transact(chain)).db_after
    first = [K("node/name"), "n0"]

    def pattern(levels):
        return [K("db/id"), {K("node/next"): levels}]

    # 511 maps and the id map below them: 512 levels, the most the result may have.
    assert depth(await db.pull(CURRENT, pattern(510), first)) == 512
    with pytest.raises(QueryError, match="pull result nested deeper than 512 levels"):
        await db.pull(CURRENT, pattern(511), first)
    # Inside a relation the rows take two of the levels.
    query = [K("find"), L([S("pull"), S("?e"), pattern(508)]), K("where"), [S("?e"), K("node/name"), "n0"]]
    rows = await db.query(CURRENT, query, ())
    assert depth(rows[0][0]) == 510
    query[1] = L([S("pull"), S("?e"), pattern(509)])
    with pytest.raises(QueryError, match="pull result nested deeper than 510 levels"):
        await db.query(CURRENT, query, ())
    await peer.close()


@pytest.mark.parametrize("people,tags", [(10, 10), (11, 100)])
def test_a_pull_over_a_clique_fails_within_its_value_bound(start_transactor, people, tags):
    # Every path through the clique expands again: billions of maps without the bound. Run in a
    # process of its own to read its peak memory.
    t = start_transactor()
    code = f"""
        import asyncio, resource
        from vornix import _vornix
        from vornix._api import View
        from vornix.errors import QueryError
        from vornix.values import Keyword as K, Symbol as S, EdnList as L

        def attr(ident, vtype, many=False):
            card = "db.cardinality/many" if many else "db.cardinality/one"
            return {{K("db/ident"): K(ident), K("db/valueType"): K("db.type/" + vtype),
                     K("db/cardinality"): K(card)}}

        async def main():
            peer = await _vornix.connect_local(["{t.endpoint}"], database="clique")
            await peer.transact([attr("person/name", "string"), attr("person/friend", "ref", True),
                                 attr("person/tag", "string", True)])
            people = [{{K("db/id"): f"p{{i}}", K("person/name"): f"p{{i}}",
                        K("person/friend"): [f"p{{j}}" for j in range({people}) if j != i],
                        K("person/tag"): [f"t{{k}}" for k in range({tags})]}} for i in range({people})]
            report = await peer.transact(people)
            db = report.db_after
            pattern = [S("*"), {{K("person/friend"): S("...")}}]
            try:
                await db.pull(View(), pattern, report.tempids["p0"])
                print("pulled")
            except QueryError as e:
                print(e)
            query = [K("find"), L([S("pull"), S("?e"), pattern]), K("where"), [S("?e"), K("person/name")]]
            try:
                await db.query(View(), query, ())
                print("queried")
            except QueryError as e:
                print(e)
            await peer.close()
            print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024)

        asyncio.run(main())
        """
    # One malloc arena: the pull and the query may run on different read threads, and on a busy
    # machine often do; each thread's own arena would keep the memory its failed result freed, and
    # the peak would be the sum of both results rather than the larger.
    env = dict(os.environ, MALLOC_ARENA_MAX="1")
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=300, env=env)
    assert done.returncode == 0, done.stderr
    pulled, queried, peak_mb = done.stdout.splitlines()
    assert pulled.endswith("pull result larger than 4000000 values")
    assert queried.endswith("pull result larger than 4000000 values")
    assert int(peak_mb) < 1024, peak_mb
