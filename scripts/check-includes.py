#!/usr/bin/env python3
"""Checks that every quoted include points down the layers.

Each `#include "<folder>/..."` in src/, tools/, tests/, bench/ and fuzz/ is
checked against the table below: a folder under src/ may use only the folders
it lists (and itself). Production code under src/ never includes tests/,
tools/, bench/ or fuzz/; its unit tests (*_test.cc) may add the test-support
library under tests/support/. Everything outside src/ may use
every folder. Prints each offending include as file:line and exits 1 when
there is one.
"""

import pathlib
import re
import sys

# The layers: base <- keys <- agent <- desktop <- app; platform and shell
# beside them. Shell hands work to the main loop through platform's
# main-context hand-off, which platform's own services use as well.
MAY_USE = {
    "base": {"base"},
    "keys": {"base"},
    "agent": {"base", "keys"},
    "platform": {"base"},
    "shell": {"base", "platform"},
    "desktop": {"base", "keys", "agent", "platform", "shell"},
    "app": {"base", "keys", "agent", "platform", "shell", "desktop"},
}
TEST_SUPPORT = "tests/support/"
CHECKED_TOP = ("src", "tools", "tests", "bench", "fuzz")
SOURCE_SUFFIXES = {".h", ".cc", ".hpp", ".cpp", ".inc"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"(([^"/]+)/[^"]*)"')


def is_test_file(path: pathlib.Path) -> bool:
    return path.name.endswith("_test.cc")


def offences(root: pathlib.Path):
    for top in CHECKED_TOP:
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            relative = path.relative_to(root)
            parts = relative.parts
            if parts[0] != "src":
                continue  # tools, tests, benchmarks and fuzz targets may use anything
            folder = parts[1] if len(parts) > 2 else ""
            if folder not in MAY_USE:
                yield f"{relative}: folder src/{folder} is not in the layer table"
                continue
            allowed = MAY_USE[folder] | {folder}
            test_file = is_test_file(path)
            text = path.read_text(encoding="utf-8", errors="replace")
            for number, line in enumerate(text.splitlines(), start=1):
                match = INCLUDE.match(line)
                if not match or match.group(2) in allowed:
                    continue
                if test_file and match.group(1).startswith(TEST_SUPPORT):
                    continue
                yield f"{relative}:{number}: src/{folder} may not include {match.group(2)}/ ({line.strip()})"


def main() -> int:
    root = pathlib.Path(__file__).resolve().parent.parent
    found = list(offences(root))
    for offence in found:
        print(offence)
    if found:
        print(f"{len(found)} include(s) break the layer table in scripts/check-includes.py", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
