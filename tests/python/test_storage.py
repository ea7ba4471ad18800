"""The storage functions: listing back ends, loading storage plug-ins, discovery's argument path.

The test plug-in is compiled here from its C source, in each of its variants, with the system's C
compiler; every load runs in a fresh interpreter so that this process's registry stays as it was.
"""

import asyncio
import concurrent.futures
import glob
import json
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

from vornix import _vornix, errors

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCE = ROOT / "tests" / "support" / "store_plugin" / "test_plugin.c"
VARIANTS = ["good", "abi2", "no_backends", "bad_kind", "dup_kind", "bad_version", "bad_layout", "missing_op"]


def blake3_dir():
    found = sorted(glob.glob("/usr/share/cargo/registry/blake3-*/c"))
    return pathlib.Path(found[-1]) if found else None


@pytest.fixture(scope="session")
def plugins(tmp_path_factory):
    """Path of each variant's library."""
    cc = shutil.which("cc") or shutil.which("gcc")
    b3 = blake3_dir()
    if not cc or not b3 or not SOURCE.exists():
        pytest.skip("no C compiler, BLAKE3 sources or test plug-in source")
    out = tmp_path_factory.mktemp("plugins")
    portable = ["-DBLAKE3_NO_SSE2", "-DBLAKE3_NO_SSE41", "-DBLAKE3_NO_AVX2", "-DBLAKE3_NO_AVX512"]

    def compile_blake3(name):
        obj = out / f"{name}.o"
        cmd = [cc, "-c", "-fPIC", "-O1", "-std=gnu11", *portable, f"-I{b3}", str(b3 / f"{name}.c"), "-o", str(obj)]
        subprocess.run(cmd, check=True, capture_output=True, timeout=120)
        return str(obj)

    def build(index, name, objects):
        lib = out / f"lib{name}.so"
        cmd = [cc, "-shared", "-fPIC", "-O0", "-std=gnu11", "-fvisibility=hidden", f"-DVXTEST_VARIANT={index}",
               f"-I{ROOT / 'src'}", f"-I{b3}", str(SOURCE), *objects, "-lpthread", "-o", str(lib)]
        subprocess.run(cmd, check=True, capture_output=True, timeout=120)
        return name, str(lib)

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        objects = list(pool.map(compile_blake3, ["blake3", "blake3_dispatch", "blake3_portable"]))
        return dict(pool.map(lambda p: build(*p, objects), enumerate(VARIANTS)))


def run(code, **values):
    """Runs code in a fresh interpreter with `values` bound; returns what it prints, as JSON."""
    prelude = "import json, pathlib\nfrom vornix import _vornix, errors\n" + "".join(
        f"{k} = {v!r}\n" for k, v in values.items()
    )
    done = subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


LOAD = """
def load(path):
    try:
        return ["ok", _vornix._load_storage_plugin(path)]
    except errors.VornixError as e:
        return [type(e).__name__, str(e), e.grpc_code]
"""


def test_storage_backends_in_a_fresh_process():
    assert run("print(json.dumps(_vornix._storage_backends()))") == ["filesystem"]


def test_every_failed_load_raises_storage_error_with_its_text(plugins, tmp_path):
    plain = tmp_path / "plain.so"
    plain.write_text("not a shared library\n")
    cannot = "cannot load storage plugin "
    expected = {
        "abi2": "storage plugin ABI mismatch: host is v1, plugin is v2",
        "no_backends": "storage plugin exported no backends",
        "bad_kind": 'invalid storage backend kind "Bad-Kind"',
        "dup_kind": 'storage backend "testdup" is already registered',
        "bad_version": cannot + plugins["bad_version"]
        + ': plugin interface version "0.0.9" is incompatible with the host\'s "0.1.84"',
        "bad_layout": cannot + plugins["bad_layout"] + ": plugin layout differs at vx_plugin_module.backends",
        "missing_op": cannot + plugins["missing_op"] + ": a backend lacks the operation kind",
    }
    got = run(
        LOAD
        + """
out = {name: load(path) for name, path in paths.items()}
out["plain"] = load(plain)
out["backends"] = _vornix._storage_backends()
print(json.dumps(out))
""",
        paths={k: plugins[k] for k in expected},
        plain=str(plain),
    )
    for name, text in expected.items():
        assert got[name] == ["StorageError", text, None], name
    assert got["plain"][0] == "StorageError"
    assert got["plain"][1].startswith(f"{cannot}{plain}: ")
    assert got["backends"] == ["filesystem"], "a failed load registers nothing"


def test_a_good_plugin_adds_its_kinds_once(plugins):
    got = run(
        LOAD
        + """
first = load(pathlib.Path(good))
second = load(good)
print(json.dumps([first, second, _vornix._storage_backends()]))
""",
        good=plugins["good"],
    )
    assert got[0] == ["ok", ["testdir", "testdir-private"]]
    assert got[1] == ["StorageError", 'storage backend "testdir" is already registered', None]
    assert got[2] == ["filesystem", "testdir"], "only back ends with direct access are listed"


def test_a_path_with_a_nul_byte_is_refused_before_anything_is_loaded(plugins):
    got = run(
        LOAD
        + """
refused = []
for path in (good + "\\0/anything", pathlib.Path(good + "\\0")):
    try:
        _vornix._load_storage_plugin(path)
    except ValueError as e:
        refused.append(str(e))
print(json.dumps([refused, _vornix._storage_backends(), load(good)]))
""",
        good=plugins["good"],
    )
    assert got[0] == ["embedded null byte", "embedded null byte"]
    assert got[1] == ["filesystem"], "nothing was loaded"
    assert got[2] == ["ok", ["testdir", "testdir-private"]], "the library named before the NUL was not loaded"


@pytest.mark.parametrize("bad", [b"/tmp/lib.so", 5, None])
def test_a_path_that_is_not_one_is_a_type_error(bad):
    with pytest.raises(TypeError):
        _vornix._load_storage_plugin(bad)
    with pytest.raises(TypeError):
        _vornix._load_storage_plugin()


def test_discovery_with_no_endpoint():
    async def main():
        return await _vornix._discover_storage_backend([], database="db")

    with pytest.raises(errors.ConnectionFailedError) as caught:
        asyncio.run(main())
    assert str(caught.value) == "no transactor endpoint accepted storage discovery"
    assert caught.value.grpc_code is None
    with pytest.raises(ValueError):
        _vornix._discover_storage_backend([], database="db", tls_domain="x")
    with pytest.raises(TypeError):
        _vornix._discover_storage_backend("http://x", database="db")
