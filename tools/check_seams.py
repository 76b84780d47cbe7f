#!/usr/bin/env python3
"""Checks that the rooms above the player compile without LibVLC's header.

LibVLC's handles stay inside player/: the remote services and the network streams reach the
player only through its LibVLC-free headers. For every translation unit of the listed rooms
in the build's compile_commands.json this asks the compiler for the unit's headers (its own
command with -M in place of -c and -o) and counts the units that reach <vlc/vlc.h>. Prints the
count per room and each unit that reaches it; exits 1 when any does.

    python3 tools/check_seams.py <build folder>/compile_commands.json [room...]

The rooms default to remote and streams.
"""
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys

HEADER = os.path.join("vlc", "vlc.h")
DEFAULT_ROOMS = ("remote", "streams")


def dependency_command(entry):
    """The entry's compiler command with its output dropped and -M asked for."""
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out = []
    skip = False
    for w in words:
        if skip:
            skip = False
            continue
        if w in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if w in ("-c", "-MD", "-MMD") or w.startswith("-o"):
            continue
        out.append(w)
    # A launcher (ccache) may precede the compiler; it passes -M on unchanged either way.
    return out + ["-M"]


def headers_of(entry):
    result = subprocess.run(dependency_command(entry), cwd=entry.get("directory", "."), capture_output=True,
                            text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{entry['file']}: the compiler failed:\n{result.stderr}")
    return result.stdout.replace("\\\n", " ").split()


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip())
        return 2
    with open(sys.argv[1]) as f:
        entries = json.load(f)
    rooms = sys.argv[2:] or list(DEFAULT_ROOMS)
    top = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
    units = {room: [] for room in rooms}
    for e in entries:
        path = os.path.relpath(os.path.join(e.get("directory", "."), e["file"]), top)
        parts = path.split(os.sep)
        if len(parts) > 2 and parts[0] == "src" and parts[1] in units:
            units[parts[1]].append((path, e))
    reaching = {room: [] for room in rooms}
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        jobs = {pool.submit(headers_of, e): (room, path) for room in rooms for path, e in units[room]}
        for job in concurrent.futures.as_completed(jobs):
            room, path = jobs[job]
            if any(h.endswith(os.sep + HEADER) for h in job.result()):
                reaching[room].append(path)
    failed = False
    for room in rooms:
        if not units[room]:
            print(f"{room}/: no translation unit in {sys.argv[1]}")
            failed = True
            continue
        print(f"{room}/: {len(reaching[room])} of {len(units[room])} translation units reach <{HEADER}>")
        for path in sorted(reaching[room]):
            print(f"  {path}")
        failed = failed or bool(reaching[room])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
