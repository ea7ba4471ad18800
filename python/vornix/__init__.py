"""Vornix: the peer library of a Datalog database of immutable facts."""
