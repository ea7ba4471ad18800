"""The asyncio bridge on its unusual ways out: C++ exceptions at every stage of an operation,
memory exhaustion, interpreter exit, fork, and exceptions raised by the caller's own objects.
Whatever may hang runs in a subprocess whose time-out fails the test instead of holding the run."""

import asyncio
import json
import os
import re
import signal
import subprocess
import sys
import textwrap

import pytest

from vornix import _vornix
from vornix.errors import StorageError
from vornix.values import EdnList, EntityId, Keyword, Symbol, Tagged

from films import CURRENT, MOVIES, SCHEMA, connect


def run_script_to_its_end(code, timeout=120, faults=False):
    """Runs code in a fresh interpreter and returns how it ended; a hang fails the test."""
    env = dict(os.environ)
    if faults:
        env["VORNIX_TEST_FAULTS"] = "1"
    try:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                              timeout=timeout, env=env)
    except subprocess.TimeoutExpired as hung:
        pytest.fail(f"the interpreter hung; it printed {hung.stdout!r}, {hung.stderr!r}")


def run_script(code, timeout=120, faults=False):
    """Runs code in a fresh interpreter and returns what it printed; a hang fails the test."""
    done = run_script_to_its_end(code, timeout, faults)
    assert done.returncode == 0, done.stderr
    return done.stdout


# gRPC ends the process when an allocation of its own fails: it logs the failed assertion (its log
# prefix padded to 70 columns) and aborts.
GRPC_ASSERTION = re.compile(r"^E\d{4} [\d:.]+ +\d+ [\w.+-]+:\d+\] +assertion failed: .*$", re.M)
GRPC_ALLOC_ABORT = "E1218 11:53:04.376605719   13782 alloc.cc:43]                            assertion failed: p"


def grpc_own_abort(returncode, stderr):
    """The assertion gRPC logged if a process ended by gRPC's own abort, else None."""
    found = GRPC_ASSERTION.search(stderr)
    return found.group(0) if returncode == -signal.SIGABRT and found else None


@pytest.mark.parametrize("returncode,stderr,expected", [
    (-signal.SIGABRT, f"{GRPC_ALLOC_ABORT}\n", GRPC_ALLOC_ABORT),
    # The loader's lazy thread-local block, which the extension module must never need.
    (127, "Fatal glibc error: cannot allocate memory for thread-local data: ABORT\n", None),
    (-signal.SIGABRT, "terminate called after throwing an instance of 'std::bad_alloc'\n", None),
    (-signal.SIGSEGV, f"{GRPC_ALLOC_ABORT}\n", None),
    (1, "MemoryError\n", None),
])
def test_only_grpc_logging_its_assertion_then_aborting_is_grpc_own_abort(returncode, stderr, expected):
    assert grpc_own_abort(returncode, stderr) == expected


# --- C++ exceptions at each stage: every awaitable ends with the exception of its stage ---

FAULTS = [
    ("call", "memory", "MemoryError", ""),
    ("call", "runtime", "SystemError", "injected fault"),
    ("start", "memory", "MemoryError", ""),
    ("start", "runtime", "SystemError", "injected fault"),
    ("start", "facade", "StorageError", "injected fault"),
    ("wait", "memory", "MemoryError", ""),
    ("wait", "runtime", "SystemError", "injected fault"),
    ("wait", "facade", "StorageError", "injected fault"),
    ("build", "memory", "MemoryError", ""),
    ("build", "runtime", "SystemError", "injected fault"),
    ("build", "python", "ValueError", "injected fault"),
    ("none", "memory", "result", "3"),
]


def test_every_stage_of_failure_ends_the_awaitable_with_its_exception():
    out = run_script(
        f"""
        import asyncio, json
        from vornix import _vornix

        async def outcome(stage, failure):
            try:
                return ["result", str(await _vornix._inject_fault(stage, failure, 3))]
            except Exception as e:
                return [type(e).__name__, str(e)]

        async def main():
            cases = {[(stage, failure) for stage, failure, _, _ in FAULTS]!r}
            # Twice over, and the second time all at once: no failure leaves the interpreter
            # lock taken or a worker stuck.
            first = [await outcome(s, f) for s, f in cases]
            second = await asyncio.gather(*(outcome(s, f) for s, f in cases))
            assert first == list(second), (first, second)
            print(json.dumps(first))

        asyncio.run(main())
        """,
        faults=True,
    )
    assert json.loads(out) == [[kind, text] for _, _, kind, text in FAULTS]


# A conversion pauses the cyclic collector while it builds a result; a C++ exception part way
# (memory exhaustion) leaves it as the caller had it, on or off.
def test_a_failed_conversion_leaves_the_collector_as_it_was():
    out = run_script(
        """
        import asyncio, gc, json
        from vornix import _vornix

        async def case(on, failure):
            gc.enable() if on else gc.disable()
            try:
                await _vornix._inject_fault("convert", failure)
                raised = None
            except Exception as e:
                raised = type(e).__name__
            return [on, failure, raised, gc.isenabled()]

        async def main():
            print(json.dumps([await case(on, f) for on in (True, False) for f in ("memory", "runtime")]))

        asyncio.run(main())
        """,
        faults=True,
    )
    assert json.loads(out) == [
        [True, "memory", "MemoryError", True],
        [True, "runtime", "SystemError", True],
        [False, "memory", "MemoryError", False],
        [False, "runtime", "SystemError", False],
    ]


# --- allocation failures on a read's way: each ends its awaitable, and the reads after it are
# answered. Run in order in one fresh process: the read pool starts only once its threads do. ---

READ_FAULTS = [
    # stage, count, outcome
    ("thread", 0, "RuntimeError"),  # the read pool's first thread cannot start
    ("thread", 1, "RuntimeError"),  # its second cannot (it has at least two): the one started ends
    ("read", 0, "result"),  # the pool starts in full once threads can
    ("queue", 0, "MemoryError"),
    ("drop", 0, "MemoryError"),  # the runtime could not allocate the operation's resumption
    ("settle", 5, "result"),  # the loop took the result at the sixth hand-over
    ("read", 0, "result"),
]


def test_every_allocation_failure_on_a_reads_way_ends_its_awaitable_and_the_next_read_is_answered():
    out = run_script(
        f"""
        import asyncio, json, os
        from vornix import _vornix

        def threads():
            return len(os.listdir("/proc/self/task"))

        async def outcome(stage, count):
            try:
                # The bound only keeps a lost future from holding the run.
                await asyncio.wait_for(_vornix._inject_fault(stage, "memory", 3, count=count), 30)
                return "result"
            except asyncio.TimeoutError:
                return "pending"
            except Exception as e:
                return type(e).__name__

        async def main():
            await _vornix._inject_fault("none", "memory", 1)  # the workers start
            before = threads()
            seen = []
            for stage, count, _ in {READ_FAULTS!r}:
                seen.append(await outcome(stage, count))
                if stage == "thread":
                    seen.append(threads() - before)  # no thread of a failed start is left
            print(json.dumps(seen))

        asyncio.run(main())
        """,
        faults=True,
    )
    expected = []
    for stage, _, outcome in READ_FAULTS:
        expected.append(outcome)
        if stage == "thread":
            expected.append(0)
    assert json.loads(out) == expected


# --- a process that cannot start threads (as under a process limit): at connect and at a read,
# one error that says so, and the call after the limit is lifted is answered. Run in order in one
# fresh process. ---

REFUSED_THREAD = "RuntimeError: cannot start a thread: Resource temporarily unavailable"
THREAD_STARTS = [
    # step, starts that succeed before the limit (None: no limit), outcome
    ("connect", 0, REFUSED_THREAD),  # the worker pool's first thread
    ("connect", 1, REFUSED_THREAD),  # its second: the one started ends
    ("connect", None, "ok"),
    ("read", 0, REFUSED_THREAD),  # the read pool's first thread
    ("read", 1, REFUSED_THREAD),
    ("read", None, "ok"),
]


def test_a_thread_that_cannot_start_fails_the_call_with_an_error_that_says_so(start_transactor):
    t = start_transactor()
    out = run_script(
        f"""
        import asyncio, json
        from vornix import _vornix
        from vornix._api import View
        from vornix.values import Keyword as K, Symbol as S

        QUERY = [K("find"), S("?a"), K("in"), S("$"), [S("?a"), S("...")]]
        peer = None

        async def connect():
            global peer
            peer = await _vornix.connect_local(["{t.endpoint}"], database="films")

        async def read():
            db = await peer.db()
            await db.query(View(), QUERY, ([1],))

        async def main():
            seen = []
            for step, starts, _ in {THREAD_STARTS!r}:
                _vornix._fail_thread_start_after(-1 if starts is None else starts, failures=1_000_000)
                try:
                    # The bound only keeps a lost future from holding the run.
                    await asyncio.wait_for({{"connect": connect, "read": read}}[step](), 30)
                    seen.append("ok")
                except Exception as e:
                    seen.append(f"{{type(e).__name__}}: {{e}}")
            print(json.dumps(seen))

        asyncio.run(main())
        """,
        faults=True,
    )
    assert json.loads(out) == [outcome for _, _, outcome in THREAD_STARTS]


def test_the_fault_point_exists_only_when_asked_for():
    assert not hasattr(_vornix, "_inject_fault")
    assert not hasattr(_vornix, "_fail_thread_start_after")
    out = run_script("from vornix import _vornix; print(hasattr(_vornix, '_inject_fault'))", faults=True)
    assert out == "True\n"


def test_ten_thousand_awaitables_with_cancellation_and_failures_all_end_and_leave_nothing_behind():
    out = run_script(
        """
        import asyncio, gc, json, os, random
        from vornix import _vornix

        STAGES = {"call": ["memory", "runtime"], "start": ["memory", "runtime", "facade"],
                  "wait": ["memory", "runtime", "facade"], "build": ["memory", "runtime", "python"],
                  "none": ["memory"]}
        rng = random.Random(25)

        def rss():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

        def threads():
            return len(os.listdir("/proc/self/task"))

        async def round_of(n):
            futures, ends, at_call = [], {}, 0
            for i in range(n):
                stage = rng.choice(list(STAGES))
                try:
                    f = _vornix._inject_fault(stage, rng.choice(STAGES[stage]), rng.randrange(4))
                except (MemoryError, SystemError):
                    at_call += 1
                    continue
                ends[id(f)] = 0
                f.add_done_callback(lambda f: ends.__setitem__(id(f), ends[id(f)] + 1))
                futures.append(f)
                # Cancelled at once, before a later yield, or after all were started.
                if rng.random() < 0.1:
                    f.cancel()
                if rng.random() < 0.3:
                    rng.choice(futures).cancel()
                if rng.random() < 0.3:
                    await asyncio.sleep(0)
            for f in rng.sample(futures, len(futures) // 3):
                f.cancel()
            # The bound only keeps a lost future from holding the run.
            await asyncio.wait_for(asyncio.gather(*futures, return_exceptions=True), 300)
            await asyncio.sleep(0)  # done callbacks run on the loop
            assert all(f.done() for f in futures)
            assert set(ends.values()) == {1}, "every future ended exactly once"
            kinds = {}
            for f in futures:
                kind = "cancelled" if f.cancelled() else type(f.exception()).__name__ if f.exception() else "result"
                kinds[kind] = kinds.get(kind, 0) + 1
            kinds["at call"] = at_call
            return kinds

        async def main():
            await round_of(10000)  # the runtime, the allocator and the caches reach their steady size
            gc.collect()
            seen = [(rss(), threads())]
            for _ in range(2):
                kinds = await round_of(10000)
                gc.collect()
                await asyncio.sleep(0.5)  # cancelled operations unwind on the workers
                seen.append((rss(), threads()))
            print(json.dumps({"kinds": kinds, "seen": seen}))

        asyncio.run(main())
        """,
        timeout=600,
        faults=True,
    )
    seen = json.loads(out)
    kinds = seen["kinds"]
    assert sum(kinds.values()) == 10000
    for kind in ("cancelled", "result", "MemoryError", "SystemError", "StorageError", "ValueError", "at call"):
        assert kinds.get(kind, 0) > 0, kinds
    rss, threads = zip(*seen["seen"])
    assert len(set(threads)) == 1, threads
    # A leak of what one awaitable holds (its future, loop and context references, its frame)
    # would add over 20 MiB over each 10,000 of them. On a busy machine a round may hold more
    # awaitables pending at once than any before it and grow the heap once, so only one of the two
    # rounds must stay within the bound.
    assert min(rss[1] - rss[0], rss[2] - rss[1]) < 8 << 20, rss


def test_each_memory_error_is_its_own_and_keeps_no_frame_alive():
    # More MemoryErrors alive than the interpreter keeps in reserve: a shared instance would
    # collect the traceback of every raise and, through it, the frames that raised.
    out = run_script(
        """
        import asyncio, gc, json
        from vornix import _vornix

        class Payload:
            pass

        def raise_at_call():
            payload = Payload()  # lives in this frame only
            try:
                _vornix._inject_fault("call", "memory")
            except MemoryError as e:
                return e

        async def main():
            held = [_vornix._inject_fault(stage, "memory", 1) for stage in ("start", "wait", "build")
                    for _ in range(10)]
            errors = list(await asyncio.gather(*held, return_exceptions=True))
            errors += [raise_at_call() for _ in range(30)]
            depth = []
            for e in errors[-30:]:
                n, tb = 0, e.__traceback__
                while tb:
                    n, tb = n + 1, tb.tb_next
                depth.append(n)
            seen = {"types": sorted({type(e).__name__ for e in errors}), "distinct": len({id(e) for e in errors}),
                    "deepest traceback at call": max(depth)}
            del held, errors, e
            gc.collect()
            seen["payloads alive"] = sum(isinstance(o, Payload) for o in gc.get_objects())
            print(json.dumps(seen))

        asyncio.run(main())
        """,
        faults=True,
    )
    assert json.loads(out) == {"types": ["MemoryError"], "distinct": 60, "deepest traceback at call": 1,
                               "payloads alive": 0}


def test_a_query_that_exhausts_memory_raises_memory_error_and_the_peer_goes_on(start_transactor):
    t = start_transactor()
    out = run_script(
        f"""
        import asyncio, resource
        from vornix import _vornix
        from vornix._api import View
        from vornix.values import Keyword as K, Symbol as S

        def vm_size():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[0]) * resource.getpagesize()

        async def main():
            peer = await _vornix.connect_local(["{t.endpoint}"], database="films")
            db = await peer.db()
            # Eight million rows of a cross product, far beyond half a GiB more address space.
            query = [K("find"), S("?a"), S("?b"), S("?c"), K("in"), S("$"), [S("?a"), S("...")],
                     [S("?b"), S("...")], [S("?c"), S("...")]]
            numbers = tuple(list(range(i * 1000, i * 1000 + 200)) for i in range(3))
            soft, hard = resource.getrlimit(resource.RLIMIT_AS)
            resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (512 << 20), hard))
            try:
                await db.query(View(), query, numbers)
                print("no failure")
            except MemoryError:
                print("MemoryError")
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
            small = await db.query(View(), [K("find"), S("?a"), K("in"), S("$"), [S("?a"), S("...")]], ([1, 2],))
            print(sorted(small))
            await peer.close()

        asyncio.run(main())
        """
    )
    assert out == "MemoryError\n[[1], [2]]\n"


@pytest.mark.parametrize("reads_before,margin_mib", [(0, 0), (20, 0), (20, -64), (0, 64)])
def test_every_read_under_an_address_space_limit_ends_and_the_peer_answers_once_it_is_lifted(
        start_transactor, reads_before, margin_mib):
    """The limit (what the process maps, plus the margin) is set before the first read or after
    twenty; a nine-million-row query and a small one both end, whatever with. One of gRPC's own
    threads that finds no memory meanwhile ends the process by design (README): that is an
    expected failure, reported with gRPC's message; any other end of the process fails."""
    t = start_transactor()
    done = run_script_to_its_end(
        f"""
        import asyncio, json, resource
        from vornix import _vornix
        from vornix._api import View
        from vornix.values import Keyword as K, Symbol as S

        PAIRS = [K("find"), S("?a"), S("?b"), K("where"), [S("?a"), K("p/n"), S("?x")],
                 [S("?b"), K("p/n"), S("?y")]]
        ONE = [K("find"), S("?a"), K("where"), [S("?a"), K("p/n"), 7]]

        def vm_size():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[0]) * resource.getpagesize()

        async def outcome(awaitable):
            try:
                # The bound only keeps a lost future from holding the run.
                return len(await asyncio.wait_for(awaitable, 60))
            except asyncio.TimeoutError:
                return "pending"
            except MemoryError:
                return "MemoryError"

        async def main():
            peer = await _vornix.connect_local(["{t.endpoint}"], database="films")
            await peer.transact([{{K("db/ident"): K("p/n"), K("db/valueType"): K("db.type/long"),
                                   K("db/cardinality"): K("db.cardinality/one")}}])
            await peer.transact([{{K("p/n"): i}} for i in range(3000)])
            db = await peer.sync()
            for _ in range({reads_before}):
                await db.query(View(), ONE, ())
            soft, hard = resource.getrlimit(resource.RLIMIT_AS)
            resource.setrlimit(resource.RLIMIT_AS, (vm_size() + ({margin_mib} << 20), hard))
            ends = [await outcome(db.query(View(), PAIRS, ())), await outcome(db.query(View(), ONE, ()))]
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
            ends.append(await outcome(db.query(View(), ONE, ())))
            print(json.dumps(ends))
            await peer.close()

        asyncio.run(main())
        """
    )
    if done.returncode != 0:
        grpc_abort = grpc_own_abort(done.returncode, done.stderr)
        if grpc_abort:
            pytest.xfail(f"gRPC's own abort, one of its threads finding no memory: {grpc_abort}")
        pytest.fail(f"the interpreter ended with status {done.returncode}, not by gRPC's own abort: "
                    f"{done.stderr}")
    pairs, one, lifted = json.loads(done.stdout)
    assert pairs == "MemoryError"
    assert one in ("MemoryError", 1)
    assert lifted == 1


@pytest.mark.asyncio
async def test_a_plugin_configuration_with_an_out_of_range_number_is_a_storage_error(start_transactor):
    t = start_transactor('apply_forms\nstorage plugin vxtest-range {"x": 1e999}\n')
    with pytest.raises(StorageError) as raised:
        # The bound only keeps a lost future from holding the run.
        await asyncio.wait_for(connect(t, direct_storage=True), 60)
    assert str(raised.value) == 'invalid "vxtest-range" storage config: JSON number out of range'


# --- interpreter exit ---

@pytest.mark.parametrize("registered", ["before", "after"])
def test_an_exit_handler_that_awaits_vornix_never_hangs(start_transactor, registered):
    """A handler registered before the first vornix call runs after the bridge's own: its awaitable
    fails at once with ClosedError. One registered after it runs first and completes."""
    t = start_transactor()
    out = run_script(
        f"""
        import asyncio, atexit
        from vornix import _vornix
        from vornix.errors import ClosedError

        def on_exit():
            async def close_and_read():
                await peer.close()
                return await _vornix._inject_fault("none", "memory", 1)
            try:
                print("completed", asyncio.run(close_and_read()), flush=True)
            except ClosedError as e:
                print("ClosedError", e, flush=True)

        if "{registered}" == "before":
            atexit.register(on_exit)

        async def main():
            global peer
            peer = await _vornix.connect_local(["{t.endpoint}"], database="films")
            global pending
            pending = [_vornix._inject_fault("wait", "runtime", 60000)]  # still running at exit

        asyncio.run(main())
        if "{registered}" == "after":
            atexit.register(on_exit)
        """,
        faults=True,
    )
    if registered == "before":
        assert out == "ClosedError vornix is shut down: the interpreter is exiting\n"
    else:
        assert out == "completed 1\n"


def test_exit_stops_the_reads_still_running():
    out = run_script(
        """
        import asyncio, os
        from vornix import _vornix

        async def main():
            # Their "started" lines go to a pipe, read here; the rest to the test.
            r, w = os.pipe()
            stdout = os.dup(1)
            os.dup2(w, 1)
            global running
            # Each runs for a minute unless stopped.
            # Two: the read pool has at least two threads, so both run at once.
            running = [_vornix._inject_fault("spin", "memory", 60000) for _ in range(2)]
            started = b""
            while started.count(b"read started") < 2:
                started += await asyncio.get_running_loop().run_in_executor(None, os.read, r, 100)
            os.dup2(stdout, 1)

        asyncio.run(main())
        """,
        timeout=60,
        faults=True,
    )
    assert out == "read stopped\n" * 2


# --- fork ---

FORKED = """
    import asyncio, os, sys, warnings
    from vornix import _vornix
    from vornix._api import View

    warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running

    async def outcome(awaitable):
        try:
            await asyncio.wait_for(awaitable, 30)
            return "ok"
        except Exception as e:
            return f"{type(e).__name__}: {e}"

    def in_child(work):
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read)
            os.write(write, asyncio.run(work()).encode())
            os.close(write)
            sys.exit(0)  # a normal exit, with the bridge's exit handler
        os.close(write)
        with os.fdopen(read) as r:
            text = r.read()
        _, status = os.waitpid(pid, 0)
        return f"{text}\\nexit {os.waitstatus_to_exitcode(status)}"
"""


def test_a_child_forked_after_the_first_call_fails_every_call_at_once(start_transactor):
    t = start_transactor()
    out = run_script(
        FORKED
        + f"""
    async def connected():
        return await _vornix.connect_local(["{t.endpoint}"], database="films")

    peer = asyncio.run(connected())

    async def child():
        inherited = await outcome(peer.db())
        fresh = await outcome(_vornix.connect_local(["{t.endpoint}"], database="films"))
        return "\\n".join([inherited, fresh, repr(_vornix._roundtrip([1, "a"])), peer.database_name])

    print(in_child(child))

    async def parent_goes_on():
        db = await peer.db()
        return (await db.stats(View())).basis_t

    print(asyncio.run(parent_goes_on()))
    """
    )
    refused = "ClosedError: vornix was started before this process was forked; it cannot run in the child process"
    assert out == f"{refused}\n{refused}\n[1, 'a']\nfilms\nexit 0\n0\n"


def test_a_child_forked_before_the_first_call_uses_vornix_as_usual(start_transactor):
    t = start_transactor()
    out = run_script(
        FORKED
        + f"""
    async def child():
        peer = await _vornix.connect_local(["{t.endpoint}"], database="films")
        stats = await (await peer.db()).stats(View())
        await peer.close()
        return str(stats.basis_t)

    print(in_child(child))
    """
    )
    assert out == "0\nexit 0\n"


def test_children_forked_with_reads_in_flight_exit_at_once(start_transactor):
    # A thread's loop keeps forty reads in flight while the main thread forks; each child exits
    # normally. The parent's operations are not the child's: its exit handler must neither wait
    # for them nor take a lock that one of the parent's threads held at the fork.
    t = start_transactor()
    out = run_script(
        f"""
        import asyncio, os, signal, sys, threading, time, warnings
        from vornix import _vornix
        from vornix._api import View
        from vornix.values import Keyword as K, Symbol as S

        warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
        QUERY = [K("find"), S("?a"), K("in"), S("$"), [S("?a"), S("...")]]
        stop = threading.Event()
        reading = threading.Event()

        async def reads():
            peer = await _vornix.connect_local(["{t.endpoint}"], database="films")
            db = await peer.db()

            async def one():
                while not stop.is_set():
                    await db.query(View(), QUERY, (list(range(50)),))
                    reading.set()

            await asyncio.gather(*(one() for _ in range(40)))

        reader = threading.Thread(target=lambda: asyncio.run(reads()))
        reader.start()
        reading.wait(60)
        ended = []
        lived = 0.0
        for _ in range(100):
            started = time.monotonic()
            pid = os.fork()
            if pid == 0:
                sys.exit(0)  # a normal exit, with the module's exit handler
            # A limit of seconds, not a measurement: a child still there after it hangs.
            reaped = False
            while not reaped and time.monotonic() - started < 5:
                reaped = os.waitpid(pid, os.WNOHANG)[0] == pid
                time.sleep(0.005)
            if not reaped:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            ended.append("ended" if reaped else "hung")
            lived += time.monotonic() - started
        stop.set()
        reader.join()
        # Also a limit of seconds: a child that waits for the parent's reads to unwind, which they
        # never do in the child, waits a second at each exit, a hundred seconds in all.
        print(" ".join(sorted(set(ended))), ended.count("ended"), lived < 60)
        """
    )
    assert out == "ended 100 True\n"


# --- the caller's own objects raising from their attributes ---

class Boom(Exception):
    pass


class Raising:
    """Raises Boom from the attributes it is told to; the others hold the given values."""

    def __init__(self, raising, **values):
        self._raising = raising
        self._values = values

    def __getattr__(self, name):
        if name in self._raising:
            raise Boom(name)
        if name in self._values:
            return self._values[name]
        raise AttributeError(name)


@pytest.mark.asyncio
async def test_exceptions_raised_by_view_and_index_attributes_pass_through(start_transactor):
    peer = await connect(start_transactor())
    await peer.transact(SCHEMA)
    db = (await peer.transact(MOVIES)).db_after
    cases = [
        ("view kind", lambda: db.stats(Raising({"kind"}, value=None))),
        ("view value", lambda: db.stats(Raising({"value"}, kind="current"))),
        ("index value", lambda: db.datoms(CURRENT, Raising({"value"}), (), 0)),
    ]
    for name, call in cases:
        with pytest.raises(Boom, match=name.split()[1]):
            call()
    # Only a missing `value` makes the index object its own text.
    with pytest.raises(TypeError):
        db.datoms(CURRENT, Raising(set()), (), 0)
    assert len(await db.datoms(CURRENT, Raising(set(), value="eavt"), (), 0)) > 0


def raising_from(cls, attribute):
    """A subclass of the host class `cls` whose `attribute` raises Boom when read."""

    class RaisingValue(cls):
        def __getattribute__(self, name):
            if name == attribute:
                raise Boom(name)
            return super().__getattribute__(name)

    return RaisingValue


EDN_ATTRIBUTES = [
    (Keyword, "value", ("k",)),
    (Symbol, "value", ("s",)),
    (EntityId, "value", (1,)),
    (EdnList, "items", ([1],)),
    (Tagged, "tag", ("point", 1)),
    (Tagged, "value", ("point", 1)),
]


@pytest.mark.parametrize("cls,attribute,args", EDN_ATTRIBUTES,
                         ids=[f"{c.__name__}.{a}" for c, a, _ in EDN_ATTRIBUTES])
def test_exceptions_raised_by_edn_value_attributes_pass_through(cls, attribute, args):
    with pytest.raises(Boom):
        _vornix._roundtrip([raising_from(cls, attribute)(*args)])
