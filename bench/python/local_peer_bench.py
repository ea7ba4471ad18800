"""The local peer from Python against the test transactor on loopback, in one run:

1. the round trip of a trivial query, beside an asyncio run_in_executor no-op (target: at most 2x);
2. transactions per second of one 10-datom entity each, submitted one after the other;
3. the people-and-movies dataset of the evaluation benchmarks at 100,000 entities, loaded through
   transact, then queried from Python beside Python's sqlite3 over the same facts in a typed
   entity-attribute-value table with (e, a, v) and (a, v, e) indexes (target: at most 1.0x for the
   joins, predicates and aggregates).

Run against the installed package, with the test transactor program of the C++ build:
    python3 bench/python/local_peer_bench.py [ENTITIES]
(VORNIX_TEST_TRANSACTOR names the program; build/tests/support/vornix_test_transactor_server by
default.)
"""

import asyncio
import os
import pathlib
import random
import sqlite3
import subprocess
import sys
import tempfile
import time

from vornix import _vornix
from vornix._api import View
from vornix.values import EdnList
from vornix.values import Keyword as K
from vornix.values import Symbol as S

NOW = View()
FAMILY = 50
GENRES = ["drama", "comedy", "horror", "action", "sci-fi", "noir", "musical", "western"]
ROOT = pathlib.Path(__file__).resolve().parents[2]


def attribute(ident, vtype, many=False, unique=False, index=False):
    form = {K("db/ident"): K(ident), K("db/valueType"): K("db.type/" + vtype),
            K("db/cardinality"): K("db.cardinality/many" if many else "db.cardinality/one")}
    if unique:
        form[K("db/unique")] = K("db.unique/identity")
    if index:
        form[K("db/index")] = True
    return form


SCHEMA = [
    attribute("person/name", "string", unique=True),
    attribute("person/born", "long", index=True),
    attribute("person/code", "string"),
    attribute("person/parent", "ref", many=True),
    attribute("movie/title", "string"),
    attribute("movie/year", "long", index=True),
    attribute("movie/rating", "double"),
    attribute("movie/genre", "keyword", many=True),
    attribute("movie/director", "ref"),
    attribute("movie/cast", "ref", many=True),
    attribute("movie/sequel", "ref"),
]


def movie_data(entities, seed=7):
    """People in families of 50 and movies, shaped as the C++ evaluation benchmarks' dataset."""
    rng = random.Random(seed)
    n_people = max(entities // 2, 1)
    n_movies = entities - n_people
    people = []
    for i in range(n_people):
        pos = i % FAMILY
        base = i - pos
        parents = []
        if pos > 0:
            parents.append(base + pos - 1 - rng.randrange(min(pos, 3)))
            if rng.randrange(4) == 0:
                other = base + rng.randrange(pos)
                if other != parents[0]:
                    parents.append(other)
        people.append({"name": f"person-{i}", "born": 1900 + rng.randrange(100),
                       "code": f"code-{(i * 7919) % n_people}", "parents": parents})
    movies = []
    for j in range(n_movies):
        genres = [rng.choice(GENRES)]
        if rng.randrange(2) == 0:
            second = rng.choice(GENRES)
            if second != genres[0]:
                genres.append(second)
        cast = []
        for _ in range(4 + rng.randrange(6)):
            p = rng.randrange(n_people)
            if p not in cast:
                cast.append(p)
        movies.append({"title": f"movie-{j}", "year": 1950 + rng.randrange(70), "rating": rng.randrange(100) / 10.0,
                       "genres": genres, "director": rng.randrange(n_people), "cast": cast,
                       "sequel": j + 1 if j + 1 < n_movies and j % 5 != 4 and rng.randrange(3) != 0 else None})
    return people, movies


def people_forms(people, start, end):
    """The transaction forms of people start to end, each with its temporary id p<i>."""
    forms = []
    for i in range(start, end):
        p = people[i]
        form = {K("db/id"): f"p{i}", K("person/name"): p["name"], K("person/born"): p["born"],
                K("person/code"): p["code"]}
        if p["parents"]:
            form[K("person/parent")] = [f"p{x}" for x in p["parents"]]
        forms.append(form)
    return forms


async def load(peer, people, movies, batch=2000):
    """Transacts the dataset; returns the entity ids of people and movies. Families and sequel
    chains never cross a batch (batch is a multiple of 50 and of 5)."""
    person_ids, movie_ids = [], []
    for start in range(0, len(people), batch):
        report = await peer.transact(people_forms(people, start, min(start + batch, len(people))))
        person_ids.extend(report.tempids[f"p{i}"] for i in range(start, min(start + batch, len(people))))
    for start in range(0, len(movies), batch):
        forms = []
        for j in range(start, min(start + batch, len(movies))):
            m = movies[j]
            form = {K("db/id"): f"m{j}", K("movie/title"): m["title"], K("movie/year"): m["year"],
                    K("movie/rating"): m["rating"], K("movie/genre"): [K("genre/" + g) for g in m["genres"]],
                    K("movie/director"): person_ids[m["director"]],
                    K("movie/cast"): [person_ids[c] for c in m["cast"]]}
            if m["sequel"] is not None:
                form[K("movie/sequel")] = f"m{m['sequel']}"
            forms.append(form)
        report = await peer.transact(forms)
        movie_ids.extend(report.tempids[f"m{j}"] for j in range(start, min(start + batch, len(movies))))
    return person_ids, movie_ids


def sqlite_eav(people, movies, person_ids, movie_ids):
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE datoms(e INTEGER NOT NULL, a INTEGER NOT NULL, v NOT NULL)")
    a = {ident: n for n, ident in enumerate(
        ["person/name", "person/born", "person/code", "person/parent", "movie/title", "movie/year", "movie/rating",
         "movie/genre", "movie/director", "movie/cast", "movie/sequel"], start=200)}
    rows = []
    for p, e in zip(people, person_ids):
        rows += [(e, a["person/name"], p["name"]), (e, a["person/born"], p["born"]), (e, a["person/code"], p["code"])]
        rows += [(e, a["person/parent"], person_ids[x]) for x in p["parents"]]
    for m, e in zip(movies, movie_ids):
        rows += [(e, a["movie/title"], m["title"]), (e, a["movie/year"], m["year"]),
                 (e, a["movie/rating"], m["rating"]), (e, a["movie/director"], person_ids[m["director"]])]
        rows += [(e, a["movie/genre"], ":genre/" + g) for g in m["genres"]]
        rows += [(e, a["movie/cast"], person_ids[c]) for c in m["cast"]]
        if m["sequel"] is not None:
            rows.append((e, a["movie/sequel"], movie_ids[m["sequel"]]))
    db.executemany("INSERT INTO datoms VALUES (?, ?, ?)", rows)
    db.execute("CREATE INDEX eav ON datoms(e, a, v)")
    db.execute("CREATE INDEX ave ON datoms(a, v, e)")
    db.execute("ANALYZE")
    return db, a, len(rows)


def cases(a):
    """Query, SQL over the EAV table (joins of a value to an entity written v = +e, as the C++
    benchmark does, so SQLite uses its (a, v, e) index), and the parameter of run i."""
    title, year, rating = [S("?m"), K("movie/title"), S("?t")], [S("?m"), K("movie/year"), S("?y")], \
        [S("?m"), K("movie/rating"), S("?r")]
    name = lambda i: f"person-{(i * 977) % 50000}"
    yr = lambda i: 1950 + i % 70
    return {
        "PointLookup": (
            [K("find"), S("?b"), S("."), K("in"), S("$"), S("?n"), K("where"),
             [S("?p"), K("person/name"), S("?n")], [S("?p"), K("person/born"), S("?b")]],
            f"SELECT b.v FROM datoms n JOIN datoms b ON b.e = n.e AND b.a = {a['person/born']} "
            f"WHERE n.a = {a['person/name']} AND n.v = ?", name),
        "Join2": (
            [K("find"), S("?t"), K("in"), S("$"), S("?n"), K("where"), [S("?p"), K("person/name"), S("?n")],
             [S("?m"), K("movie/director"), S("?p")], title],
            f"SELECT DISTINCT t.v FROM datoms n JOIN datoms d ON d.a = {a['movie/director']} AND d.v = +n.e "
            f"JOIN datoms t ON t.e = d.e AND t.a = {a['movie/title']} WHERE n.a = {a['person/name']} AND n.v = ?",
            name),
        "Join5": (
            [K("find"), S("?actor"), S("?t"), K("in"), S("$"), S("?y"), K("where"), year,
             [S("?m"), K("movie/genre"), K("genre/drama")], [S("?m"), K("movie/director"), S("?d")],
             [S("?d"), K("person/born"), S("?b")], [EdnList([S("<"), S("?b"), 1950])],
             [S("?m"), K("movie/cast"), S("?a")], [S("?a"), K("person/name"), S("?actor")], title],
            f"SELECT DISTINCT an.v, t.v FROM datoms y JOIN datoms g ON g.e = y.e AND g.a = {a['movie/genre']} "
            f"AND g.v = ':genre/drama' JOIN datoms d ON d.e = y.e AND d.a = {a['movie/director']} "
            f"JOIN datoms b ON b.e = d.v AND b.a = {a['person/born']} JOIN datoms c ON c.e = y.e "
            f"AND c.a = {a['movie/cast']} JOIN datoms an ON an.e = c.v AND an.a = {a['person/name']} "
            f"JOIN datoms t ON t.e = y.e AND t.a = {a['movie/title']} WHERE y.a = {a['movie/year']} "
            f"AND y.v = ? AND b.v < 1950", yr),
        "Predicates": (
            [K("find"), S("?t"), S("?r"), K("in"), S("$"), S("?y"), K("where"), year, rating,
             [EdnList([S(">"), S("?r"), 8.0])], title],
            f"SELECT DISTINCT t.v, r.v FROM datoms y JOIN datoms r ON r.e = y.e AND r.a = {a['movie/rating']} "
            f"JOIN datoms t ON t.e = y.e AND t.a = {a['movie/title']} WHERE y.a = {a['movie/year']} "
            f"AND y.v = ? AND r.v > 8.0", yr),
        "Aggregate": (
            [K("find"), S("?g"), EdnList([S("count"), S("?m")]), K("in"), S("$"), S("?y"), K("where"), year,
             [S("?m"), K("movie/genre"), S("?g")]],
            f"SELECT g.v, COUNT(*) FROM datoms y JOIN datoms g ON g.e = y.e AND g.a = {a['movie/genre']} "
            f"WHERE y.a = {a['movie/year']} AND y.v = ? GROUP BY g.v", yr),
    }


def start_transactor():
    program = os.environ.get("VORNIX_TEST_TRANSACTOR",
                             str(ROOT / "build" / "tests" / "support" / "vornix_test_transactor_server"))
    scenario = tempfile.NamedTemporaryFile("w", suffix=".scenario", delete=False)
    scenario.write("apply_forms\n")
    scenario.close()
    process = subprocess.Popen([program, scenario.name], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                               text=True)
    port = process.stdout.readline().strip()
    os.unlink(scenario.name)
    return process, f"http://127.0.0.1:{port}"


async def round_trip(peer, n=2000):
    db = await peer.db()
    query = [K("find"), S("?b"), S("."), K("in"), S("$"), S("?n"), K("where"),
             [S("?p"), K("person/name"), S("?n")], [S("?p"), K("person/born"), S("?b")]]
    loop = asyncio.get_running_loop()
    noop = lambda: None
    for _ in range(200):  # warm both paths
        await db.query(NOW, query, ("x",))
        await loop.run_in_executor(None, noop)
    best_query = best_executor = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(n):
            await db.query(NOW, query, ("x",))
        best_query = min(best_query, (time.perf_counter() - start) / n)
        start = time.perf_counter()
        for _ in range(n):
            await loop.run_in_executor(None, noop)
        best_executor = min(best_executor, (time.perf_counter() - start) / n)
    print(f"round trip of a trivial query: {best_query * 1e6:.1f} us; run_in_executor no-op: "
          f"{best_executor * 1e6:.1f} us; ratio {best_query / best_executor:.2f} (target <= 2)")


async def transact_throughput(peer, n=300):
    await peer.transact([attribute(f"bench/f{k}", "long") for k in range(10)])
    forms = [[{K(f"bench/f{k}"): i * 10 + k for k in range(10)}] for i in range(n)]
    start = time.perf_counter()
    for f in forms:
        await peer.transact(f)
    took = time.perf_counter() - start
    print(f"transact from Python: {n / took:,.0f} transactions/s of 10 datoms ({took / n * 1e3:.2f} ms each)")


async def movies(peer, entities, runs=64):
    people, movies_ = movie_data(entities)
    start = time.perf_counter()
    person_ids, movie_ids = await load(peer, people, movies_)
    took = time.perf_counter() - start
    sql, a, n_rows = sqlite_eav(people, movies_, person_ids, movie_ids)
    db = await peer.sync()
    stats = await db.stats(NOW)
    print(f"loaded {entities:,} entities through transact in {took:.1f} s: {stats.datom_count:,} datoms "
          f"({n_rows:,} rows in SQLite)")
    for name, (query, statement, param) in cases(a).items():
        for i in range(4):  # warm
            await db.query(NOW, query, (param(i),))
            sql.execute(statement, (param(i),)).fetchall()
        vx = lite = 0.0
        results = 0
        for i in range(runs):
            p = param(i)
            start = time.perf_counter()
            r = await db.query(NOW, query, (p,))
            vx += time.perf_counter() - start
            start = time.perf_counter()
            rows = sql.execute(statement, (p,)).fetchall()
            lite += time.perf_counter() - start
            n = 0 if r is None else (1 if not isinstance(r, list) else len(r))
            assert n == len(rows) or name == "PointLookup", (name, p, n, len(rows))
            results += len(rows)
        print(f"{name:12} vornix {vx / runs * 1e6:9.1f} us  sqlite3 {lite / runs * 1e6:9.1f} us  "
              f"ratio {vx / lite:5.2f}  ({results / runs:.1f} rows)")


async def main(entities):
    process, endpoint = start_transactor()
    try:
        peer = await _vornix.connect_local([endpoint], database="bench")
        await peer.transact(SCHEMA)
        await round_trip(peer)
        await transact_throughput(peer)
        await movies(peer, entities)
        await peer.close()
    finally:
        process.terminate()
        process.wait()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 100_000))
