"""Connects a local peer to a transactor, transacts a small schema and a few movies, then queries,
pulls and scans what it wrote, and prints each answer.

    python examples/movies.py http://127.0.0.1:PORT [DATABASE]
"""

import asyncio
import sys

from vornix import _vornix
from vornix._api import View
from vornix.values import EdnList
from vornix.values import Keyword as K
from vornix.values import Symbol as S

SCHEMA = [
    {K("db/ident"): K("movie/title"), K("db/valueType"): K("db.type/string"),
     K("db/cardinality"): K("db.cardinality/one")},
    {K("db/ident"): K("movie/year"), K("db/valueType"): K("db.type/long"),
     K("db/cardinality"): K("db.cardinality/one"), K("db/index"): True},
    {K("db/ident"): K("movie/director"), K("db/valueType"): K("db.type/ref"),
     K("db/cardinality"): K("db.cardinality/one")},
    {K("db/ident"): K("person/name"), K("db/valueType"): K("db.type/string"),
     K("db/cardinality"): K("db.cardinality/one")},
]

DATA = [
    {K("db/id"): "scott", K("person/name"): "Ridley Scott"},
    {K("db/id"): "mann", K("person/name"): "Michael Mann"},
    {K("db/id"): "alien", K("movie/title"): "Alien", K("movie/year"): 1979, K("movie/director"): "scott"},
    {K("db/id"): "heat", K("movie/title"): "Heat", K("movie/year"): 1995, K("movie/director"): "mann"},
    {K("db/id"): "gladiator", K("movie/title"): "Gladiator", K("movie/year"): 2000,
     K("movie/director"): "scott"},
]


def plain(value):
    """Keyword keys as their text, for printing."""
    if isinstance(value, dict):
        return {(k.value if isinstance(k, K) else k): plain(v) for k, v in value.items()}
    return value


async def main(endpoint: str, database: str) -> None:
    peer = await _vornix.connect_local([endpoint], database=database)
    try:
        await peer.transact(SCHEMA)
        report = await peer.transact(DATA)
        print(f"transaction {report.basis_t} at {report.tx_instant:%Y-%m-%d %H:%M:%S} made",
              ", ".join(sorted(report.tempids)))
        db = report.db_after
        now = View()

        by_scott = await db.query(
            now,
            [K("find"), S("?title"), S("?year"), K("in"), S("$"), S("?name"), K("where"),
             [S("?d"), K("person/name"), S("?name")],
             [S("?m"), K("movie/director"), S("?d")],
             [S("?m"), K("movie/title"), S("?title")],
             [S("?m"), K("movie/year"), S("?year")]],
            ("Ridley Scott",),
        )
        for title, year in sorted(by_scott, key=lambda row: row[1]):
            print(f"Ridley Scott directed {title} ({year})")

        newest = await db.query(
            now, [K("find"), EdnList([S("max"), S("?y")]), S("."), K("where"), [S("_"), K("movie/year"), S("?y")]], ()
        )
        print("the newest movie is from", newest)

        heat = await db.pull(now, [K("movie/title"), K("movie/year"), {K("movie/director"): [K("person/name")]}],
                             [K("movie/title"), "Heat"])
        print("pulled:", plain(heat))

        years = await db.datoms(now, "avet", (K("movie/year"),), 0)
        print("years in index order:", [d.v for d in years])

        stats = await db.stats(now)
        print(f"basis {stats.basis_t}: {stats.datom_count} datoms, {stats.entity_count} entities")
    finally:
        await peer.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else "movies"))
