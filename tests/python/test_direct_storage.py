"""A local peer that loads its transactor's published snapshot from storage before it follows the
stream: connect_local(..., direct_storage=True) against the test transactor and a file-system store."""

import os

import pytest

from vornix import _vornix
from vornix.errors import ConnectionFailedError, StorageError
from vornix.values import Keyword as K

from films import CURRENT, SCHEMA, connect


def movies(first, last):
    return [{K("db/id"): f"m{i}", K("movie/title"): f"Movie {i}", K("movie/year"): 1900 + i}
            for i in range(first, last)]


def with_cache(directory, capacity=1 << 20, memory=0):
    return {"direct_storage": True, "segment_cache_directory": str(directory),
            "segment_cache_capacity_bytes": capacity, "segment_cache_memory_bytes": memory}


async def rows(peer):
    db = await peer.sync()
    return {index: await db.datoms(CURRENT, index, (), 0) for index in ("eavt", "aevt", "avet")}


@pytest.fixture
def published(start_transactor, publish_snapshot, tmp_path):
    """A transactor with file-system storage and the peer that wrote to it; `publish` snapshots it."""
    data = tmp_path / "data"
    t = start_transactor(f"apply_forms\nstorage filesystem {data}\n")

    def publish(*options):
        return publish_snapshot(t, "films", data / "store", *options)

    return t, data, publish


@pytest.mark.asyncio
@pytest.mark.parametrize("options", [(), ("keys_per_segment", "3")], ids=["one segment", "index manifest"])
async def test_the_peer_starts_from_the_snapshot_and_follows_the_reports_after_it(published, tmp_path, options):
    t, _, publish = published
    writer = await connect(t)
    await writer.transact(SCHEMA)
    await writer.transact(movies(0, 20))
    basis = publish(*options)
    await writer.transact(movies(20, 25))
    cache = tmp_path / "cache"

    direct = await connect(t, **with_cache(cache))
    assert (await (await direct.db()).stats(CURRENT)).basis_t > basis
    assert any((cache / "objects").rglob("*")), "the snapshot's segments were read through the cache"
    replayed = await connect(t)
    assert await rows(direct) == await rows(replayed)

    await direct.transact(movies(25, 26))
    assert await rows(direct) == await rows(replayed)
    assert len((await rows(direct))["aevt"]) > 0


@pytest.mark.asyncio
async def test_an_encrypted_snapshot_needs_a_storage_key(published):
    t, _, publish = published
    writer = await connect(t)
    await writer.transact(SCHEMA)
    publish("encrypted")
    with pytest.raises(StorageError) as raised:
        await connect(t, direct_storage=True)
    assert str(raised.value) == 'database "films" is encrypted under key kek/storage; no storage key is configured'
    assert raised.value.grpc_code is None


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "storage, cache, message",
    [
        ("none", None, "transactor returned no direct-storage backend"),
        ("memory", None, "memory storage is confined to the transactor process"),
        ("filesystem {data}", None, "the transactor's local storage at {data}/store is not reachable from this process"),
        # The cache is checked only once the store is open.
        ("filesystem {data}", (0, 0), "cache capacity must be non-zero"),
        ("filesystem {data}", (1024, 2048), "memory cache exceeds total capacity"),
        # A NUL byte would cut every cache path at the NUL, onto the existing directory v.
        ("filesystem {data}", (1 << 20, 0, "{tmp}/v\0/c"), "segment cache directory contains a NUL byte"),
        ("filesystem {data}", (1 << 20, 0, ""), "segment cache directory is empty"),
    ],
    ids=["no description", "memory", "unreachable directory", "zero capacity", "memory above capacity",
         "NUL in the cache directory", "empty cache directory"],
)
async def test_refusals(start_transactor, tmp_path, storage, cache, message):
    data = tmp_path / "data"
    other = tmp_path / "v"
    other.mkdir()
    (other / "notes.txt").write_text("mine")
    other.chmod(0o755)
    kwargs = {"direct_storage": True}
    if cache:
        (data / "store" / "blobs").mkdir(parents=True)
        (data / "store" / "roots").mkdir()
        directory = cache[2].format(tmp=tmp_path) if len(cache) > 2 else tmp_path / "cache"
        kwargs = with_cache(directory, *cache[:2])
    t = start_transactor(f"apply_forms\nstorage {storage.format(data=data)}\n")
    with pytest.raises(StorageError) as raised:
        await connect(t, **kwargs)
    assert str(raised.value) == message.format(data=data)
    assert raised.value.grpc_code is None
    assert t.command("count Subscribe") == 0, "nothing was subscribed"
    assert other.stat().st_mode & 0o777 == 0o755
    assert [p.name for p in other.iterdir()] == ["notes.txt"]


@pytest.mark.asyncio
async def test_an_empty_endpoint_list_fails_before_storage_is_asked_for(tmp_path):
    with pytest.raises(ConnectionFailedError, match="^at least one transactor endpoint is required$"):
        await _vornix.connect_local([], database="films", **with_cache(tmp_path / "cache"))


# A child forked while the cache is open that never touches vornix (as a multiprocessing worker
# started by fork) is not an owner: the parent closes its peer and opens the cache again while the
# child lives.
@pytest.mark.asyncio
@pytest.mark.parametrize("forked_child", [False, True])
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
async def test_a_cache_directory_has_one_owner_at_a_time(published, tmp_path, forked_child):
    t, _, publish = published
    writer = await connect(t)
    await writer.transact(SCHEMA)
    await writer.transact(movies(0, 5))
    publish()
    cache = tmp_path / "cache"

    first = await connect(t, **with_cache(cache))
    if forked_child:
        release_r, release_w = os.pipe()
        child = os.fork()
        if child == 0:
            os.read(release_r, 1)
            os._exit(0)
    try:
        with pytest.raises(StorageError, match="^segment cache directory is already owned: "):
            await connect(t, **with_cache(cache))
        await first.close()
        second = await connect(t, **with_cache(cache))
        assert await rows(second) == await rows(writer)
    finally:
        if forked_child:
            os.write(release_w, b"x")
            os.waitpid(child, 0)
