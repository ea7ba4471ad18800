"""The module itself: its names, their signatures, and what importing it does (nothing)."""

import inspect
import subprocess
import sys
import textwrap

import pytest

from vornix import _vornix


def run(code):
    """Runs code in a fresh interpreter; returns its stdout."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


ORDER = [
    "connect_remote",
    "connect_local",
    "_roundtrip",
    "_storage_backends",
    "_load_storage_plugin",
    "_discover_storage_backend",
    "_PeerBackend",
    "_DbBackend",
]


def test_names_in_order():
    names = [n for n in vars(_vornix) if not n.startswith("__")]
    assert {"connect_remote", "connect_local", "_roundtrip", "_PeerBackend", "_DbBackend"} <= set(names)
    assert names == [n for n in ORDER if n in names]


def test_signatures():
    assert str(inspect.signature(_vornix._roundtrip)) == "(value)"
    assert str(inspect.signature(_vornix.connect_remote)) == (
        "(endpoint, *, database, token=None, tls=False, tls_ca=None, tls_domain=None)"
    )
    assert str(inspect.signature(_vornix.connect_local)) == (
        "(endpoints, *, database, token=None, tls=False, tls_ca=None, tls_domain=None, "
        "direct_storage=False, segment_cache_directory=None, segment_cache_capacity_bytes=None, "
        "segment_cache_memory_bytes=None)"
    )
    assert str(inspect.signature(_vornix._DbBackend.query)) == "(self, /, view, query, args, fuel=None)"
    assert str(inspect.signature(_vornix._PeerBackend.transact)) == "(self, /, tx_data)"


def test_classes_cannot_be_made_from_python():
    for cls in (_vornix._PeerBackend, _vornix._DbBackend):
        with pytest.raises(TypeError):
            cls()


def test_arguments_as_the_signature_shows():
    assert _vornix._roundtrip(value=1) == 1
    with pytest.raises(TypeError):
        _vornix._roundtrip()
    with pytest.raises(TypeError):
        _vornix._roundtrip(1, 2)
    with pytest.raises(TypeError):
        _vornix._roundtrip(other=1)


def test_module_is_the_stable_abi_build():
    assert _vornix.__file__.endswith("_vornix.abi3.so")


def test_importing_starts_no_thread_and_imports_nothing():
    out = run(
        """
        import os, sys
        before = len(os.listdir("/proc/self/task"))
        import vornix._vornix
        after = len(os.listdir("/proc/self/task"))
        print(before, after, "vornix.values" in sys.modules, "datetime" in sys.modules)
        """
    )
    before, after, values, dt = out.split()
    assert before == after
    assert values == "False"


def test_import_works_without_the_host_classes_and_conversions_retry_the_import():
    out = run(
        """
        import sys
        sys.modules["vornix.values"] = None  # makes the import fail
        from vornix import _vornix
        # Plain scalars need no host class.
        for v in [None, True, 1, 1.5, "s", b"\\x01"]:
            assert _vornix._roundtrip(v) == v
        for _ in range(2):
            try:
                _vornix._roundtrip(object())
            except ImportError:
                print("import error")
        del sys.modules["vornix.values"]
        from vornix.values import Keyword
        print(_vornix._roundtrip(Keyword("a")))
        """
    )
    assert out.splitlines() == ["import error", "import error", "Keyword(value='a')"]


@pytest.mark.parametrize(
    "patch, expected",
    [
        ('sys.modules["vornix.errors"] = None', "ModuleNotFoundError"),
        ("import vornix.errors; vornix.errors.DecodeError = lambda *a, **k: 5",
         "TypeError exceptions must derive from BaseException"),
        ("import vornix.errors; del vornix.errors.DecodeError", "AttributeError"),
    ],
)
def test_error_mapping_failures_reach_the_caller(patch, expected):
    out = run(
        f"""
        import sys
        from datetime import datetime, timezone
        {patch}
        from vornix import _vornix
        value = datetime(2024, 1, 1, tzinfo=timezone.utc)
        for _ in range(512):
            value = [value]
        try:
            _vornix._roundtrip(value)
        except Exception as e:
            print(type(e).__name__, e)
        """
    )
    assert out.startswith(expected)
