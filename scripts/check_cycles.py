#!/usr/bin/env python3
"""Fails when the desktop host's files (host/) or the page's modules (ui/) include
or import each other in a circle. Every piece has a direction: the host's core
below the tray, the tray below the window, the window below the web view bridge,
the bridge below the program entry; on the page each module imports only modules
below it (app.js's opening comment lists them in that order). A .cpp and its .h
count as one piece. Prints every circle found.
Usage: scripts/check_cycles.py [repo root]"""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def host_graph():
    graph = {}
    for folder, _, files in os.walk(os.path.join(root, "host")):
        for name in files:
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(folder, name)
            piece = os.path.splitext(os.path.relpath(path, root))[0]
            deps = graph.setdefault(piece, set())
            with open(path, encoding="utf-8") as f:
                for line in f:
                    m = re.match(r'\s*#\s*include\s*"(host/[^"]+)\.h"', line)
                    if m and m.group(1) != piece:
                        deps.add(m.group(1))
    return graph


def ui_graph():
    graph = {}
    ui = os.path.join(root, "ui")
    for name in os.listdir(ui):
        if not name.endswith(".js"):
            continue
        with open(os.path.join(ui, name), encoding="utf-8") as f:
            text = f.read()
        deps = set(re.findall(r"""(?:import|export)\s[^;]*?from\s+['"]\./([\w.-]+)['"]""", text, re.S))
        deps |= set(re.findall(r"""import\(\s*['"]\./([\w.-]+)['"]""", text))
        graph["ui/" + name] = {"ui/" + d for d in deps}
    return graph


def circles(graph):
    """The strongly connected pieces of more than one node (Tarjan), and self-loops."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                part.append(w)
                if w == v:
                    break
            if len(part) > 1 or v in graph.get(v, ()):
                found.append(sorted(part))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


bad = 0
for what, graph in (("host", host_graph()), ("ui", ui_graph())):
    for part in circles(graph):
        print(f"check_cycles: {what}: these include each other in a circle: {', '.join(part)}")
        bad = 1
if bad:
    sys.exit(1)
print("check_cycles: ok (host/ and ui/ have a direction)")
