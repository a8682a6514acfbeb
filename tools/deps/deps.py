#!/usr/bin/env python3
"""Counts the #include "..." lines between the folders of src/ and server/, prints the folder
graph and fails when the folders include each other in a cycle, or when a folder includes one
of a higher layer (LAYERS below): dependencies run one way, from the top down.

Usage: deps.py [source root]   (default: the root of this checkout)

A folder is a first-level folder of src/ (src/catalogue, src/platform, ...) or of server/
(its rooms: server/base, server/http, ...), or protocol/. An include is resolved against the including file's folder, then src/, server/ and
protocol/include/; one that names a generated file (protocol/version.h) counts for the folder
it would stand in. Includes
that resolve to nothing of the project (<QWidget>, "gtest.h") are not counted.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = ('.h', '.hpp', '.cpp', '.cc', '.inc')
TOP_FOLDERS = ('src', 'server', 'protocol')


# Each folder's layer: a folder may include its own layer and those below, never one above.
# Folders of one layer may include each other as long as no cycle forms. The client: the
# protocol, then the core and the desktop's interfaces, the window base, the windows, start-up.
# The service: the protocol, then its rooms from the bottom up (server/CMakeLists.txt says what
# each holds).
LAYERS = {
    'protocol': 0,
    'src/core': 1, 'src/platform': 1,
    'src/ui': 2,
    'src/about': 3, 'src/catalogue': 3, 'src/downloads': 3, 'src/settings': 3,
    'src/submission': 3,
    'src/app': 4,
    'server/base': 1,
    'server/log': 2,
    'server/http': 3,
    'server/folder': 4,
    'server/store': 5,
    'server/handlers': 6,
    'server/commands': 7,
}


def folder_of(root, path):
    rel = os.path.relpath(path, root).split(os.sep)
    if rel[0] in ('src', 'server') and len(rel) > 2:
        return rel[0] + '/' + rel[1]
    return rel[0]


def upward(edges):
    """The includes that point up a layer, and folders whose layer is not known."""
    problems = []
    for (a, b), n in sorted(edges.items()):
        if a not in LAYERS or b not in LAYERS:
            problems.append(f'{a} -> {b}: a folder without a layer (add it to LAYERS)')
        elif LAYERS[b] > LAYERS[a]:
            problems.append(f'{a} -> {b} ({n}): includes a higher layer')
    return problems


def resolve(root, including, name):
    for base in (os.path.dirname(including), os.path.join(root, 'src'),
                 os.path.join(root, 'server'), os.path.join(root, 'protocol', 'include')):
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(candidate) or os.path.isfile(candidate + '.in'):
            return candidate
    return None


def graph(root):
    edges = {}
    folders = set()
    for top in TOP_FOLDERS:
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for file in sorted(files):
                if not file.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, file)
                source = folder_of(root, path)
                folders.add(source)
                with open(path, encoding='utf-8', errors='replace') as f:
                    for line in f:
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        target_path = resolve(root, path, match.group(1))
                        if target_path is None:
                            continue
                        target = folder_of(root, target_path)
                        if target != source:
                            edges[(source, target)] = edges.get((source, target), 0) + 1
    return folders, edges


def find_cycle(edges):
    succ = {}
    for (a, b) in edges:
        succ.setdefault(a, []).append(b)
    state = {}
    stack = []

    def visit(node):
        state[node] = 'open'
        stack.append(node)
        for nxt in sorted(succ.get(node, [])):
            if state.get(nxt) == 'open':
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 'done'
        return None

    for node in sorted(succ):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), '..', '..'))
    folders, edges = graph(root)
    nodes = sorted(folders | {n for edge in edges for n in edge})
    print('folder -> folders it includes (include lines)')
    for node in nodes:
        targets = sorted((b, n) for (a, b), n in edges.items() if a == node)
        listed = ', '.join(f'{b} ({n})' for b, n in targets) or '-'
        print(f'  {node} -> {listed}')
    failed = False
    cycle = find_cycle(edges)
    if cycle:
        print('cycle: ' + ' -> '.join(cycle))
        failed = True
    else:
        print('no cycle')
    for problem in upward(edges):
        print('upward: ' + problem)
        failed = True
    if not failed:
        print('no include points up a layer')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
