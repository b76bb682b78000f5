#!/usr/bin/python3
"""Writes a CTest file with one test for each GoogleTest suite of a test
program, so that CTest starts the program once per suite instead of once per
test: a sanitized program spends most of half a second starting.

Usage: gtest_suites.py <output file> <label> <excluded tests> <program> [<emulator> ...]

<excluded tests> is a GoogleTest filter of tests left out everywhere ("" for
none, else "A.b:C.d").  The tests are named "<label>.<suite>"; each runs the
program with --gtest_filter=<suite>.* and those exclusions.

A run of every suite does better with fewer processes: a test runs a group of
GROUP_SUITES suites in the listed order, named "<label>.<first>..<last>".
Under an emulator the tests are always grouped (the emulator translates the
program's start-up anew each time: one process per suite took twice the
processor time of the tests themselves).  On the build machine they are
grouped when CTest runs with PRINTSRV_UNIT_GROUPS=1 in its environment (CI
does: one sanitized process per suite cost 123 CPU-s of which the tests
themselves take 47); otherwise each suite is a test of its own, so that
`ctest -R unit.<suite>` runs one suite.  Either way GoogleTest's output names
each failed test with its suite.
"""

import os
import subprocess
import sys

GROUP_SUITES = 12


def cmake_quote(text):
    if "]==]" in text:
        raise SystemExit(f"cannot quote {text!r}")
    return f"[==[{text}]==]"


def tests(suites, size, label, command, negative):
    """The add_test lines of the suites, size of them to a test."""
    lines = []
    for first in range(0, len(suites), size):
        group = suites[first:first + size]
        test = group[0] if len(group) == 1 else f"{group[0]}..{group[-1]}"
        name = cmake_quote(f"{label}.{test}")
        positive = ":".join(f"{suite}.*" for suite in group)
        lines.append(f"add_test({name} {command} "
                     f"{cmake_quote(f'--gtest_filter={positive}{negative}')})\n")
        lines.append(f"set_tests_properties({name} PROPERTIES LABELS {cmake_quote(label)})\n")
    return lines


def main():
    output, label, excluded, program, *emulator = sys.argv[1:]
    listing = subprocess.run([*emulator, program, "--gtest_list_tests"], capture_output=True,
                             text=True, timeout=120)
    if listing.returncode != 0:
        sys.stderr.write(listing.stdout + listing.stderr)
        raise SystemExit(f"{program} --gtest_list_tests failed ({listing.returncode})")
    suites = []
    for line in listing.stdout.splitlines():
        # "Suite." (or "Prefix/Suite.  # TypeParam = ...") starts a suite; its
        # tests follow indented.
        if line and not line[0].isspace():
            name = line.split()[0]
            if name.endswith("."):
                suites.append(name[:-1])
    if not suites:
        raise SystemExit(f"{program} lists no tests")
    command = " ".join(cmake_quote(part) for part in (*emulator, program))
    negative = f"-{excluded}" if excluded else ""
    grouped = tests(suites, GROUP_SUITES, label, command, negative)
    if emulator:
        lines = grouped
    else:
        lines = ["if(\"$ENV{PRINTSRV_UNIT_GROUPS}\" STREQUAL \"1\")\n", *grouped, "else()\n",
                 *tests(suites, 1, label, command, negative), "endif()\n"]
    # Written whole and then renamed: CI's system test run reads the list
    # (through the build's CTestTestfile) while the unit tests still build.
    with open(output + ".new", "w") as f:
        f.writelines(lines)
    os.replace(output + ".new", output)


if __name__ == "__main__":
    main()
