"""The both-free closures of bench/query/recursion_bench.cc in DuckDB, as recursive CTEs.

The same edges as the C++ benchmark (splitmix64 drawn here again, seed 41): the complete digraph
of 80 nodes, a random digraph of 3,000 nodes and 9,000 edges, and one of 300 nodes and 900 edges
for the closure with two recursive calls, which SQL writes linearly. Each query runs in one
thread (the C++ rows use one core); the best of several rounds is printed with the count, which
must equal the label of the C++ row of the same name.

    python3 -m venv build/bench-venv && build/bench-venv/bin/pip install duckdb
    taskset -c 7 build/bench-venv/bin/python bench/python/recursion_duckdb.py [ROUNDS]
"""

import sys
import time

import duckdb

MASK = (1 << 64) - 1
ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 5


def splitmix64(seed):
    state = seed
    while True:
        state = (state + 0x9E3779B97F4A7C15) & MASK
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        yield z ^ (z >> 31)


def random_edges(nodes, count, seed=41):
    rng = splitmix64(seed)
    edges = set()
    while len(edges) < count:
        u = 1 + next(rng) % nodes
        v = 1 + next(rng) % nodes
        if u != v:
            edges.add((u, v))
    return sorted(edges)


def complete_edges(nodes):
    return [(u, v) for u in range(1, nodes + 1) for v in range(1, nodes + 1) if u != v]


CLOSURE = (
    "WITH RECURSIVE r(a, b) AS (SELECT src, dst FROM edge "
    "UNION SELECT e.src, r.b FROM r JOIN edge e ON e.dst = r.a) SELECT count(*) FROM r"
)

CASES = [
    ("Right/k80/free", lambda: complete_edges(80)),
    ("Right/random3000/free", lambda: random_edges(3000, 9000)),
    ("TwoCalls/random300/free", lambda: random_edges(300, 900)),
]


def main():
    print(f"duckdb {duckdb.__version__}, 1 thread, best of {ROUNDS}")
    for name, make in CASES:
        con = duckdb.connect()
        con.execute("SET threads = 1")
        con.execute("CREATE TABLE edge(src INTEGER NOT NULL, dst INTEGER NOT NULL)")
        con.executemany("INSERT INTO edge VALUES (?, ?)", make())
        best = float("inf")
        count = None
        for _ in range(ROUNDS):
            start = time.perf_counter()
            count = con.execute(CLOSURE).fetchone()[0]
            best = min(best, time.perf_counter() - start)
        print(f"{name:28s} {best * 1000:10.1f} ms  {count}")
        con.close()


if __name__ == "__main__":
    main()
