"""_roundtrip of the 10,000-row mixed result that codec_bench.cc measures in C++.

Run against the installed package:  python3 bench/protocol/roundtrip_bench.py
"""

import random
import sys
import time
import uuid
from datetime import datetime, timedelta, timezone

from vornix import _vornix
from vornix.values import EntityId, Keyword

ROWS = 10_000
VALUES_PER_ROW = 9 + 5  # as in codec_bench.cc: nine scalars and a two-entry map


def make_result():
    rng = random.Random(7)
    names = ["alice", "bob", "carol", "dave", "eve", "mallory", "trent"]
    attrs = [Keyword(a) for a in ("person/name", "person/age", "order/total", "order/status")]
    base = datetime(2023, 11, 14, 22, 13, 20, tzinfo=timezone.utc)
    a, b = Keyword("a"), Keyword("b")
    return [
        [
            rng.randrange(1_000_000),
            rng.randrange(100_000) / 7.0,
            f"{rng.choice(names)}-{i % 500}",
            rng.choice(attrs),
            bool(rng.randrange(2)),
            None,
            base + timedelta(milliseconds=rng.randrange(1_000_000)),
            uuid.UUID(int=rng.getrandbits(128)),
            EntityId((2 << 42) + i),
            {a: i, b: -i},
        ]
        for i in range(ROWS)
    ]


def main():
    value = make_result()
    assert _vornix._roundtrip(value) == value
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        _vornix._roundtrip(value)
        best = min(best, time.perf_counter() - start)
    print(f"_roundtrip of {ROWS} rows: best of {runs}: {best * 1e3:.1f} ms, "
          f"{ROWS / best:,.0f} rows/s, {ROWS * VALUES_PER_ROW / best:,.0f} values/s")


if __name__ == "__main__":
    main()
