#!/usr/bin/env python3
"""The shell's folders stand in layers: each top-level folder under
Sources/VeskYorvShell includes only folders below it, so no two include each
other, directly or through others, and app/ (the top: the entry and the
delegate) is included only by the Qt program in qt/.

    shell_layers.py <shell source folder>   checks the tree, prints each fault
    shell_layers.py --self-test             checks the check on small trees

Only `#include "..."` lines count. An include names a folder when its first
component is a top-level folder of the shell; one that names a file beside the
including file ("Foo.hpp", "../bar/Baz.hpp") counts for the folder it reaches.
"""
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h")
TOP = "app"
ALLOWED_INTO_TOP = {"qt"}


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
                    target = included_folder(root, here, m.group(1), folders)
                    if target and target != own:
                        edges.setdefault(own, {}).setdefault(target, []).append((rel, m.group(1)))
    return folders, edges


def included_folder(root, here, include, folders):
    beside = os.path.realpath(os.path.join(here, include))
    if os.path.exists(beside) and beside.startswith(root + os.sep):
        return os.path.relpath(beside, root).split(os.sep)[0]
    first = include.split("/")[0]
    if "/" in include and first in folders:
        return first
    return None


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
    folders, edges = folder_edges(root)
    found = []
    for group in cycles(folders, edges):
        members = set(group)
        lines = [f"folders that include each other: {' '.join(group)}"]
        for a in group:
            for b in sorted(edges.get(a, {})):
                if b in members:
                    file, include = edges[a][b][0]
                    lines.append(f"  {a} -> {b}: {file} includes \"{include}\"")
        found.append("\n".join(lines))
    for a in sorted(edges):
        if TOP in edges[a] and a not in ALLOWED_INTO_TOP:
            file, include = edges[a][TOP][0]
            found.append(f"{TOP}/ is the top and only qt/ includes it: {file} includes \"{include}\"")
    return found


def self_test():
    cases = [
        ("layers that only look down", {
            "app/A.cpp": '#include "window/W.hpp"\n#include "base/B.hpp"\n',
            "window/W.hpp": '#include "base/B.hpp"\n',
            "base/B.hpp": "",
            "qt/main.cpp": '#include "app/A.hpp"\n',
            "qt/x/Y.cpp": '#include "app/A.hpp"\n#include "window/W.hpp"\n',
        }, []),
        ("two folders that include each other", {
            "a/A.hpp": '#include "b/B.hpp"\n',
            "b/B.cpp": '#include "a/A.hpp"\n',
        }, ["folders that include each other: a b"]),
        ("a cycle through a third folder, one edge by a relative include", {
            "a/A.hpp": '#include "b/B.hpp"\n',
            "b/B.hpp": '#include "c/C.hpp"\n',
            "c/sub/C.cpp": '#include "../../a/A.hpp"\n',
            "c/C.hpp": "",
        }, ["folders that include each other: a b c"]),
        ("app included below qt", {
            "app/A.hpp": "",
            "status/S.cpp": '  #  include "app/A.hpp"\n',
        }, [f"{TOP}/ is the top and only qt/ includes it"]),
        ("system headers and the libraries' headers are not folders", {
            "a/A.cpp": '#include <b/B.hpp>\n#include "B.hpp"\n// #include "b/B.hpp"\n',
            "b/B.hpp": '#include "a/A.hpp"\n',
        }, []),
    ]
    failed = 0
    for title, files, expected in cases:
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
