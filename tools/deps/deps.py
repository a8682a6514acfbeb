#!/usr/bin/env python3
"""Counts the #include "..." lines between the folders of src/ and server/, prints the folder
graph and fails when the folders include each other in a cycle.

Usage: deps.py [source root]   (default: the root of this checkout)

A folder is a first-level folder of src/ (src/catalogue, src/platform, ...), server/ or
protocol/. An include is resolved against the including file's folder, then src/, server/ and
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


def folder_of(root, path):
    rel = os.path.relpath(path, root).split(os.sep)
    if rel[0] == 'src' and len(rel) > 2:
        return 'src/' + rel[1]
    return rel[0]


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
    cycle = find_cycle(edges)
    if cycle:
        print('cycle: ' + ' -> '.join(cycle))
        return 1
    print('no cycle')
    return 0


if __name__ == '__main__':
    sys.exit(main())
