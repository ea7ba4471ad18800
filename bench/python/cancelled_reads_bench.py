"""Cancelled and heavy reads of the local peer from Python, against the test transactor on loopback:

1. stop latency: every thread of the read pool busy with a runaway query (an unbounded counting
   rule), all of them cancelled at once, then the time until a trivial query gets a thread and
   answers; that is, until one cancelled evaluation has stopped (target: 50 ms);
2. stats() right after cancelling 8 runaway queries, beside stats() on an idle peer
   (target: 100 ms);
3. a one-datom transact while 12 runaway queries run, beside the same transact on an idle peer
   (target: at most 3x).

Run against the installed package, with the test transactor program of the C++ build:
    python3 bench/python/cancelled_reads_bench.py [ROUNDS]
"""

import asyncio
import os
import statistics
import sys
import time

from vornix import _vornix
from vornix._api import View
from vornix.values import EdnList as L
from vornix.values import Keyword as K
from vornix.values import Symbol as S

from local_peer_bench import start_transactor

NOW = View()
COUNTING = [
    [L([S("nat"), S("?n")]), [L([S("ground"), 0]), S("?n")]],
    [L([S("nat"), S("?m")]), L([S("nat"), S("?n")]), [L([S("inc"), S("?n")]), S("?m")]],
]
RUNAWAY = [K("find"), L([S("count"), S("?n")]), K("in"), S("$"), S("%"), K("where"), L([S("nat"), S("?n")])]
TRIVIAL = [K("find"), S("?e"), K("where"), [S("?e"), K("db/ident"), K("db/ident")]]
SCHEMA = [{K("db/ident"): K("item/n"), K("db/valueType"): K("db.type/long"),
           K("db/cardinality"): K("db.cardinality/one")}]


def ms(seconds):
    return f"{seconds * 1000:8.2f} ms"


async def timed(awaitable):
    start = time.perf_counter()
    await awaitable
    return time.perf_counter() - start


async def runaways(db, n):
    futures = [db.query(NOW, RUNAWAY, (COUNTING,)) for _ in range(n)]
    await asyncio.sleep(0.3)  # let them all get going
    return futures


async def cancel(futures):
    for f in futures:
        f.cancel()
    await asyncio.gather(*futures, return_exceptions=True)


async def stop_latency(db, rounds):
    permits = max(1, (os.cpu_count() or 2) - 1)
    times = []
    for _ in range(rounds):
        running = await runaways(db, permits)
        start = time.perf_counter()
        for f in running:
            f.cancel()
        await db.query(NOW, TRIVIAL, ())
        times.append(time.perf_counter() - start)
        await asyncio.gather(*running, return_exceptions=True)
    print(f"stop latency, {permits} runaways cancelled: median {ms(statistics.median(times))}"
          f"  max {ms(max(times))}")


async def stats_after_cancels(db, rounds):
    idle = [await timed(db.stats(NOW)) for _ in range(rounds)]
    after = []
    for _ in range(rounds):
        running = await runaways(db, 8)
        await cancel(running)
        after.append(await timed(db.stats(NOW)))
    print(f"stats() idle:                 median {ms(statistics.median(idle))}  max {ms(max(idle))}")
    print(f"stats() after 8 cancels:      median {ms(statistics.median(after))}  max {ms(max(after))}")


async def transact_under_load(peer, db, rounds):
    async def one(i):
        return await timed(peer.transact([{K("item/n"): i}]))

    idle = [await one(i) for i in range(rounds)]
    running = await runaways(db, 12)
    loaded = [await one(rounds + i) for i in range(rounds)]
    await cancel(running)
    ratio = statistics.median(loaded) / statistics.median(idle)
    print(f"transact idle:                median {ms(statistics.median(idle))}")
    print(f"transact under 12 runaways:   median {ms(statistics.median(loaded))}  ({ratio:.2f}x idle)")


async def main(rounds):
    process, endpoint = start_transactor()
    try:
        peer = await _vornix.connect_local([endpoint], database="bench")
        db = (await peer.transact(SCHEMA)).db_after
        await stop_latency(db, rounds)
        await stats_after_cancels(db, rounds)
        await transact_under_load(peer, db, rounds)
        await peer.close()
    finally:
        process.terminate()
        process.wait()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 10))
