#!/usr/bin/python3
"""Checks that every include of the program follows the order of floors.

The order is the "floors" block of FLOORS.md, from the ground up: a file may
include headers of its own folder and of the folders below it.  data/ stands
beside the floors (its files fill tables declared elsewhere, and nothing may
include them); tests/ and bench/ stand above everything and are not read.
A subfolder stands on its folder's floor (ports/usb/ is ports/).

An include in angle brackets counts when the tree holds the header it names
(the source root is on the include path).  Prints one line per include that breaks the order ("file:line: includes
header, ...") and exits 1 when there is any; with --report it exits 0 all
the same.  --root DIR checks another tree (its own FLOORS.md).  A source folder that has no floor is an error too: a new folder
must be given its place first.
"""
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
SOURCE_SUFFIXES = (".cpp", ".h")
BESIDE = "data"  # table files: may include any floor, and none includes them
NOT_READ = {"tests", "bench", "scripts", "cmake"}
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


def read_floors(path):
    floors = []
    inside = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            text = line.strip()
            if text == "```floors":
                inside = True
            elif inside and text == "```":
                break
            elif inside and text:
                floors.append(text.rstrip("/"))
    if not floors:
        sys.exit(f"{path}: no floors block")
    return {folder: level for level, folder in enumerate(floors)}


def source_files(root):
    for top in sorted(os.listdir(root)):
        path = os.path.join(root, top)
        if not os.path.isdir(path) or top.startswith((".", "build")) or top in NOT_READ:
            continue
        for folder, dirs, files in os.walk(path):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), root)


def folder_of(path):
    return path.split("/", 1)[0]


def check(root, floors):
    faults = []
    for path in source_files(root):
        folder = folder_of(path)
        if folder != BESIDE and folder not in floors:
            faults.append(f"{path}: folder {folder}/ has no floor in FLOORS.md")
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                named = m.group(1) or m.group(2)
                header = named
                if m.group(2):
                    # The source root is on the include path, so a header of
                    # the tree named in angle brackets is the tree's all the
                    # same; one the tree lacks is a system header (<net/if.h>).
                    if not os.path.isfile(os.path.join(root, header)):
                        continue
                else:
                    # The compiler looks for a header in quotes beside the
                    # including file first: a bare name is always its
                    # folder's, and a path is taken from there when the file
                    # is there ("usb/descriptor.h" from ports/), from the
                    # source root otherwise.
                    beside = os.path.normpath(os.path.join(os.path.dirname(path), header))
                    if "/" not in header or os.path.isfile(os.path.join(root, beside)):
                        header = beside
                target = folder_of(header)
                where = f"{path}:{number}: includes {named}"
                if target == BESIDE:
                    faults.append(f"{where}: nothing may include data/")
                elif target not in floors:
                    faults.append(f"{where}: {target}/ has no floor in FLOORS.md")
                elif folder == BESIDE:
                    if target == "app":
                        faults.append(f"{where}: a table file includes no part of app/")
                elif floors[target] > floors[folder]:
                    faults.append(f"{where}: {target}/ stands above {folder}/")
    return faults


def main():
    args = sys.argv[1:]
    report = "--report" in args
    root = args[args.index("--root") + 1] if "--root" in args else ROOT
    floors = read_floors(os.path.join(root, "FLOORS.md"))
    faults = check(root, floors)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) break the order of floors (FLOORS.md)")
        return 0 if report else 1
    print("every include follows the order of floors (FLOORS.md)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
