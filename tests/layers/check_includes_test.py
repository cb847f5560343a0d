#!/usr/bin/env python3
"""Tests of the include-order checker: it passes the real tree and names every
upward include of a small fixture tree by file, line and the two layers.

Runs with the standard library alone (ctest runs it as
`python3 tests/layers/check_includes_test.py`).
"""

from __future__ import annotations

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
CHECKER = HERE / "check_includes.py"
SRC = HERE.parent.parent / "src"

sys.path.insert(0, str(HERE))
import check_includes  # noqa: E402

# One header in each layer for the cases to include.
PLD = "pld/pmf/mass.hpp"
AMP = "amplification/mix.hpp"
MF = "matrix_factorization/gram.hpp"
PY = "python/frame.hpp"
FIXTURE_HEADERS = ["numerics/base.hpp", "numerics/fft/plain.hpp", PLD, AMP, MF, PY]


def run_checker(src: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, str(CHECKER), str(src)], capture_output=True, text=True, check=False
    )


def make_tree(root: Path, files: dict[str, str]) -> Path:
    src = root / "src"
    for name in FIXTURE_HEADERS:
        path = src / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("#pragma once\n")
    for name, text in files.items():
        path = src / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return src


def with_include(line: str) -> str:
    # The include sits on line 4, after lines that must not count as includes.
    return f'// #include "pld/pmf/mass.hpp" in a comment is no include\n#pragma once\n\n{line}\n'


class RealTree(unittest.TestCase):
    def test_the_source_tree_keeps_the_order(self) -> None:
        result = run_checker(SRC)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("all run downwards", result.stdout)

    def test_every_directory_of_the_tree_is_a_layer(self) -> None:
        directories = {p.name for p in SRC.iterdir() if p.is_dir()}
        self.assertEqual(directories, set(check_includes.LAYERS))


class Table(unittest.TestCase):
    def test_the_layers_form_an_order(self) -> None:
        layers = check_includes.LAYERS
        # Depth-first search for a cycle through the allowed edges.
        state: dict[str, str] = {}

        def visit(layer: str, path: list[str]) -> None:
            self.assertNotEqual(state.get(layer), "open", f"cycle {path + [layer]}")
            if state.get(layer) == "done":
                return
            state[layer] = "open"
            for lower in layers[layer]:
                self.assertIn(lower, layers, f"{layer} builds on unknown {lower}")
                self.assertNotEqual(lower, layer)
                visit(lower, path + [layer])
            state[layer] = "done"

        for layer in layers:
            visit(layer, [])
        self.assertEqual(layers["numerics"], ())
        self.assertEqual(set(layers["python"]), set(layers) - {"python"})
        self.assertFalse(any("python" in below for below in layers.values()))


class Fixture(unittest.TestCase):
    # (including file, include line, the included file); a file's layer is
    # the first directory of its path.
    UPWARD = [
        ("numerics/logspace.cpp", '#include "pld/pmf/mass.hpp"', PLD),
        ("numerics/fft/fftw.cpp", '#include "amplification/mix.hpp"', AMP),
        ("pld/gaussian.cpp", '#include "amplification/mix.hpp"', AMP),
        ("pld/pmf/dense.hpp", '#include "matrix_factorization/gram.hpp"', MF),
        ("matrix_factorization/bisr.hpp", '#include "pld/pmf/mass.hpp"', PLD),
        ("amplification/poisson.cpp", '#include "matrix_factorization/gram.hpp"', MF),
        ("amplification/poisson.cpp", '#include "python/frame.hpp"', PY),
        ("numerics/parallel.hpp", '  #  include "pld/pmf/mass.hpp"', PLD),
        ("numerics/parallel.hpp", "#include <pld/pmf/mass.hpp>", PLD),
        # A path relative to the including file, as the compiler first tries it.
        ("numerics/fft/fftw.cpp", '#include "../../pld/pmf/mass.hpp"', PLD),
    ]

    DOWNWARD = [
        ("pld/pmf/dense.cpp", '#include "numerics/base.hpp"'),
        ("pld/pmf/dense.cpp", '#include "mass.hpp"'),
        ("numerics/fft/fftw.cpp", '#include "plain.hpp"'),
        ("numerics/fft/fftw.cpp", '#include "../base.hpp"'),
        ("amplification/poisson.cpp", '#include "pld/pmf/mass.hpp"'),
        ("matrix_factorization/bisr.cpp", '#include "numerics/fft/plain.hpp"'),
        ("python/module.cpp", '#include "amplification/mix.hpp"'),
        ("python/module.cpp", '#include "matrix_factorization/gram.hpp"'),
        ("numerics/fft/fftw.cpp", "#include <fftw3.h>"),
    ]

    def test_an_upward_include_is_named_by_file_line_and_layers(self) -> None:
        for name, line, target in self.UPWARD:
            with self.subTest(file=name, line=line), tempfile.TemporaryDirectory() as root:
                result = run_checker(make_tree(Path(root), {name: with_include(line)}))
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                problems = result.stdout.splitlines()
                self.assertEqual(len(problems), 1, result.stdout)
                self.assertTrue(problems[0].startswith(f"src/{name}:4: "), problems[0])
                layer, target_layer = name.split("/")[0], target.split("/")[0]
                self.assertIn(f"{layer} includes {target} of {target_layer},", problems[0])

    def test_downward_and_same_layer_includes_pass(self) -> None:
        for name, line in self.DOWNWARD:
            with self.subTest(file=name, line=line), tempfile.TemporaryDirectory() as root:
                result = run_checker(make_tree(Path(root), {name: with_include(line)}))
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_every_offending_line_of_a_tree_is_reported(self) -> None:
        files = {
            "numerics/parallel.hpp": with_include('#include "pld/pmf/mass.hpp"'),
            "matrix_factorization/blt.hpp": f'#include "numerics/base.hpp"\n#include "{PLD}"\n',
        }
        with tempfile.TemporaryDirectory() as root:
            result = run_checker(make_tree(Path(root), files))
        self.assertEqual(result.returncode, 1)
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 2, result.stdout)
        self.assertTrue(lines[0].startswith("src/matrix_factorization/blt.hpp:2: "), lines[0])
        self.assertTrue(lines[1].startswith("src/numerics/parallel.hpp:4: "), lines[1])

    def test_a_directory_outside_the_table_is_refused(self) -> None:
        with tempfile.TemporaryDirectory() as root:
            src = make_tree(Path(root), {"discretization/grid.hpp": "#pragma once\n"})
            result = run_checker(src)
        self.assertEqual(result.returncode, 1)
        self.assertIn(
            "src/discretization/grid.hpp:1: src/discretization/ is not a layer", result.stdout
        )

    def test_a_quoted_name_that_is_no_file_of_the_tree_is_refused(self) -> None:
        # Unresolved, it could be a path the compiler finds by another route.
        for line in ['#include "pld/missing.hpp"', '#include "fftw3.h"']:
            with self.subTest(line=line), tempfile.TemporaryDirectory() as root:
                src = make_tree(Path(root), {"numerics/fft/fftw.cpp": with_include(line)})
                result = run_checker(src)
                self.assertEqual(result.returncode, 1)
                self.assertIn("src/numerics/fft/fftw.cpp:4: ", result.stdout)
                self.assertIn("names no file under src/", result.stdout)

    def test_a_relative_path_out_of_the_tree_is_refused(self) -> None:
        with tempfile.TemporaryDirectory() as root:
            (Path(root) / "outside.hpp").write_text("#pragma once\n")
            line = '#include "../../outside.hpp"'
            result = run_checker(make_tree(Path(root), {"pld/gaussian.cpp": with_include(line)}))
        self.assertEqual(result.returncode, 1)
        self.assertIn(
            'src/pld/gaussian.cpp:4: "../../outside.hpp" reaches outside src/', result.stdout
        )

    def test_a_missing_tree_is_a_usage_error(self) -> None:
        with tempfile.TemporaryDirectory() as root:
            result = run_checker(Path(root) / "absent")
        self.assertEqual(result.returncode, 2)


if __name__ == "__main__":
    unittest.main()
