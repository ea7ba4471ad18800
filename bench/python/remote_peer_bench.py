"""The remote peer from Python against the test peer server on loopback, in one run: a point query
through the remote peer, the same query on a local peer of the same database, and the same
request sent bare from Python's own gRPC client (grpcio, the package's bench extra) to the same
server, so that both pay the same server work (target: the remote query at most 1.5x the bare
call). A bare unary DbStats call is shown beside them as the floor of a call on loopback.

Run against the installed package (pip install .[bench]), with the test transactor and test peer
server programs of the C++ build:
    python3 bench/python/remote_peer_bench.py [MOVIES]
(VORNIX_TEST_TRANSACTOR and VORNIX_TEST_PEER_SERVER name the programs; build/tests/support/ by
default.)
"""

import asyncio
import os
import pathlib
import subprocess
import sys
import tempfile
import time

from vornix import _vornix
from vornix._api import View
from vornix.values import Keyword as K
from vornix.values import Symbol as S

NOW = View()
ROOT = pathlib.Path(__file__).resolve().parents[2]
SUPPORT = ROOT / "build" / "tests" / "support"
DATABASE = "films"


def start(args):
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stdin=subprocess.PIPE, text=True)
    port = process.stdout.readline().strip()
    if not port.isdigit():
        process.kill()
        raise RuntimeError(f"{args[0]} printed no port: {port!r}")
    return process, f"http://127.0.0.1:{port}"


def start_transactor():
    program = os.environ.get("VORNIX_TEST_TRANSACTOR", str(SUPPORT / "vornix_test_transactor_server"))
    scenario = tempfile.NamedTemporaryFile("w", suffix=".scenario", delete=False)
    scenario.write("apply_forms\n")
    scenario.close()
    try:
        return start([program, scenario.name])
    finally:
        os.unlink(scenario.name)


def start_peer_server(transactor):
    program = os.environ.get("VORNIX_TEST_PEER_SERVER", str(SUPPORT / "vornix_test_peer_server_program"))
    return start([program, transactor, DATABASE])


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def field(tag, payload):
    return bytes([tag << 3 | 2]) + varint(len(payload)) + payload


async def timed(call, n):
    for _ in range(200):  # warm up
        await call()
    best = float("inf")
    for _ in range(5):
        begin = time.perf_counter()
        for _ in range(n):
            await call()
        best = min(best, (time.perf_counter() - begin) / n)
    return best


async def main(movies, n=2000):
    transactor, tx_endpoint = start_transactor()
    server, server_endpoint = start_peer_server(tx_endpoint)
    try:
        remote = await _vornix.connect_remote(server_endpoint, database=DATABASE)
        local = await _vornix.connect_local([tx_endpoint], database=DATABASE)
        await remote.transact([
            {K("db/ident"): K("movie/title"), K("db/valueType"): K("db.type/string"),
             K("db/cardinality"): K("db.cardinality/one")},
            {K("db/ident"): K("movie/year"), K("db/valueType"): K("db.type/long"),
             K("db/cardinality"): K("db.cardinality/one"), K("db/index"): True},
        ])
        for start_at in range(0, movies, 1000):
            await remote.transact([{K("movie/title"): f"movie-{i}", K("movie/year"): 1950 + i % 70}
                                   for i in range(start_at, min(start_at + 1000, movies))])
        query = [K("find"), S("?y"), S("."), K("in"), S("$"), S("?t"), K("where"),
                 [S("?m"), K("movie/title"), S("?t")], [S("?m"), K("movie/year"), S("?y")]]
        title = (f"movie-{movies // 2}",)
        rdb, ldb = await remote.db(), await local.sync()
        assert await rdb.query(NOW, query, title) == await ldb.query(NOW, query, title)

        remote_s = await timed(lambda: rdb.query(NOW, query, title), n)
        local_s = await timed(lambda: ldb.query(NOW, query, title), n)
        print(f"point query over {movies} movies: remote peer {remote_s * 1e6:.1f} us, "
              f"local peer {local_s * 1e6:.1f} us")
        try:
            import grpc
        except ImportError:
            print("bare unary call: grpcio is not installed (pip install .[bench]); no ratio")
            return
        # The request the remote peer sent, as the server logged it.
        server.stdin.write("last Query\n")
        server.stdin.flush()
        query_request = bytes.fromhex(server.stdout.readline().strip())
        stats_request = field(1, field(1, DATABASE.encode()))  # DbStatsRequest {view_spec {database}}
        async with grpc.aio.insecure_channel(server_endpoint.removeprefix("http://")) as channel:
            identity = {"request_serializer": lambda b: b, "response_deserializer": lambda b: b}
            bare_query = channel.unary_stream("/vornix.v1.PeerServer/Query", **identity)
            stats = channel.unary_unary("/vornix.v1.PeerServer/DbStats", **identity)

            async def query_call():
                return [chunk async for chunk in bare_query(query_request)]

            bare_s = await timed(query_call, n)
            stats_s = await timed(lambda: stats(stats_request), n)
        print(f"the same Query request bare (grpcio) {bare_s * 1e6:.1f} us; remote point query / bare call: "
              f"{remote_s / bare_s:.2f} (target <= 1.5); a bare DbStats call {stats_s * 1e6:.1f} us")
    finally:
        for p in (server, transactor):
            p.terminate()
            p.wait()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 10_000))
