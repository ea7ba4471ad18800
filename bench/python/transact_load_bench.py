"""Loading people from Python through transact against the test transactor on loopback, beside
Python's sqlite3 inserting the same rows into an entity-attribute-value table, in one run.

The people are those of the local-peer benchmark's dataset (name, birth year, code and parents,
about 4.2 datoms each), sent in transactions of 2,000 people with WINDOW transactions in flight
from one peer (target: at least 300,000 datoms/s at 200,000 people). SQLite inserts the same
(e, a, v) rows with executemany in one transaction into a table that already has the (e, a, v)
and (a, v, e) indexes, as a database that indexes every write does. Both get their input built
before the clock starts: the forms for transact, the rows for SQLite. The CPU time of the event
loop's thread, of the peer's other threads and of the transactor during the load is printed too,
since on a busy machine the wall time mostly shows the others' load.

Run against the installed package, with the test transactor program of the C++ build:
    python3 bench/python/transact_load_bench.py [PEOPLE] [WINDOW]
(VORNIX_TEST_TRANSACTOR names the program; build/tests/support/vornix_test_transactor_server by
default.)
"""

import asyncio
import os
import sqlite3
import sys
import time

from vornix import _vornix
from vornix._api import View
from vornix.values import Keyword as K

sys.path.insert(0, __import__("os").path.dirname(__file__))
from local_peer_bench import SCHEMA, movie_data, people_forms, start_transactor  # noqa: E402

BATCH = 2000
K_ID = K("db/id")


async def load(peer, batches, window):
    """Transacts the batches of forms with `window` transactions in flight; returns the entity ids
    of the people in order. A family never crosses a batch, so every parent is a temporary id of the
    same transaction."""
    ids = [None] * len(batches)
    in_flight = set()

    async def one(k):
        report = await peer.transact(batches[k])
        ids[k] = [report.tempids[f[K_ID]] for f in batches[k]]

    for k in range(len(batches)):
        if len(in_flight) >= window:
            done, in_flight = await asyncio.wait(in_flight, return_when=asyncio.FIRST_COMPLETED)
            for d in done:
                d.result()
        in_flight.add(asyncio.ensure_future(one(k)))
    for d in asyncio.as_completed(in_flight):
        await d
    return [e for batch in ids for e in batch]


def thread_cpu(pid):
    """CPU seconds of each live thread of a process."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            fields = open(f"/proc/{pid}/task/{tid}/stat").read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        out[tid] = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return out


def process_cpu(pid):
    """CPU seconds of a process, its ended threads included."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def eav_rows(people, ids):
    a = {"person/name": 200, "person/born": 201, "person/code": 202, "person/parent": 203}
    rows = []
    for p, e in zip(people, ids):
        rows += [(e, a["person/name"], p["name"]), (e, a["person/born"], p["born"]), (e, a["person/code"], p["code"])]
        rows += [(e, a["person/parent"], ids[x]) for x in p["parents"]]
    return rows


def sqlite_insert(rows):
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE datoms(e INTEGER NOT NULL, a INTEGER NOT NULL, v NOT NULL)")
    db.execute("CREATE INDEX eav ON datoms(e, a, v)")
    db.execute("CREATE INDEX ave ON datoms(a, v, e)")
    start = time.perf_counter()
    with db:
        db.executemany("INSERT INTO datoms VALUES (?, ?, ?)", rows)
    return time.perf_counter() - start


async def main(n_people, window):
    people, _ = movie_data(2 * n_people)
    batches = [people_forms(people, s, min(s + BATCH, n_people)) for s in range(0, n_people, BATCH)]
    process, endpoint = start_transactor()
    try:
        peer = await _vornix.connect_local([endpoint], database="bench")
        await peer.transact(SCHEMA)
        me = str(os.getpid())
        before, tx_before = thread_cpu(os.getpid()), process_cpu(process.pid)
        start = time.perf_counter()
        ids = await load(peer, batches, window)
        took = time.perf_counter() - start
        after, tx_after = thread_cpu(os.getpid()), process_cpu(process.pid)
        loop_cpu = after[me] - before[me]
        peer_cpu = sum(v - before.get(t, 0) for t, v in after.items() if t != me)
        db = await peer.sync()
        stats = await db.stats(View())
        await peer.close()
    finally:
        process.terminate()
        process.wait()
    rows = eav_rows(people, ids)
    lite = sqlite_insert(rows)
    print(f"loaded {n_people:,} people through transact, {window} transactions of {BATCH:,} in flight: "
          f"{len(rows):,} datoms in {took:.2f} s, {len(rows) / took:,.0f} datoms/s (target >= 300,000); "
          f"{stats.datom_count:,} datoms in the database")
    print(f"CPU during the load: event loop thread {loop_cpu:.2f} s ({loop_cpu / len(rows) * 1e9:.0f} ns per datom), "
          f"the peer's other threads {peer_cpu:.2f} s, the transactor {tx_after - tx_before:.2f} s")
    print(f"sqlite3 inserting the same {len(rows):,} rows into an indexed EAV table: {lite:.2f} s, "
          f"{len(rows) / lite:,.0f} rows/s; vornix/sqlite3 time ratio {took / lite:.2f}")


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 200_000,
                     int(sys.argv[2]) if len(sys.argv) > 2 else 4))
