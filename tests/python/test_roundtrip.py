"""_roundtrip: Python value to EDN, through the codec twice, and back."""

import enum
import math
import uuid
from datetime import date, datetime, timedelta, timezone
from decimal import Decimal

import pytest

from vornix import _vornix
from vornix.values import EdnList, EntityId, Keyword, Symbol, Tagged

UTC = timezone.utc


class Colour(enum.IntEnum):
    RED = 3


class Index:
    def __index__(self):
        return 9


SAME = [
    None,
    True,
    False,
    0,
    1,
    -(2**63),
    2**63 - 1,
    1.5,
    -0.0,
    math.inf,
    "",
    "hé 名 😀",
    b"",
    b"\x00\xff",
    Keyword("a"),
    Keyword("db/ident"),
    Symbol("?e"),
    [],
    [1, [2, "x"], None],
    {},
    {"a": 1, "b": [Keyword("k")]},
    frozenset({3, 1, 2}),
    datetime(2024, 2, 29, 23, 59, 59, 999000, tzinfo=UTC),
    datetime(1970, 1, 1, tzinfo=UTC),
    datetime(1969, 12, 31, 23, 59, 59, 999000, tzinfo=UTC),
    uuid.UUID("00112233-4455-6677-8899-aabbccddeeff"),
    EntityId(0),
    EntityId(2**63 - 1),
    EdnList([]),
    EdnList([1, Keyword("a")]),
    Tagged("point", [1, 2]),
    Tagged("x", Tagged("y", None)),
]


@pytest.mark.parametrize("value", SAME, ids=repr)
def test_values_come_back_equal(value):
    back = _vornix._roundtrip(value)
    assert back == value
    assert type(back) is type(value)


@pytest.mark.parametrize(
    "value, expected",
    [
        ((1, 2), [1, 2]),
        ({3, 1, 2}, frozenset({1, 2, 3})),
        (Colour.RED, 3),
        (Index(), 9),
        (Tagged("point", (1, 2)), Tagged("point", [1, 2])),
        (EdnList((1, 2)), EdnList([1, 2])),
        # Keys are sorted by the EDN order: a Long before any Str.
        ({"b": 1, "a": 2, 1: 0}, {1: 0, "a": 2, "b": 1}),
        # Microseconds are dropped below the millisecond; other zones come back in UTC.
        (datetime(2024, 1, 1, 0, 0, 0, 123999, tzinfo=UTC), datetime(2024, 1, 1, 0, 0, 0, 123000, tzinfo=UTC)),
        (datetime(2024, 1, 1, 2, tzinfo=timezone(timedelta(hours=2))), datetime(2024, 1, 1, tzinfo=UTC)),
    ],
    ids=repr,
)
def test_values_come_back_normalised(value, expected):
    back = _vornix._roundtrip(value)
    assert back == expected
    assert type(back) is type(expected)


def test_order_of_normalised_containers():
    assert list(_vornix._roundtrip({"b": 1, "a": 2})) == ["a", "b"]


def test_bools_never_become_longs():
    assert _vornix._roundtrip([True, 1]) == [True, 1]
    assert [type(x) for x in _vornix._roundtrip([True, 1])] == [bool, int]


def test_nan_set_members_with_equal_bits_collapse():
    a, b = float("nan"), float("nan")
    assert a is not b
    back = _vornix._roundtrip({a, b})
    assert len(back) == 1 and math.isnan(next(iter(back)))


@pytest.mark.parametrize(
    "value, exc, message",
    [
        (2**63, TypeError, "unsupported Vornix boundary value: int"),
        (-(2**63) - 1, TypeError, "unsupported Vornix boundary value: int"),
        (bytearray(b"x"), TypeError, "unsupported Vornix boundary value: bytearray"),
        (date(2024, 1, 1), TypeError, "unsupported Vornix boundary value: date"),
        (Decimal("1.5"), TypeError, "unsupported Vornix boundary value: Decimal"),
        (object(), TypeError, "unsupported Vornix boundary value: object"),
        ([1, object()], TypeError, "unsupported Vornix boundary value: object"),
        ({"k": [object()]}, TypeError, "unsupported Vornix boundary value: object"),
        (EntityId(2**63), OverflowError, "entity id exceeds the boundary range"),
        (Tagged("inst", 1), ValueError, 'tag "inst" is reserved for a dedicated Vornix boundary type'),
        (Tagged("uuid", "x"), ValueError, 'tag "uuid" is reserved for a dedicated Vornix boundary type'),
        (Tagged("eid", 1), ValueError, 'tag "eid" is reserved for a dedicated Vornix boundary type'),
        (Tagged("bytes", ""), ValueError, 'tag "bytes" is reserved for a dedicated Vornix boundary type'),
    ],
    ids=repr,
)
def test_refused_values(value, exc, message):
    with pytest.raises(exc) as info:
        _vornix._roundtrip(value)
    assert str(info.value) == message
    assert type(info.value) is exc


@pytest.mark.parametrize(
    "value, exc",
    [
        (EntityId(-1), OverflowError),  # the host's own conversion error
        (EntityId(2**64), OverflowError),
        (EntityId("5"), TypeError),
        (Keyword(5), TypeError),
        ("\ud800", UnicodeEncodeError),
        (datetime(2024, 1, 1), ValueError),  # naive: the host package's _unix_millis refuses it
        ({(1, 2)}, TypeError),  # the tuple comes back as a list, which a frozenset cannot hold
    ],
    ids=repr,
)
def test_host_errors_pass_through(value, exc):
    with pytest.raises(exc):
        _vornix._roundtrip(value)


def nested(depth, leaf=None):
    value = leaf
    for _ in range(depth):
        value = [value]
    return value


def test_nesting_is_bounded():
    assert _vornix._roundtrip(nested(512)) == nested(512)
    with pytest.raises(RecursionError, match="value nested deeper than 512 levels"):
        _vornix._roundtrip(nested(513))
    with pytest.raises(RecursionError):
        _vornix._roundtrip(nested(100_000))


def test_a_value_the_codec_refuses_raises_decode_error():
    # 512 lists are allowed, but the datetime inside becomes a 513th level (its "inst" tag).
    from vornix.errors import DecodeError

    with pytest.raises(DecodeError) as info:
        _vornix._roundtrip(nested(512, datetime(2024, 1, 1, tzinfo=UTC)))
    assert str(info.value) == "wire length out of range"
    assert info.value.grpc_code is None


def test_a_dict_mutated_during_conversion_is_refused():
    d = {}

    class Grow:
        def __index__(self):
            d["added"] = 1
            return 0

    d["x"] = Grow()
    with pytest.raises(RuntimeError):
        _vornix._roundtrip(d)
