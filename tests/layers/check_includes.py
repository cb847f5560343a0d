#!/usr/bin/env python3
"""Checks that the include lines of the core and the binding layer run downwards only.

Usage: check_includes.py SRC_DIR

Every directory directly under SRC_DIR is a layer. A file may include files of
its own layer and of the layers that LAYERS below lists for it, nothing else.
The compiler cannot keep this order by itself: every layer includes with paths
from SRC_DIR, so any header of any layer is always reachable.

Exit status: 0 when every include keeps the order, 1 with one line per
offending include (file:line: what is wrong) otherwise, 2 on a usage error.
"""

from __future__ import annotations

import os
import re
import sys
from pathlib import Path

# The order of the layers, the one place it is written: each layer and the
# layers below it that it builds on. A new directory under src/ needs a line
# here before anything in it builds.
LAYERS: dict[str, tuple[str, ...]] = {
    "numerics": (),
    "pld": ("numerics",),
    "amplification": ("numerics", "pld"),
    "matrix_factorization": ("numerics",),
    "python": ("numerics", "pld", "amplification", "matrix_factorization"),
}

SOURCE_SUFFIXES = {".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx", ".inc", ".ipp"}

# Any spelling the preprocessor accepts: blanks around the '#', either kind
# of delimiter. A line inside '#if 0' or a block comment is checked too,
# which can only refuse, never let an edge through.
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]*)[">]')


def layer_of(relative: Path) -> str | None:
    """The layer of a path relative to the source root (None for a file at the root)."""
    return relative.parts[0] if len(relative.parts) > 1 else None


def resolve(src: Path, including: Path, delimiter: str, target: str) -> Path | None:
    """The file under src that an include line names, the way the compiler looks for it.

    A quoted name is looked for beside the including file first, then from
    src (the project's one include directory); a name in angle brackets only
    from src. None when no file under src has the name.
    """
    candidates = [including.parent / target] if delimiter == '"' else []
    candidates.append(src / target)
    for candidate in candidates:
        if candidate.is_file():
            return Path(os.path.normpath(candidate))
    return None


def check(src: Path) -> tuple[list[str], int]:
    """The offending include lines of the tree under src, and the number of lines checked."""
    src = Path(os.path.normpath(src.resolve()))
    problems: list[str] = []
    checked = 0
    files = sorted(p for p in src.rglob("*") if p.is_file() and p.suffix in SOURCE_SUFFIXES)
    for path in files:
        relative = path.relative_to(src)
        shown = f"{src.name}/{relative.as_posix()}"
        layer = layer_of(relative)
        if layer is None or layer not in LAYERS:
            where = f"{src.name}/{layer}/" if layer else f"{src.name}/"
            problems.append(
                f"{shown}:1: {where} is not a layer; add it to LAYERS in "
                f"{Path(__file__).name} with the layers it builds on"
            )
            continue
        allowed = {layer, *LAYERS[layer]}
        below = ", ".join(LAYERS[layer]) or "nothing"
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), start=1):
            match = INCLUDE.match(line)
            if not match:
                continue
            delimiter, target = match.groups()
            checked += 1
            found = resolve(src, path, delimiter, target)
            if found is None:
                # A system or library header; quoted, it could hide a path
                # that the compiler resolves somewhere this check does not.
                if delimiter == '"':
                    problems.append(
                        f'{shown}:{number}: "{target}" names no file under {src.name}/; '
                        f"write a library header as <{target}>"
                    )
                continue
            try:
                target_relative = found.relative_to(src)
            except ValueError:
                problems.append(f'{shown}:{number}: "{target}" reaches outside {src.name}/')
                continue
            target_layer = layer_of(target_relative)
            if target_layer not in allowed:
                problems.append(
                    f"{shown}:{number}: {layer} includes {target_relative.as_posix()} "
                    f"of {target_layer or 'no layer'}, which is not below it "
                    f"({layer} builds on {below})"
                )
    return problems, checked


def main(argv: list[str]) -> int:
    if len(argv) != 2 or not Path(argv[1]).is_dir():
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    problems, checked = check(Path(argv[1]))
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include line(s) against the layer order", file=sys.stderr)
        return 1
    print(f"{checked} include lines checked: all run downwards")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
