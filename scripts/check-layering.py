#!/usr/bin/env python3
"""Fails when a component includes a header that its CMake targets do not link, or a header of a
component above it.

The order of components is the one of VORNIX_COMPONENTS in the top CMakeLists.txt, followed by the
components added there by name (src/python). A header belongs to the target that compiles the source
file of the same name; a header with no such file belongs to its component, and any target of that
component may provide it. Each library's files are its sources and their headers; the files under
tests/<c>/ and bench/<c>/ are checked against the libraries their CMakeLists.txt names, following
their includes of test fixtures (tests/support/ and the like) so that a fixture brings its own
includes along.
"""
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
TESTS = ROOT / "tests"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def strip_comments(text):
    return re.sub(r"#[^\n]*", "", text)


def component_order():
    text = strip_comments((ROOT / "CMakeLists.txt").read_text())
    m = re.search(r"set\(\s*VORNIX_COMPONENTS\s+([^)]*)\)", text)
    if not m:
        sys.exit("check-layering: no VORNIX_COMPONENTS in CMakeLists.txt")
    order = m.group(1).split()
    for name in re.findall(r"add_subdirectory\(\s*src/(\w+)", text):
        if name not in order:
            order.append(name)
    return order


def calls(text, command):
    """The argument lists of every call of a CMake command, split into words."""
    for m in re.finditer(r"\b" + command + r"\(([^)]*)\)", text, re.I):
        yield m.group(1).split()


class Target:
    def __init__(self, name, component, folder):
        self.name, self.component, self.folder = name, component, folder
        self.sources = []
        self.links = set()          # every link, for this target's own includes
        self.public_links = set()   # links its users inherit


def read_targets(order):
    targets = {}
    cmake_files = [(c, SRC / c / "CMakeLists.txt") for c in order]
    cmake_files.append(("support", TESTS / "support" / "CMakeLists.txt"))
    texts = {}
    for component, path in cmake_files:
        if not path.exists():
            continue
        text = strip_comments(path.read_text())
        texts[component] = text
        for command in ("add_library", "Python_add_library"):
            for args in calls(text, command):
                t = Target(args[0], component, path.parent)
                t.sources = [a for a in args[1:] if a.endswith((".cc", ".c", ".cpp"))]
                targets[t.name] = t
    for component, text in texts.items():
        for args in calls(text, "target_link_libraries"):
            if args[0] not in targets:
                continue
            scope = "PUBLIC"
            for word in args[1:]:
                if word in ("PUBLIC", "PRIVATE", "INTERFACE"):
                    scope = word
                elif word in targets:
                    targets[args[0]].links.add(word)
                    if scope != "PRIVATE":
                        targets[args[0]].public_links.add(word)
    return targets


def reachable(targets, names):
    """The targets whose headers a user of `names` may include: those, and what they pass on."""
    seen, todo = set(), list(names)
    while todo:
        name = todo.pop()
        if name in seen or name not in targets:
            continue
        seen.add(name)
        todo.extend(targets[name].public_links)
    return seen


def header_owner(header, targets):
    """(component, target or None) of a header under src/, or None when it is not one of ours."""
    path = SRC / header
    if not path.exists():
        return None
    component = path.relative_to(SRC).parts[0]
    for t in targets.values():
        if any((t.folder / s).with_suffix("") == path.with_suffix("") for s in t.sources):
            return component, t.name
    return component, None


def check(where, component, includes, allowed, order, targets, problems):
    """includes: (file, header) pairs of files that belong to `component` with `allowed` targets."""
    rank = order.index(component) if component in order else len(order)
    for file, header in includes:
        owner = header_owner(header, targets)
        if owner is None:
            continue
        hc, ht = owner
        rel = file.relative_to(ROOT)
        if hc not in order:
            problems.append(f"{rel}: includes {header} of {hc}, which is not in the component order")
        elif order.index(hc) > rank:
            problems.append(f"{rel}: includes {header}, but {hc} is above {component}")
        elif ht is not None and ht not in allowed:
            problems.append(f"{rel}: includes {header} of {ht}, which {where} does not link")
        elif ht is None and hc != component and not any(targets[a].component == hc for a in allowed):
            problems.append(f"{rel}: includes {header}, but {where} links nothing of {hc}")


def includes_of(path):
    return [(path, h) for h in INCLUDE.findall(path.read_text(errors="replace"))]


def check_libraries(order, targets, problems):
    for t in targets.values():
        if t.component == "support":
            continue  # fixtures are checked where tests include them
        files = []
        for s in t.sources:
            files.append(t.folder / s)
            header = (t.folder / s).with_suffix(".h")
            if header.exists():
                files.append(header)
        allowed = reachable(targets, t.links) | {t.name}
        includes = [inc for f in files if f.exists() for inc in includes_of(f)]
        check(t.name, t.component, includes, allowed, order, targets, problems)
    # Headers that no target compiles a source for belong to every target of their component.
    for component in order:
        folder = SRC / component
        if not folder.is_dir():
            continue
        mine = [t for t in targets.values() if t.component == component]
        allowed = reachable(targets, {l for t in mine for l in t.links}) | {t.name for t in mine}
        for header in folder.rglob("*.h"):
            if header_owner(str(header.relative_to(SRC)), targets)[1] is None:
                check(f"src/{component}", component, includes_of(header), allowed, order, targets,
                      problems)


def check_tree(tree, order, targets, problems):
    """tests/<c>/ or bench/<c>/: each folder's files against the libraries its CMakeLists names."""
    base = ROOT / tree
    if not base.is_dir():
        return
    for folder in sorted(p for p in base.iterdir() if p.is_dir() and p.name != "support"):
        cmake = folder / "CMakeLists.txt"
        if not cmake.exists():
            continue
        component = folder.name
        named = set(re.findall(r"\b(\w+)\b", strip_comments(cmake.read_text()))) & targets.keys()
        allowed = reachable(targets, named)
        includes, seen = [], set()
        todo = [p for p in folder.rglob("*") if p.suffix in (".h", ".cc")]
        while todo:
            f = todo.pop()
            if f in seen:
                continue
            seen.add(f)
            for file, header in includes_of(f):
                # A fixture in tests/ (tests/support/, a component's own test headers) or beside
                # the file brings its includes along.
                for fixture in (TESTS / header, f.parent / header):
                    if fixture.exists() and not (SRC / header).exists():
                        todo.append(fixture)
                        break
                else:
                    includes.append((file, header))
        check(f"{tree}/{component}", component, includes, allowed, order, targets, problems)


def main():
    order = component_order()
    targets = read_targets(order)
    problems = []
    for folder in sorted(p for p in SRC.iterdir() if p.is_dir()):
        if folder.name not in order:
            problems.append(f"src/{folder.name}: not in the component order of CMakeLists.txt")
    check_libraries(order, targets, problems)
    check_tree("tests", order, targets, problems)
    check_tree("bench", order, targets, problems)
    for p in sorted(set(problems)):
        print(p, file=sys.stderr)
    if problems:
        sys.exit(f"layering check: {len(set(problems))} problem(s)")
    print(f"layering check: {len(targets)} libraries of {len(order)} components in order")


if __name__ == "__main__":
    main()
