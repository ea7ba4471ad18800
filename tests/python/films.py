"""The films database the peer tests share: its schema, two movies, and the current view."""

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
