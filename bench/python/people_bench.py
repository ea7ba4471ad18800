"""Queries over people from Python in one process, beside Python's sqlite3 on the same facts.

People have five attributes, each with :db/index: name and last name (eight of each), sex (two
keywords), age (0-99) and salary (0-99,999). At each size the people are loaded through transact
into a local peer that follows the test transactor on loopback, and into two SQLite layouts in
memory: a typed entity-attribute-value table with (e, a, v) and (a, v, e) indexes, and a row table
with an index per column. Each query runs from Python in the same loop for every engine; the best
of several rounds is kept. Also measured: the fixed cost of one awaitable (a query that finds
nothing) beside `loop.run_in_executor` with a no-op.

Targets: every query at most 1.0x SQLite-EAV and at most 1.5x the SQLite row table at each size;
the cost per returned row flat from the smallest size to the largest; one awaitable at most 1.5x
the executor no-op.

Run against the installed package, with the test transactor program of the C++ build:
    python3 bench/python/people_bench.py [SIZES]     # SIZES like 20000,100000 (the default)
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
NAMES = ["Ivan", "Petr", "Sergei", "Oleg", "Yuri", "Dmitry", "Fedor", "Denis"]
LASTS = ["Ivanov", "Petrov", "Sidorov", "Kovalev", "Kuznetsov", "Voronoi", "Popov", "Orlov"]
ATTRS = {"name": 1, "last": 2, "sex": 3, "age": 4, "salary": 5}  # attribute numbers in SQLite


def attribute(ident, vtype):
    return {K("db/ident"): K(ident), K("db/valueType"): K("db.type/" + vtype),
            K("db/cardinality"): K("db.cardinality/one"), K("db/index"): True}


SCHEMA = [attribute("name", "string"), attribute("last", "string"), attribute("sex", "keyword"),
          attribute("age", "long"), attribute("salary", "long")]


def people(n, seed=20):
    rng = random.Random(seed)
    return [{"name": rng.choice(NAMES), "last": rng.choice(LASTS), "sex": rng.choice(["male", "female"]),
             "age": rng.randrange(100), "salary": rng.randrange(100_000)} for _ in range(n)]


async def load(peer, rows, batch=5000):
    ids = []
    for start in range(0, len(rows), batch):
        forms = []
        for i in range(start, min(start + batch, len(rows))):
            p = rows[i]
            forms.append({K("db/id"): f"p{i}", K("name"): p["name"], K("last"): p["last"],
                          K("sex"): K(p["sex"]), K("age"): p["age"], K("salary"): p["salary"]})
        report = await peer.transact(forms)
        ids.extend(report.tempids[f"p{i}"] for i in range(start, min(start + batch, len(rows))))
    return ids


def sqlite_eav(rows, ids):
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE datoms(e INTEGER NOT NULL, a INTEGER NOT NULL, v NOT NULL)")
    facts = []
    for p, e in zip(rows, ids):
        facts += [(e, ATTRS["name"], p["name"]), (e, ATTRS["last"], p["last"]), (e, ATTRS["sex"], ":" + p["sex"]),
                  (e, ATTRS["age"], p["age"]), (e, ATTRS["salary"], p["salary"])]
    db.executemany("INSERT INTO datoms VALUES (?, ?, ?)", facts)
    db.execute("CREATE INDEX eav ON datoms(e, a, v)")
    db.execute("CREATE INDEX ave ON datoms(a, v, e)")
    db.execute("ANALYZE")
    return db


def sqlite_rows(rows, ids):
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE person(id INTEGER PRIMARY KEY, name TEXT, last TEXT, sex TEXT, age INTEGER, "
               "salary INTEGER)")
    db.executemany("INSERT INTO person VALUES (?, ?, ?, ?, ?, ?)",
                   [(e, p["name"], p["last"], ":" + p["sex"], p["age"], p["salary"]) for p, e in zip(rows, ids)])
    for column in ["name", "last", "sex", "age", "salary"]:
        db.execute(f"CREATE INDEX person_{column} ON person({column})")
    db.execute("ANALYZE")
    return db


def cases():
    """Name: (query, arguments, SQL over the EAV table, SQL over the row table, SQL parameters)."""
    e, a, s, l, m = S("?e"), S("?a"), S("?s"), S("?l"), S("?min")
    n = ATTRS
    return {
        "q1": ([K("find"), e, K("where"), [e, K("name"), "Ivan"]], (),
               f"SELECT e FROM datoms WHERE a = {n['name']} AND v = 'Ivan'",
               "SELECT id FROM person WHERE name = 'Ivan'", ()),
        "q2": ([K("find"), e, a, K("where"), [e, K("name"), "Ivan"], [e, K("age"), a]], (),
               f"SELECT n.e, g.v FROM datoms n JOIN datoms g ON g.e = n.e AND g.a = {n['age']} "
               f"WHERE n.a = {n['name']} AND n.v = 'Ivan'",
               "SELECT id, age FROM person WHERE name = 'Ivan'", ()),
        "q4": ([K("find"), e, l, a, K("where"), [e, K("name"), "Ivan"], [e, K("last"), l], [e, K("age"), a],
                [e, K("sex"), K("male")]], (),
               f"SELECT n.e, l.v, g.v FROM datoms n JOIN datoms l ON l.e = n.e AND l.a = {n['last']} "
               f"JOIN datoms g ON g.e = n.e AND g.a = {n['age']} "
               f"JOIN datoms x ON x.e = n.e AND x.a = {n['sex']} AND x.v = ':male' "
               f"WHERE n.a = {n['name']} AND n.v = 'Ivan'",
               "SELECT id, last, age FROM person WHERE name = 'Ivan' AND sex = ':male'", ()),
        "qpred1": ([K("find"), e, s, K("where"), [e, K("salary"), s], [EdnList([S(">"), s, 50000])]], (),
                   f"SELECT e, v FROM datoms WHERE a = {n['salary']} AND v > 50000",
                   "SELECT id, salary FROM person WHERE salary > 50000", ()),
        "qpred2": ([K("find"), e, s, K("in"), S("$"), m, K("where"), [e, K("salary"), s],
                    [EdnList([S(">"), s, m])]], (50000,),
                   f"SELECT e, v FROM datoms WHERE a = {n['salary']} AND v > ?",
                   "SELECT id, salary FROM person WHERE salary > ?", (50000,)),
    }


async def best_of(run, rounds, repeat):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(repeat):
            await run()
        best = min(best, (time.perf_counter() - start) / repeat)
    return best


async def awaitable_cost(db):
    query = [K("find"), S("?e"), K("where"), [S("?e"), K("name"), "nobody"]]
    loop = asyncio.get_running_loop()
    noop = lambda: None

    async def one_query():
        await db.query(NOW, query, ())

    async def one_executor():
        await loop.run_in_executor(None, noop)

    for _ in range(300):  # warm both paths
        await one_query()
        await one_executor()
    q = await best_of(one_query, 7, 2000)
    x = await best_of(one_executor, 7, 2000)
    print(f"one awaitable (a query finding nothing): {q * 1e6:.1f} us; run_in_executor no-op: {x * 1e6:.1f} us; "
          f"ratio {q / x:.2f} (target <= 1.5)")


async def size(peer, n, per_row):
    rows = people(n, seed=n)
    start = time.perf_counter()
    ids = await load(peer, rows)
    took = time.perf_counter() - start
    eav, table = sqlite_eav(rows, ids), sqlite_rows(rows, ids)
    db = await peer.sync()
    print(f"\n{n:,} people ({n * 5:,} datoms) loaded through transact in {took:.1f} s")
    print(f"{'query':8} {'rows':>7} {'vornix us':>10} {'eav us':>9} {'row us':>9} {'vs eav':>7} {'vs row':>7} "
          f"{'ns/row':>7}")
    for name, (query, args, eav_sql, row_sql, params) in cases().items():
        result = await db.query(NOW, query, args)
        expect = len(eav.execute(eav_sql, params).fetchall())
        assert len(result) == expect == len(table.execute(row_sql, params).fetchall()), (name, len(result), expect)
        repeat = max(2, min(200, 2_000_000 // (n // 4 + len(result) * 20 + 1000)))

        async def ours():
            await db.query(NOW, query, args)

        async def over_eav():
            eav.execute(eav_sql, params).fetchall()

        async def over_rows():
            table.execute(row_sql, params).fetchall()

        v, se, sr = (await best_of(ours, 5, repeat), await best_of(over_eav, 5, repeat),
                     await best_of(over_rows, 5, repeat))
        per_row.setdefault(name, []).append((n, v / max(len(result), 1)))
        print(f"{name:8} {len(result):7,} {v * 1e6:10.1f} {se * 1e6:9.1f} {sr * 1e6:9.1f} {v / se:7.2f} {v / sr:7.2f} "
              f"{v / max(len(result), 1) * 1e9:7.0f}")


async def main(sizes):
    per_row = {}
    for k, n in enumerate(sizes):
        # A transactor per size, so that each database holds only its own people.
        process, endpoint = start_transactor()
        try:
            peer = await _vornix.connect_local([endpoint], database="people")
            await peer.transact(SCHEMA)
            if k == 0:
                await awaitable_cost(await peer.sync())
            await size(peer, n, per_row)
            await peer.close()
        finally:
            process.terminate()
            process.wait()
    if len(sizes) > 1:
        print("\ncost per returned row, largest size over smallest (target: about 1.0)")
        for name, points in per_row.items():
            print(f"{name:8} {points[-1][1] / points[0][1]:.2f}")


if __name__ == "__main__":
    asyncio.run(main([int(x) for x in (sys.argv[1] if len(sys.argv) > 1 else "20000,100000").split(",")]))
