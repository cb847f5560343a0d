"""The type stubs of zelko_accounting and zelko.accounting.

stubtest compares them with the imported module (names, parameters, defaults, kinds of
member). mypy --strict and pyright in strict mode must both accept a file that uses the
whole API, numpy's scalars and arrays included, and must reject, line by line, a file of
misuses. The stubs' docstrings are the runtime's. Where the package is installed, the
installed stubs are checked as well: present beside the extension, identical to the
repository's, and found by both checkers through PEP 561 without any search path of ours.

The checkers are found in the running interpreter's environment: mypy, and pyright
(PyPI's `pyright`, which needs a node on PATH, or `basedpyright`, which brings its own).
A missing checker fails its tests rather than skipping them.
"""

import ast
import importlib.util
import json
import os
import pathlib
import re
import runpy
import subprocess
import sys
import sysconfig
import types

import pytest

import zelko_accounting
import zelko.accounting

ROOT = pathlib.Path(__file__).resolve().parents[2]
TYPING = pathlib.Path(__file__).resolve().with_name("typing")
USAGE_OK = TYPING / "usage_ok.py"
USAGE_BAD = TYPING / "usage_bad.py"
BUILD = os.environ.get("ZELKO_BUILD_DIR")
STUBS = {
    ROOT / "zelko_accounting.pyi": zelko_accounting,
    ROOT / "zelko" / "accounting" / "__init__.pyi": zelko.accounting,
}

# The installed copy, if the module under test is the one in site-packages.
_site = {pathlib.Path(sysconfig.get_paths()[k]).resolve() for k in ("purelib", "platlib")}
_native_dir = pathlib.Path(zelko_accounting.__file__).resolve().parent
INSTALLED = _native_dir if not BUILD and _native_dir in _site else None


def _env(stub_path):
    """The environment of a checker run: the module under test importable, as in this
    process, and stub_path (or nothing, for PEP 561 lookup) as mypy's search path."""
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    if stub_path is not None:
        env["MYPYPATH"] = str(stub_path)
    if BUILD:
        extra = [str(pathlib.Path(BUILD).resolve()), str(ROOT)]
        env["PYTHONPATH"] = os.pathsep.join(extra + [p for p in [env.get("PYTHONPATH")] if p])
    # No look-up of newer pyright releases: the run uses what is installed.
    env["PYRIGHT_PYTHON_IGNORE_WARNINGS"] = "1"
    return env


def _run(args, stub_path, cwd):
    # cwd outside the repository: no configuration file or stray module is picked up.
    return subprocess.run(
        [sys.executable, *args],
        env=_env(stub_path),
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=300,
    )


def _require(module, hint):
    if importlib.util.find_spec(module) is None:
        pytest.fail(f"{module} is not installed for {sys.executable}: {hint}")


def _pyright_module():
    for module in ("pyright", "basedpyright"):
        if importlib.util.find_spec(module) is not None:
            return module
    pytest.fail(
        f"pyright is not installed for {sys.executable}: pip install basedpyright "
        "(or pyright, with a node on PATH)"
    )


STUB_SOURCES = [
    pytest.param(ROOT, id="repository"),
    pytest.param(
        None,
        id="installed",
        marks=pytest.mark.skipif(
            INSTALLED is None, reason="the module under test is a build tree, not installed"
        ),
    ),
]


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    return tmp_path_factory.mktemp("mypy-cache")


MYPY_STRICT = ["-m", "mypy", "--strict", "--warn-unreachable", "--show-absolute-path"]


def _mypy_strict(path, stub_path, cache):
    """{line: {error code}} of mypy --strict on path, and the raw result."""
    _require("mypy", "pip install mypy")
    result = _run([*MYPY_STRICT, "--cache-dir", str(cache), str(path)], stub_path, cache)
    assert result.returncode in (0, 1), result.stdout + result.stderr
    pattern = re.compile(rf"^{re.escape(str(path))}:(\d+): error: .*  \[([\w-]+)\]$")
    reported = {}
    for line in result.stdout.splitlines():
        found = pattern.match(line)
        if found:
            reported.setdefault(int(found.group(1)), set()).add(found.group(2))
        else:
            assert ": note: " in line or line.startswith(("Found ", "Success: ")), line
    return reported, result


def _pyright_strict(paths, stub_path, cwd):
    """{(file, line): {rule}} of pyright in strict mode on paths, and the raw result."""
    module = _pyright_module()
    config = {"typeCheckingMode": "strict", "pythonVersion": "3.11"}
    if stub_path is not None:
        # Ahead of the interpreter's path, where the build tree's extension has no stub.
        config["extraPaths"] = [str(stub_path)]
    (cwd / "pyrightconfig.json").write_text(json.dumps(config))
    args = ["-m", module, "--outputjson", "--pythonpath", sys.executable, *map(str, paths)]
    result = _run(args, stub_path, cwd)
    assert result.returncode in (0, 1), result.stdout + result.stderr
    output = json.loads(result.stdout)
    reported = {}
    for diagnostic in output["generalDiagnostics"]:
        if diagnostic["severity"] not in ("error", "warning"):
            continue
        where = (pathlib.Path(diagnostic["file"]), diagnostic["range"]["start"]["line"] + 1)
        reported.setdefault(where, set()).add(diagnostic.get("rule", diagnostic["message"]))
    return reported, result


def test_stubtest_finds_no_difference(tmp_path):
    _require("mypy", "pip install mypy")
    result = _run(
        ["-m", "mypy.stubtest", "zelko_accounting", "zelko.accounting"],
        ROOT,
        tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found in 2 modules" in result.stdout


@pytest.mark.parametrize("stub_path", STUB_SOURCES)
def test_typed_usage_passes_mypy_strict(stub_path, mypy_cache):
    reported, result = _mypy_strict(USAGE_OK, stub_path, mypy_cache)
    assert reported == {}, result.stdout
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith("Success: no issues found in 1 source file")


@pytest.mark.parametrize("stub_path", STUB_SOURCES)
def test_typed_usage_and_stubs_pass_pyright_strict(stub_path, tmp_path):
    # The stubs themselves too: pyright reports only on the files it is given.
    stubs = [ROOT / "zelko_accounting.pyi", ROOT / "zelko" / "accounting" / "__init__.pyi"]
    if stub_path is None:
        stubs = [INSTALLED / "zelko_accounting.pyi"]
    reported, result = _pyright_strict([USAGE_OK, *stubs], stub_path, tmp_path)
    assert reported == {}, result.stdout
    assert result.returncode == 0, result.stdout + result.stderr


def test_typed_usage_runs():
    # What type-checks also works: names, keyword use and the accepted argument types,
    # numpy's included.
    runpy.run_path(str(USAGE_OK), run_name="usage_ok")


def _markers():
    """{line: (mypy code, {pyright rule})} of the misuse file."""
    marker = re.compile(r"# E: ([\w-]+)(?:; P: (\w+(?:, \w+)*))?$")
    expected = {}
    for number, line in enumerate(USAGE_BAD.read_text().splitlines(), start=1):
        found = marker.search(line)
        if found:
            rules = set(found.group(2).split(", ")) if found.group(2) else set()
            expected[number] = (found.group(1), rules)
    assert len(expected) > 40
    return expected


@pytest.mark.parametrize("stub_path", STUB_SOURCES)
def test_misuse_fails_mypy_on_exactly_the_marked_lines(stub_path, mypy_cache):
    reported, result = _mypy_strict(USAGE_BAD, stub_path, mypy_cache)
    assert result.returncode == 1, result.stdout + result.stderr
    expected = {n: {code} for n, (code, _) in _markers().items()}
    assert reported == expected, result.stdout


@pytest.mark.parametrize("stub_path", STUB_SOURCES)
def test_misuse_fails_pyright_on_exactly_the_marked_lines(stub_path, tmp_path):
    reported, result = _pyright_strict([USAGE_BAD], stub_path, tmp_path)
    assert result.returncode == 1, result.stdout + result.stderr
    expected = {(USAGE_BAD, n): rules for n, (_, rules) in _markers().items() if rules}
    assert reported == expected, result.stdout


# ---------------------------------------------------------------------------
# Docstrings: one text, written in the C++ sources, that the stubs repeat.


def _runtime_doc(module, path):
    """What the stub entry at path must carry: the runtime object's __doc__, None for
    none (also for CPython's generic text of a slot), or ... for a name that only the
    stub has (its private protocols), whose docstring is the stub's own."""
    if not path:
        return module.__doc__ or None
    if not hasattr(module, path[0]):
        return ...
    obj = getattr(module, path[0])
    for name in path[1:]:
        obj = vars(obj).get(name)
        if obj is None or isinstance(obj, types.WrapperDescriptorType) or name == "__new__":
            return None
    return obj.__doc__ or None


def _stub_docstrings(stub):
    """(path, docstring as the runtime would hold it, or None) of every module, class,
    function, method and property of a stub."""
    tree = ast.parse(stub.read_text())
    nodes = [((), tree)]
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            nodes.append(((node.name,), node))
        if isinstance(node, ast.ClassDef):
            members = [m for m in node.body if isinstance(m, ast.FunctionDef)]
            nodes += [((node.name, m.name), m) for m in members]
    for path, node in nodes:
        first = node.body[0] if node.body else None
        if not (
            isinstance(first, ast.Expr)
            and isinstance(first.value, ast.Constant)
            and isinstance(first.value.value, str)
        ):
            yield path, None
            continue
        # Continuation lines are indented to the opening quotes; the runtime's are not.
        indent = " " * first.col_offset
        head, *rest = first.value.value.split("\n")
        for line in rest:
            assert line.startswith(indent) or not line, (path, line)
        yield path, "\n".join([head] + [line[len(indent) :] for line in rest])


@pytest.mark.parametrize("stub", list(STUBS), ids=lambda p: p.name)
def test_stub_docstrings_are_the_runtime_docstrings(stub):
    module = STUBS[stub]
    compared = 0
    for path, doc in _stub_docstrings(stub):
        expected = _runtime_doc(module, path)
        if expected is ...:
            continue
        where = ".".join((module.__name__, *path))
        assert doc == expected, (
            f"{where}: the stub's docstring is not the runtime's; "
            "run tools/stub_docstrings.py against the built module"
        )
        compared += expected is not None
    # Each class, function, method and property that has a docstring at run time.
    assert compared > (40 if module is zelko_accounting else 0)


def test_docstring_script_leaves_the_stubs_as_they_are(tmp_path):
    # The script writes what the test above expects, in the committed layout: run on
    # this tree, it changes nothing.
    result = _run([str(ROOT / "tools" / "stub_docstrings.py"), "--check"], None, tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == ""


@pytest.mark.skipif(INSTALLED is None, reason="the module under test is a build tree, not installed")
def test_installed_stubs_are_the_repository_files():
    package = pathlib.Path(zelko.accounting.__file__).resolve().parent
    stub = (ROOT / "zelko_accounting.pyi").read_bytes()
    # Beside the extension, and as the stub package that mypy looks for.
    assert (INSTALLED / "zelko_accounting.pyi").read_bytes() == stub
    assert (INSTALLED / "zelko_accounting-stubs" / "__init__.pyi").read_bytes() == stub
    assert (package / "__init__.pyi").read_bytes() == (
        ROOT / "zelko" / "accounting" / "__init__.pyi"
    ).read_bytes()
    assert (package / "py.typed").is_file()
