"""Servers that stop answering while their TCP connections stay up (a process stopped with
SIGSTOP): the calls in flight on them end with ConnectionFailedError, found by the channels'
keepalive pings or, for a local transaction, by its deadline of 30 s. A transaction whose call
ended so, or by its transactor's death, may have been committed, and its error says so."""

import asyncio
import os
import signal
import time

import pytest

from vornix.errors import ConnectionFailedError

from films import CURRENT, SCHEMA, connect
from vornix import _vornix

# Far above what the pings (30 s, then 10 s for the answer) and the deadline take; it only keeps
# a hang from holding the run.
BOUND = 150

IN_DOUBT = "; the transaction may have been committed"


def freeze(process):
    os.kill(process.pid, signal.SIGSTOP)
    # kill returns before every thread of the process has stopped, and one still running may answer
    # the first call.
    tasks = f"/proc/{process.pid}/task"
    while not all(_state(f"{tasks}/{t}/stat") == "T" for t in os.listdir(tasks)):
        time.sleep(0.001)


def _state(stat_path):
    with open(stat_path) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


async def failure(awaitable):
    try:
        await asyncio.wait_for(awaitable, BOUND)
    except ConnectionFailedError as e:
        return e
    pytest.fail("the call ended without a connection failure")


@pytest.mark.asyncio
async def test_calls_on_a_frozen_transactor_and_a_frozen_peer_server_end(start_transactor, start_peer_server):
    tx = start_transactor()
    local = await connect(tx)
    await local.transact(SCHEMA)
    behind = start_transactor()
    server = start_peer_server(behind, "films")
    remote = await _vornix.connect_remote(server.endpoint, database="films")
    remote_db = await remote.db()
    await remote_db.stats(CURRENT)

    frozen = [tx.process, server.process]
    for process in frozen:
        freeze(process)
    try:
        sync, transact, read, remote_transact = await asyncio.gather(
            failure(local.sync()), failure(local.transact([])),
            failure(remote_db.stats(CURRENT)), failure(remote.transact([])))
    finally:
        for process in frozen:
            os.kill(process.pid, signal.SIGCONT)

    assert sync.grpc_code == 14 and not str(sync).endswith(IN_DOUBT)
    assert read.grpc_code == 14
    # The transaction's deadline or the pings, whichever comes first, and either way in doubt.
    assert transact.grpc_code in (4, 14) and str(transact).endswith(IN_DOUBT)
    assert remote_transact.grpc_code == 14 and str(remote_transact).endswith(IN_DOUBT)


@pytest.mark.asyncio
async def test_a_transaction_in_flight_when_its_transactor_dies_may_have_been_committed(start_transactor):
    tx = start_transactor("apply_forms\ntransact unanswered\n")
    peer = await connect(tx)
    pending = asyncio.ensure_future(failure(peer.transact([])))
    while tx.command("count Transact") == 0:
        await asyncio.sleep(0.01)
    tx.process.kill()
    tx.process.wait()
    e = await pending
    assert e.grpc_code == 14 and str(e).endswith(IN_DOUBT)
