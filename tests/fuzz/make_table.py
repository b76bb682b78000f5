#!/usr/bin/python3
"""Writes the table of fuzz targets that printsrv_fuzz picks from.

    make_table.py OUTPUT NAME...

Each NAME (a tests/fuzz/NAME.cpp) defines libFuzzer's entry points under the
names fuzz_one_NAME and, where it has one, fuzz_init_NAME (the build's
defines rename them); the table gives each name its two functions, the
missing initialisations as null (weak references)."""
import sys


def main() -> None:
    out, names = sys.argv[1], sorted(sys.argv[2:])
    lines = ['// Written by tests/fuzz/make_table.py: every fuzz target of tests/fuzz.',
             '#include <cstddef>', '#include <cstdint>', '',
             '#include "fuzz_main.h"', '', 'extern "C" {']
    for n in names:
        lines.append(f'int fuzz_one_{n}(const uint8_t* data, size_t size);')
        lines.append(f'__attribute__((weak)) int fuzz_init_{n}(int* argc, char*** argv);')
    lines += ['}', '', 'const FuzzTarget g_fuzz_targets[] = {']
    for n in names:
        lines.append(f'    {{"{n}", fuzz_one_{n}, fuzz_init_{n}}},')
    lines += ['};', f'const int g_fuzz_target_count = {len(names)};', '']
    text = '\n'.join(lines)
    try:
        with open(out) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(out, 'w') as f:
        f.write(text)


if __name__ == '__main__':
    main()
