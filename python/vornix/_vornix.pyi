# The native module. Values cross it as EDN: None, bool, int, float, str, bytes, datetime (with a
# timezone), UUID, list, tuple, dict, frozenset and set, and the classes of vornix.values.
from typing import Any

def _roundtrip(value: Any) -> Any:
    """The value through the codec and back; a value the codec refuses raises DecodeError."""
