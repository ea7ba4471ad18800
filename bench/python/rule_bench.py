"""Recursive rules from Python over cyclic graphs, beside Python's sqlite3 on the same edges.

Two graphs, each loaded through transact into a local peer that follows the test transactor on
loopback: the complete digraph of 30 nodes (:c/id, :c/to) and a random digraph of 300 nodes and
900 distinct edges, seed 33 (:r/id, :r/to). The transitive closure, written right-recursively
and left-recursively, is called in three shapes: first argument bound (from one node), second
bound for every node ([?t :r/id _] (reach ?x ?t)), both free. SQLite computes the same counts
with WITH RECURSIVE ... UNION over a table edge(src, dst) indexed both ways. The best of several
rounds is kept. A query that takes longer than a limit (60 s, or the first argument in seconds) is
cancelled and reported as not finished. Target: every shape at most 3x SQLite.

Run against the installed package, with the test transactor program of the C++ build:
    python3 bench/python/rule_bench.py [LIMIT]
(VORNIX_TEST_TRANSACTOR names the program; build/tests/support/vornix_test_transactor_server by
default.)
"""

import asyncio
import random
import sqlite3
import sys
import time

from local_peer_bench import start_transactor
from vornix import _vornix
from vornix._api import View
from vornix.values import EdnList
from vornix.values import Keyword as K
from vornix.values import Symbol as S

NOW = View()
ROUNDS = 5
LIMIT = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0


def complete_digraph(n=30):
    return n, [(u, v) for u in range(n) for v in range(n) if u != v]


def random_digraph(n=300, m=900, seed=33):
    rng = random.Random(seed)
    edges = set()
    while len(edges) < m:
        u, v = rng.randrange(n), rng.randrange(n)
        if u != v:
            edges.add((u, v))
    return n, sorted(edges)


def call(*terms):
    return EdnList([S(t) for t in terms])


def rules(ns, left):
    to = K(f"{ns}/to")
    base = [call("reach", "?a", "?b"), [S("?a"), to, S("?b")]]
    if left:
        step = [call("reach", "?a", "?b"), call("reach", "?a", "?c"), [S("?c"), to, S("?b")]]
    else:
        step = [call("reach", "?a", "?b"), [S("?a"), to, S("?c")], call("reach", "?c", "?b")]
    return [base, step]


def queries(ns):
    agg = lambda f, v: EdnList([S(f), S(v)])
    return {
        "first bound": [K("find"), agg("count", "?b"), S("."), K("in"), S("$"), S("%"), S("?a"),
                        K("where"), call("reach", "?a", "?b")],
        "second bound": [K("find"), agg("count-distinct", "?x"), S("."), K("in"), S("$"), S("%"),
                         K("where"), [S("?t"), K(f"{ns}/id"), S("_")], call("reach", "?x", "?t")],
        "both free": [K("find"), agg("count", "?a"), S("."), K("with"), S("?b"), K("in"), S("$"),
                      S("%"), K("where"), call("reach", "?a", "?b")],
    }


def sqlite_queries(start):
    closure = ("WITH RECURSIVE r(a, b) AS (SELECT src, dst FROM edge UNION "
               "SELECT e.src, r.b FROM edge e JOIN r ON e.dst = r.a) ")
    return {
        "first bound": (f"WITH RECURSIVE r(x) AS (SELECT dst FROM edge WHERE src = {start} UNION "
                        "SELECT e.dst FROM edge e JOIN r ON e.src = r.x) SELECT count(*) FROM r"),
        "second bound": closure + "SELECT count(DISTINCT a) FROM r",
        "both free": closure + "SELECT count(*) FROM r",
    }


async def load(peer, ns, n, edges):
    await peer.transact([
        {K("db/ident"): K(f"{ns}/id"), K("db/valueType"): K("db.type/long"),
         K("db/cardinality"): K("db.cardinality/one")},
        {K("db/ident"): K(f"{ns}/to"), K("db/valueType"): K("db.type/ref"),
         K("db/cardinality"): K("db.cardinality/many")},
    ])
    report = await peer.transact([{K("db/id"): f"n{i}", K(f"{ns}/id"): i} for i in range(n)])
    ids = [report.tempids[f"n{i}"] for i in range(n)]
    await peer.transact([[K("db/add"), ids[u], K(f"{ns}/to"), ids[v]] for u, v in edges])
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE edge(src INTEGER NOT NULL, dst INTEGER NOT NULL)")
    db.executemany("INSERT INTO edge VALUES (?, ?)", [(ids[u], ids[v]) for u, v in edges])
    db.execute("CREATE INDEX edge_src ON edge(src, dst)")
    db.execute("CREATE INDEX edge_dst ON edge(dst, src)")
    return ids, db


async def best(f):
    """The result and the best time of a few rounds; None for both past the limit."""
    result, times = None, []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        try:
            result = await asyncio.wait_for(f(), LIMIT)
        except asyncio.TimeoutError:
            return None, None
        times.append(time.perf_counter() - start)
    return result, min(times)


async def graph(peer, name, ns, n, edges):
    ids, sql = await load(peer, ns, n, edges)
    db = await peer.db()
    print(f"\n{name}: {n} nodes, {len(edges)} edges")
    print(f"{'shape':14} {'form':6} {'vornix ms':>10} {'sqlite ms':>10} {'ratio':>6}  result")
    lite = sqlite_queries(ids[0])
    for shape, query in queries(ns).items():
        async def on_sqlite():
            return sql.execute(lite[shape]).fetchone()[0]
        expected, sqlite_s = await best(on_sqlite)
        for left in (False, True):
            args = (rules(ns, left),) + ((ids[0],) if shape == "first bound" else ())
            got, vornix_s = await best(lambda: db.query(NOW, query, args))
            form = "left" if left else "right"
            if vornix_s is None:
                print(f"{shape:14} {form:6} did not finish in {LIMIT:g} s (sqlite {sqlite_s * 1e3:.2f} ms)")
                continue
            mark = "" if got == expected else f"  (sqlite {expected})"
            print(f"{shape:14} {form:6} {vornix_s * 1e3:10.2f} "
                  f"{sqlite_s * 1e3:10.2f} {vornix_s / sqlite_s:6.2f}  {got}{mark}")


async def main():
    process, endpoint = start_transactor()
    try:
        peer = await _vornix.connect_local([endpoint], database="graphs")
        await graph(peer, "complete digraph", "c", *complete_digraph())
        await graph(peer, "random digraph", "r", *random_digraph())
        await peer.close()
    finally:
        process.terminate()
        process.wait()


if __name__ == "__main__":
    asyncio.run(main())
