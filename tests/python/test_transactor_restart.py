"""A local peer whose transactor is killed with SIGKILL and started again on the same port: with
its commit log, the transactor comes back with its history and nothing a writer was told is lost
or doubled; without it, the transactor is behind the peer and what it commits is refused."""

import asyncio
import time
from collections import Counter

import pytest

from vornix.errors import ConnectionFailedError, TransactionError, VornixError
from vornix.values import Keyword as K
from vornix.values import Symbol as S

from films import CURRENT, MOVIES, SCHEMA, connect

MARKER_SCHEMA = [{K("db/ident"): K("run/marker"), K("db/valueType"): K("db.type/string"),
                  K("db/cardinality"): K("db.cardinality/one")}]
MARKERS = [K("find"), S("?e"), S("?m"), K("where"), [S("?e"), K("run/marker"), S("?m")]]

TRANSACTIONS = 500
RESTARTS = 5
IN_FLIGHT = 8


def port_of(transactor):
    return int(transactor.endpoint.rsplit(":", 1)[1])


def kill(transactor):
    transactor.process.kill()
    transactor.process.wait()


def start_on(start_transactor, port, scenario):
    """Starts a transactor on the port a killed one held; the port may take a moment to be free."""
    for attempt in range(50):
        try:
            return start_transactor(f"{scenario}port {port}\n")
        except RuntimeError:
            if attempt == 49:
                raise
            time.sleep(0.1)


@pytest.mark.asyncio
async def test_killed_and_restarted_transactor_loses_and_doubles_nothing(start_transactor, tmp_path):
    scenario = f"apply_forms\nlog {tmp_path / 'commits'}\n"
    transactor = start_transactor(scenario)
    port = port_of(transactor)
    peer = await connect(transactor)
    await peer.transact(MARKER_SCHEMA)

    outcome = {}  # marker number -> whether transact reported it committed
    errors = {}  # marker number -> the error of a failed transact
    window = asyncio.Semaphore(IN_FLIGHT)

    async def write(i):
        async with window:
            try:
                await peer.transact([{K("run/marker"): f"m{i}"}])
                outcome[i] = True
            except VornixError as e:
                outcome[i] = False
                errors[i] = e

    async def run():
        nonlocal transactor
        writer = asyncio.gather(*(write(i) for i in range(TRANSACTIONS)))
        for k in range(RESTARTS):
            # Killed while transactions are in flight, at points spread over the run.
            while len(outcome) < (k + 1) * TRANSACTIONS // (RESTARTS + 1) and not writer.done():
                await asyncio.sleep(0.005)
            kill(transactor)
            await asyncio.sleep(0.2)
            transactor = start_on(start_transactor, port, scenario)
        await writer

    await asyncio.wait_for(run(), timeout=600)

    async def markers(p):
        return Counter(m for _, m in await (await p.sync()).query(CURRENT, MARKERS, ()))

    counts = await asyncio.wait_for(markers(peer), timeout=120)
    # The last transactor's history, as a new peer reads it whole, is the one the peer followed.
    fresh = await asyncio.wait_for(connect(transactor), timeout=120)
    assert await asyncio.wait_for(markers(fresh), timeout=120) == counts

    committed = [i for i, ok in outcome.items() if ok]
    failed = [i for i, ok in outcome.items() if not ok]
    assert len(outcome) == TRANSACTIONS
    assert set(counts) <= {f"m{i}" for i in range(TRANSACTIONS)}
    assert [i for i in committed if counts[f"m{i}"] != 1] == []
    assert [i for i in failed if counts[f"m{i}"] > 1] == []
    # A transaction that failed and was committed all the same was told to be in doubt.
    assert [str(errors[i]) for i in failed if counts[f"m{i}"] == 1
            and not (isinstance(errors[i], ConnectionFailedError)
                     and str(errors[i]).endswith("; the transaction may have been committed"))] == []
    print(f"committed {len(committed)}, failed {len(failed)}, "
          f"failed but committed {sum(counts[f'm{i}'] for i in failed)}")


@pytest.mark.asyncio
async def test_transactor_restarted_without_its_history_refuses_the_transaction(start_transactor):
    first = start_transactor()
    peer = await connect(first)
    await peer.transact(SCHEMA)
    await peer.transact(MOVIES)
    port = port_of(first)
    kill(first)
    rewound = start_on(start_transactor, port, "apply_forms\n")

    with pytest.raises(TransactionError) as raised:
        await asyncio.wait_for(peer.transact([]), timeout=120)
    assert str(raised.value) == "transactor basis 0 is behind peer basis 2: transaction 1 is not in the peer's value"
    assert raised.value.grpc_code is None
    assert rewound.command("count Transact") == 1
    assert (await (await peer.db()).stats(CURRENT)).basis_t == 2
