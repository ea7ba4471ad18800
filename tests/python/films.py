"""The films database the peer tests share: its schema, two movies, and the current view."""

import asyncio
import time

from vornix import _vornix
from vornix._api import View
from vornix.values import Keyword as K

CURRENT = View()

SCHEMA = [
    {K("db/ident"): K("movie/title"), K("db/valueType"): K("db.type/string"),
     K("db/cardinality"): K("db.cardinality/one")},
    {K("db/ident"): K("movie/year"), K("db/valueType"): K("db.type/long"),
     K("db/cardinality"): K("db.cardinality/one"), K("db/index"): True},
]
MOVIES = [
    {K("db/id"): "heat", K("movie/title"): "Heat", K("movie/year"): 1995},
    {K("db/id"): "alien", K("movie/title"): "Alien", K("movie/year"): 1979},
]


def connect(t, **kwargs):
    """connect_local to the films database of test transactor `t`."""
    return _vornix.connect_local([t.endpoint], database="films", **kwargs)


async def eventually(holds, seconds=10):
    """Polls `holds` until it is true; the bound only keeps a fault from holding the run."""
    deadline = time.monotonic() + seconds
    while not holds():
        if time.monotonic() > deadline:
            return False
        await asyncio.sleep(0.01)
    return True
