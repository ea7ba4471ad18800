"""The package's public face: its exported names, version and typing files."""

import importlib.metadata
import inspect
import pathlib

import vornix
from vornix import _vornix, errors, values


def test_every_exported_name_is_the_class_of_its_module():
    assert sorted(vornix.__all__) == sorted(
        [n for n, c in vars(values).items() if inspect.isclass(c) and c.__module__ == values.__name__]
        + [n for n, c in vars(errors).items() if inspect.isclass(c) and c.__module__ == errors.__name__]
    )
    for name in vornix.__all__:
        assert getattr(vornix, name) is getattr(errors, name, None) or getattr(vornix, name) is getattr(values, name)
    assert set(vornix.__all__) <= set(dir(vornix))


def test_an_unknown_name_is_an_attribute_error():
    try:
        vornix.Missing  # noqa: B018
    except AttributeError as e:
        assert "Missing" in str(e)
    else:
        raise AssertionError("no AttributeError")


def test_version_is_the_installed_distribution_version():
    assert vornix.__version__ == importlib.metadata.version("vornix")


def test_typing_files_ship_with_the_package():
    folder = pathlib.Path(vornix.__file__).parent
    assert (folder / "py.typed").is_file()
    stub = (folder / "_vornix.pyi").read_text()
    # The stub declares exactly the module's functions and classes, in the module's order.
    names = [n for n in vars(_vornix) if not n.startswith("__")]
    declared = [
        line.split("(")[0].split(":")[0].split()[1]
        for line in stub.splitlines()
        if line.startswith(("def ", "class "))
    ]
    assert declared == names
