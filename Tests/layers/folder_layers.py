#!/usr/bin/env python3
"""A program's folders stand in layers: each top-level folder includes only
folders below it, so no two include each other, directly or through others,
and the folders at the top are included only by the folders named for them.

    folder_layers.py shell <shell source folder>    Sources/VeskYorvShell
    folder_layers.py helper <helper source folder>  Sources/VeskYorvHelper
    folder_layers.py --self-test                    checks the check on small trees

The shell's top is app/ (the entry and the delegate), included only by the Qt
program in qt/. The helper's top is app/ (the entry, peer admission and the
socket glue), included by no folder, with service/ (the runtime assembled from
its families, the start and the supervision) below it and included only by
app/.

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

# For each program, {top folder: the folders that may include it}.
TOPS = {
    "shell": {"app": {"qt"}},
    "helper": {"app": set(), "service": {"app"}},
}


def folder_edges(root):
    """{folder: {included folder: [(file, include line), ...]}} between top-level folders."""
    root = os.path.realpath(root)
    folders = {d for d in os.listdir(root) if os.path.isdir(os.path.join(root, d))}
    edges = {}
    for here, _, files in os.walk(root):
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(here, name)
            rel = os.path.relpath(path, root)
            own = rel.split(os.sep)[0] if os.sep in rel else None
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


def named_folder(include, folders):
    first = include.split("/")[0]
    return first if "/" in include and first in folders else None


def included_folder(root, here, include, folders):
    beside = os.path.realpath(os.path.join(here, include))
    if os.path.exists(beside) and beside.startswith(root + os.sep):
        return os.path.relpath(beside, root).split(os.sep)[0]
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


def faults(root, tops):
    folders, edges = folder_edges(root)
    found = []
    for group in cycles(folders, edges):
        members = set(group)
        lines = [f"folders that include each other: {' '.join(group)}"]
        for a in group:
            for b in sorted(edges.get(a, {})):
                if b in members:
                    file, include = edges[a][b][0]
                    lines.append(f"  {a} -> {b}: {file} includes {include}")
        found.append("\n".join(lines))
    for top, allowed in sorted(tops.items()):
        for a in sorted(edges):
            if top in edges[a] and a not in allowed:
                file, include = edges[a][top][0]
                who = f"only by {' and '.join(f'{x}/' for x in sorted(allowed))}" if allowed else "by no folder"
                found.append(f"{top}/ is included {who}: {file} includes {include}")
    return found


# (title, program, files, expected faults, each the start of one fault in order)
SELF_TEST_CASES = [
    ("shell: layers that only look down", "shell", {
        "app/A.cpp": '#include "window/W.hpp"\n#include <base/B.hpp>\n',
        "window/W.hpp": '#include "base/B.hpp"\n',
        "base/B.hpp": "",
        "qt/main.cpp": '#include "app/A.hpp"\n',
        "qt/x/Y.cpp": '#include "app/A.hpp"\n#include "window/W.hpp"\n',
    }, []),
    ("shell: two folders that include each other", "shell", {
        "a/A.hpp": '#include "b/B.hpp"\n',
        "b/B.cpp": '#include "a/A.hpp"\n',
    }, ["folders that include each other: a b"]),
    ("shell: a cycle through a third folder, one edge by a relative include", "shell", {
        "a/A.hpp": '#include "b/B.hpp"\n',
        "b/B.hpp": '#include "c/C.hpp"\n',
        "c/sub/C.cpp": '#include "../../a/A.hpp"\n',
        "c/C.hpp": "",
    }, ["folders that include each other: a b c"]),
    ("shell: a cycle closed by an angled include of window/", "shell", {
        "window/W.hpp": '#include "status/S.hpp"\n',
        "status/S.cpp": '#include <window/W.hpp>\n',
        "status/S.hpp": "",
    }, ["folders that include each other: status window"]),
    ("shell: app included below qt", "shell", {
        "app/A.hpp": "",
        "status/S.cpp": '  #  include "app/A.hpp"\n',
    }, ["app/ is included only by qt/"]),
    ("shell: app included below qt by an angled include", "shell", {
        "app/A.hpp": "",
        "status/S.cpp": "#include <app/A.hpp>\n",
    }, ["app/ is included only by qt/"]),
    ("shell: system and library headers and commented lines are no folder", "shell", {
        "a/A.cpp": '#include <vector>\n#include <nlohmann/json.hpp>\n#include "B.hpp"\n// #include "b/B.hpp"\n',
        "b/B.hpp": '#include "a/A.hpp"\n',
    }, []),
    ("helper: layers that only look down", "helper", {
        "app/Entry.cpp": '#include "service/ServiceRuntime.hpp"\n#include <requests/Handler.hpp>\n',
        "service/ServiceRuntime.hpp": '#include "passes/Pass.hpp"\n#include "runtime/RuntimeCore.hpp"\n',
        "service/maintenance/Schedules.cpp": '#include "../../backup/Backup.hpp"\n',
        "backup/Backup.hpp": '#include "requests/Handler.hpp"\n#include <passes/Pass.hpp>\n',
        "requests/Handler.hpp": '#include "runtime/Runtime.hpp"\n',
        "passes/Pass.hpp": '#include "runtime/RuntimeCore.hpp"\n',
        "runtime/RuntimeCore.hpp": '#include "core/Log.hpp"\n',
        "runtime/Runtime.hpp": "",
        "core/Log.hpp": "",
    }, []),
    ("helper: the core that reaches back into a family", "helper", {
        "runtime/RuntimeCore.hpp": '#include "passes/Pass.hpp"\n',
        "passes/Pass.hpp": '#include "runtime/RuntimeCore.hpp"\n',
    }, ["folders that include each other: passes runtime"]),
    ("helper: a cycle through three families, one edge angled", "helper", {
        "library/L.hpp": '#include "backup/B.hpp"\n',
        "backup/B.cpp": '#include "passes/P.hpp"\n',
        "passes/P.cpp": "#include <library/L.hpp>\n",
        "backup/B.hpp": "",
        "passes/P.hpp": "",
    }, ["folders that include each other: backup library passes"]),
    ("helper: a family that includes the wiring above it", "helper", {
        "service/ServiceRuntime.hpp": "",
        "passes/Pass.cpp": '#include "service/ServiceRuntime.hpp"\n',
    }, ["service/ is included only by app/"]),
    ("helper: a folder that includes the entry", "helper", {
        "app/Entry.hpp": "",
        "service/Assembly.cpp": "#include <app/Entry.hpp>\n",
    }, ["app/ is included by no folder"]),
]


def self_test():
    failed = 0
    for title, program, files, expected in SELF_TEST_CASES:
        with tempfile.TemporaryDirectory() as root:
            for rel, text in files.items():
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
            got = faults(root, TOPS[program])
            ok = len(got) == len(expected) and all(g.startswith(e) for g, e in zip(got, expected))
            if not ok:
                failed += 1
                print(f"self-test failed: {title}: expected {expected}, found {got}")
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 3 or argv[1] not in TOPS or not os.path.isdir(argv[2]):
        print(__doc__.strip())
        return 2
    found = faults(argv[2], TOPS[argv[1]])
    for fault in found:
        print(fault)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
