#!/usr/bin/env python3
"""Checks that no include under src/ points up a room.

The rooms and the rooms each may use are the sorvanta_room(...) rows of src/CMakeLists.txt
(the same rows that give each room's library its target_link_libraries). Every quoted
include of a file under src/<room>/ must name a path rooted at src/ ("audio/audio_output.hpp")
that exists, in its own room or in a room that room uses (directly or through the rooms it
uses). Prints each offending include and exits 1; exits 0 when there is none.

    python3 tools/check_rooms.py [repository folder]
"""
import os
import re
import sys

ROW = re.compile(r"^\s*sorvanta_room\(\s*(\w+)(.*?)\)", re.M | re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def read_rooms(cmake_text):
    rooms = {}
    for name, rest in ROW.findall(cmake_text):
        if name == "room":  # the function's own signature line in its comment
            continue
        words = rest.split()
        below, mode = [], None
        for w in words:
            if w in ("ROOMS", "LIBS"):
                mode = w
            elif mode == "ROOMS":
                below.append(w)
        rooms[name] = below
    return rooms


def closure(rooms):
    reach = {}

    def visit(room, seen):
        if room in reach:
            return reach[room]
        if room in seen:
            raise SystemExit(f"rooms form a cycle through {room}")
        out = set()
        for b in rooms.get(room, []):
            if b not in rooms:
                raise SystemExit(f"room {room} uses {b}, which has no row")
            out |= {b} | visit(b, seen | {room})
        reach[room] = out
        return out

    for r in rooms:
        visit(r, set())
    return reach


def main():
    top = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    src = os.path.join(top, "src")
    with open(os.path.join(src, "CMakeLists.txt")) as f:
        rooms = read_rooms(f.read())
    reach = closure(rooms)
    problems = []
    for folder, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".hpp", ".cpp", ".h")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, src)
            room = rel.split(os.sep)[0] if os.sep in rel else None
            if room is not None and room not in rooms:
                problems.append(f"{rel}: folder {room}/ is no room of src/CMakeLists.txt")
                continue
            with open(path, errors="replace") as f:
                text = f.read()
            for target in INCLUDE.findall(text):
                line = f"src/{rel}: #include \"{target}\""
                if not os.path.isfile(os.path.join(src, target)):
                    problems.append(f"{line}: not a path under src/")
                    continue
                to = target.split("/")[0] if "/" in target else None
                if room is None or to is None or to == room:
                    continue  # the program's entry point may use every room
                if to not in reach[room]:
                    problems.append(f"{line}: {room}/ may not use {to}/ (it uses {', '.join(sorted(reach[room])) or 'nothing'})")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) point up a room or outside src/")
        return 1
    print(f"rooms: {len(rooms)}, every include under src/ points down or within its room")
    return 0


if __name__ == "__main__":
    sys.exit(main())
