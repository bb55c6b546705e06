#!/usr/bin/env python3
"""A program's folders stand in layers: each top-level folder includes only
folders below it in the order its README.md writes, so none includes a folder
above it or on its own floor, and no two include each other, directly or
through others.

    folder_layers.py <program source folder>   Sources/VeskYorvShell, Sources/VeskYorvHelper
    folder_layers.py --self-test               checks the check on small trees

The order is the list in the folder's README.md that follows a line
"From the top:" or "From the bottom:". Each item of the list ("- " or "1. ")
is one floor; the folders on it are the ones named in backquotes with a
trailing slash (`window/`) at the start of the item or of any of its parts
set off by ";". A name with more than one part (`service/maintenance/`)
stands on its own floor: its files, those of its sub-folders included, are
its own and no longer its top folder's, so it is checked against its top
folder as against any other. A sub-folder the order does not write belongs
to the nearest folder it does. Every top-level folder must stand on a floor,
and every folder written must exist.

Both include forms count. `#include "..."` names a folder when its first
component is a top-level folder of the program, or when it names a file
beside the including file ("Foo.hpp", "../bar/Baz.hpp"), for the folder it
reaches. `#include <...>` names a folder when its first component is a
top-level folder (the program's folders are on the include path, so
`#include <window/W.hpp>` compiles like its quoted form); system and library
headers (<vector>, <nlohmann/json.hpp>) are no folder of the program.
"""
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h")
README = "README.md"
DIRECTIONS = {"From the top:": "top", "From the bottom:": "bottom"}
ITEM = re.compile(r"^(?:-|\d+\.)\s+(.*)$")
FLOOR_NAME = re.compile(r"^`([^`\s]+)/`")


def written_order(root):
    """({folder: floor, 0 the lowest}, [problems]) from the root's README.md."""
    try:
        with open(os.path.join(root, README), encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        return {}, [f"{README} cannot be read, so the folders have no written order: {e.strerror}"]
    marks = [i for i, line in enumerate(lines) if line.strip() in DIRECTIONS]
    if len(marks) != 1:
        said = "more than one line" if marks else "no line"
        return {}, [f"{README} has {said} \"From the top:\" or \"From the bottom:\" before the folders' order"]
    direction = DIRECTIONS[lines[marks[0]].strip()]
    items = []
    for line in lines[marks[0] + 1:]:
        if not line.strip():
            continue
        item = ITEM.match(line)
        if item:
            items.append(item.group(1))
        elif items and line[:1].isspace():
            items[-1] += " " + line.strip()
        else:
            break
    if direction == "top":
        items.reverse()
    floors, problems = {}, []
    for floor, text in enumerate(items):
        names = [m.group(1) for m in (FLOOR_NAME.match(part.strip()) for part in text.split(";")) if m]
        if not names:
            problems.append(f"{README}: an item of the folders' order names no folder: {text[:60]}")
        for name in names:
            if name in floors:
                problems.append(f"{README}: {name}/ is written twice in the folders' order")
                continue
            floors[name] = floor
    if not items:
        problems.append(f"{README} writes no list after \"{lines[marks[0]].strip()}\"")
    return floors, problems


def folder_edges(root, written=()):
    """(folders, {folder: {included folder: [(file, include line), ...]}}): the
    folders are the top-level ones and those of `written` (names with more than
    one part) that exist; a file belongs to the deepest of them holding it."""
    root = os.path.realpath(root)
    folders = {d for d in os.listdir(root) if os.path.isdir(os.path.join(root, d))}
    folders |= {w for w in written if "/" in w and os.path.isdir(os.path.join(root, w))}
    edges = {}
    for here, _, files in os.walk(root):
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(here, name)
            rel = os.path.relpath(path, root)
            own = owning_folder(os.path.dirname(rel).replace(os.sep, "/"), folders)
            if own is None:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    quoted, angled = m.groups()
                    if quoted is not None:
                        target = included_folder(root, here, quoted, folders)
                        shown = f'"{quoted}"'
                    else:
                        target = named_folder(angled, folders)
                        shown = f"<{angled}>"
                    if target and target != own:
                        edges.setdefault(own, {}).setdefault(target, []).append((rel, shown))
    return folders, edges


def owning_folder(folder, folders):
    """The deepest of `folders` that is `folder` or holds it; None for the root."""
    parts = folder.split("/") if folder and folder != "." else []
    for n in range(len(parts), 0, -1):
        if "/".join(parts[:n]) in folders:
            return "/".join(parts[:n])
    return None


def named_folder(include, folders):
    if "/" not in include or include.split("/")[0] not in folders:
        return None
    return owning_folder(include.rsplit("/", 1)[0], folders)


def included_folder(root, here, include, folders):
    beside = os.path.realpath(os.path.join(here, include))
    if os.path.exists(beside) and beside.startswith(root + os.sep):
        return owning_folder(os.path.dirname(os.path.relpath(beside, root)).replace(os.sep, "/"), folders)
    return named_folder(include, folders)


def cycles(folders, edges):
    """Every strongly connected group of two or more folders, each as a list."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, {})):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    sys.setrecursionlimit(max(1000, 10 * len(folders)))
    for v in sorted(folders | set(edges)):
        if v not in index:
            visit(v)
    return groups


def faults(root):
    floors, found = written_order(root)
    folders, edges = folder_edges(root, floors)
    if floors or not found:
        for name in sorted(folders - set(floors)):
            found.append(f"{name}/ stands on no floor of the order {README} writes")
        for name in sorted(set(floors) - folders):
            found.append(f"{name}/ is written in the order of {README}, but there is no such folder")
    for group in cycles(folders, edges):
        members = set(group)
        lines = [f"folders that include each other: {' '.join(group)}"]
        for a in group:
            for b in sorted(edges.get(a, {})):
                if b in members:
                    file, include = edges[a][b][0]
                    lines.append(f"  {a} -> {b}: {file} includes {include}")
        found.append("\n".join(lines))
    for a in sorted(edges):
        for b in sorted(edges[a]):
            if a not in floors or b not in floors or floors[b] < floors[a]:
                continue
            file, include = edges[a][b][0]
            where = "on its own floor" if floors[b] == floors[a] else "above it"
            found.append(f"{a}/ includes {b}/, {where}: {file} includes {include}")
    return found


SHELL_ORDER = """# A shell

## Layers

From the bottom:

1. `base/` the base; `clock/` the clocks.
2. `window/` the window, on
   `base/`.
3. `app/` the entry.
4. `qt/` the Qt program: `main.cpp`.
"""

HELPER_ORDER = """# A helper

Each folder includes only folders below it in this list.

From the top:

- `app/`: The entry.
- `service/`: The runtime (`ServiceRuntime`); its `README.md`.
- `service/maintenance/`: The jobs.
- `mcp/`: The launcher link, `run/mcp-status.json`.
- `library/`: The lifecycle; the library requests (`LibraryOperations`).
- `runtime/`: The core.
- `core/`: The app home.

## Tests
"""

# (title, files, expected faults, each the start of one fault in order)
SELF_TEST_CASES = [
    ("shell: layers that only look down", {
        "README.md": SHELL_ORDER,
        "app/A.cpp": '#include "window/W.hpp"\n#include <base/B.hpp>\n#include "app/A.hpp"\n',
        "app/A.hpp": "",
        "window/W.hpp": '#include "base/B.hpp"\n#include "../clock/C.hpp"\n',
        "base/B.hpp": "",
        "clock/C.hpp": "",
        "qt/main.cpp": '#include "app/A.hpp"\n',
        "qt/x/Y.cpp": '#include "app/A.hpp"\n#include "window/W.hpp"\n',
    }, []),
    ("shell: a folder that includes one on its own floor", {
        "README.md": SHELL_ORDER,
        "base/B.hpp": '#include "clock/C.hpp"\n',
        "clock/C.hpp": "", "window/W.hpp": "", "app/A.hpp": "", "qt/main.cpp": "",
    }, ["base/ includes clock/, on its own floor: base/B.hpp includes \"clock/C.hpp\""]),
    ("shell: app included below qt, by an angled include", {
        "README.md": SHELL_ORDER,
        "window/W.cpp": "  #  include <app/A.hpp>\n",
        "app/A.hpp": "", "base/B.hpp": "", "clock/C.hpp": "", "qt/main.cpp": "",
    }, ["window/ includes app/, above it: window/W.cpp includes <app/A.hpp>"]),
    ("shell: a cycle closed by a relative include", {
        "README.md": SHELL_ORDER,
        "window/W.hpp": '#include "base/B.hpp"\n',
        "base/sub/B.cpp": '#include "../../window/W.hpp"\n',
        "base/B.hpp": "", "clock/C.hpp": "", "app/A.hpp": "", "qt/main.cpp": "",
    }, ["folders that include each other: base window",
        "base/ includes window/, above it: base/sub/B.cpp includes \"../../window/W.hpp\""]),
    ("shell: system and library headers and commented lines are no folder", {
        "README.md": SHELL_ORDER,
        "base/B.cpp": '#include <vector>\n#include <nlohmann/json.hpp>\n// #include "app/A.hpp"\n',
        "app/A.hpp": "", "window/W.hpp": "", "clock/C.hpp": "", "qt/main.cpp": "",
    }, []),
    ("helper: layers that only look down", {
        "README.md": HELPER_ORDER,
        "app/Entry.cpp": '#include "service/ServiceRuntime.hpp"\n#include <mcp/M.hpp>\n',
        "service/ServiceRuntime.hpp": '#include "library/L.hpp"\n',
        "service/maintenance/Jobs.cpp": '#include "../../runtime/R.hpp"\n',
        "mcp/M.hpp": '#include "library/L.hpp"\n',
        "library/L.hpp": '#include <runtime/R.hpp>\n',
        "runtime/R.hpp": '#include "core/Log.hpp"\n',
        "core/Log.hpp": "",
    }, []),
    ("helper: a family that includes a family written above it", {
        "README.md": HELPER_ORDER,
        "library/LibraryRuntime.cpp": '#include "mcp/MCPRuntime.hpp"\n',
        "mcp/MCPRuntime.hpp": "", "app/E.hpp": "", "service/S.hpp": "", "service/maintenance/J.hpp": "",
        "runtime/R.hpp": "", "core/C.hpp": "",
    }, ["library/ includes mcp/, above it: library/LibraryRuntime.cpp includes \"mcp/MCPRuntime.hpp\""]),
    ("helper: the core that reaches back into a family, a cycle", {
        "README.md": HELPER_ORDER,
        "runtime/RuntimeCore.hpp": '#include "library/L.hpp"\n',
        "library/L.hpp": '#include "runtime/RuntimeCore.hpp"\n',
        "app/E.hpp": "", "service/S.hpp": "", "service/maintenance/J.hpp": "", "mcp/M.hpp": "", "core/C.hpp": "",
    }, ["folders that include each other: library runtime",
        "runtime/ includes library/, above it: runtime/RuntimeCore.hpp includes \"library/L.hpp\""]),
    ("helper: a folder that includes the entry", {
        "README.md": HELPER_ORDER,
        "service/Assembly.cpp": "#include <app/Entry.hpp>\n",
        "app/Entry.hpp": "", "mcp/M.hpp": "", "library/L.hpp": "", "runtime/R.hpp": "", "core/C.hpp": "",
        "service/maintenance/J.hpp": "",
    }, ["service/ includes app/, above it: service/Assembly.cpp includes <app/Entry.hpp>"]),
    ("helper: a written sub-folder that includes its own top folder, written above it", {
        "README.md": HELPER_ORDER,
        "service/Assembly.cpp": '#include "service/maintenance/Jobs.hpp"\n',
        "service/Queries.hpp": "",
        "service/maintenance/Jobs.hpp": "",
        "service/maintenance/deep/Ending.cpp": '#include "../../Queries.hpp"\n',
        "app/E.hpp": "", "mcp/M.hpp": "", "library/L.hpp": "", "runtime/R.hpp": "", "core/C.hpp": "",
    }, ["folders that include each other: service service/maintenance",
        "service/maintenance/ includes service/, above it: service/maintenance/deep/Ending.cpp includes "
        "\"../../Queries.hpp\""]),
    ("helper: a written sub-folder included from above by its angled name", {
        "README.md": HELPER_ORDER,
        "app/Entry.cpp": "#include <service/maintenance/Jobs.hpp>\n",
        "service/maintenance/Jobs.hpp": '#include "mcp/M.hpp"\n',
        "service/S.hpp": "", "mcp/M.hpp": "", "library/L.hpp": "", "runtime/R.hpp": "", "core/C.hpp": "",
    }, []),
    ("helper: a folder the order does not write, and one written that is gone", {
        "README.md": HELPER_ORDER,
        "app/E.hpp": "", "service/S.hpp": "", "service/maintenance/J.hpp": "", "mcp/M.hpp": "",
        "library/L.hpp": "", "runtime/R.hpp": "", "backup/B.hpp": '#include "app/E.hpp"\n',
    }, ["backup/ stands on no floor of the order README.md writes",
        "core/ is written in the order of README.md, but there is no such folder"]),
    ("a cycle between folders the order does not write is still found", {
        "README.md": HELPER_ORDER.replace("From the top:", "From the top, once:"),
        "a/A.hpp": '#include "b/B.hpp"\n',
        "b/B.cpp": '#include "a/A.hpp"\n',
    }, ["README.md has no line \"From the top:\" or \"From the bottom:\"",
        "folders that include each other: a b"]),
    ("a README that writes the same folder twice", {
        "README.md": SHELL_ORDER.replace("`clock/` the clocks", "`window/` again"),
        "app/A.hpp": "", "window/W.hpp": "", "base/B.hpp": "", "qt/main.cpp": "",
    }, ["README.md: window/ is written twice in the folders' order"]),
]


def self_test():
    failed = 0
    for title, files, expected in SELF_TEST_CASES:
        with tempfile.TemporaryDirectory() as root:
            for rel, text in files.items():
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
            got = faults(root)
            ok = len(got) == len(expected) and all(g.startswith(e) for g, e in zip(got, expected))
            if not ok:
                failed += 1
                print(f"self-test failed: {title}: expected {expected}, found {got}")
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2 or not os.path.isdir(argv[1]):
        print(__doc__.strip())
        return 2
    found = faults(argv[1])
    for fault in found:
        print(fault)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
