"""The type stubs of zelko_accounting and zelko.accounting.

stubtest compares them with the imported module (names, parameters, defaults, kinds of
member); mypy --strict must accept a file that uses the whole API and must reject, line
by line, a file of misuses. Where the package is installed, the installed stubs are
checked as well: present beside the extension, identical to the repository's, and found
by mypy through PEP 561 without any search path of ours.
"""

import os
import pathlib
import re
import runpy
import subprocess
import sys
import sysconfig

import pytest

pytest.importorskip("mypy", reason="mypy is not installed (make deps installs it)")

import zelko_accounting  # noqa: E402
import zelko.accounting  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
TYPING = pathlib.Path(__file__).resolve().with_name("typing")
USAGE_OK = TYPING / "usage_ok.py"
USAGE_BAD = TYPING / "usage_bad.py"
BUILD = os.environ.get("ZELKO_BUILD_DIR")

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


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    return tmp_path_factory.mktemp("mypy-cache")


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


MYPY_STRICT = ["-m", "mypy", "--strict", "--warn-unreachable", "--show-absolute-path"]


def _mypy_strict(path, stub_path, cache):
    return _run([*MYPY_STRICT, "--cache-dir", str(cache), str(path)], stub_path, cache)


def test_stubtest_finds_no_difference(tmp_path):
    result = _run(
        ["-m", "mypy.stubtest", "zelko_accounting", "zelko.accounting"],
        ROOT,
        tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found in 2 modules" in result.stdout


@pytest.mark.parametrize("stub_path", STUB_SOURCES)
def test_typed_usage_passes_strict_mode(stub_path, mypy_cache):
    result = _mypy_strict(USAGE_OK, stub_path, mypy_cache)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith("Success: no issues found in 1 source file")


def test_typed_usage_runs():
    # What type-checks also works: names, keyword use and the accepted argument types.
    runpy.run_path(str(USAGE_OK), run_name="usage_ok")


@pytest.mark.parametrize("stub_path", STUB_SOURCES)
def test_misuse_fails_on_exactly_the_marked_lines(stub_path, mypy_cache):
    expected = {}
    for number, line in enumerate(USAGE_BAD.read_text().splitlines(), start=1):
        marker = re.search(r"# E: ([\w-]+)$", line)
        if marker:
            expected[number] = marker.group(1)
    assert len(expected) > 30

    result = _mypy_strict(USAGE_BAD, stub_path, mypy_cache)
    assert result.returncode == 1, result.stdout + result.stderr
    pattern = re.compile(rf"^{re.escape(str(USAGE_BAD))}:(\d+): error: .*  \[([\w-]+)\]$")
    reported = {}
    for line in result.stdout.splitlines():
        found = pattern.match(line)
        if found:
            reported.setdefault(int(found.group(1)), set()).add(found.group(2))
        else:
            assert ": note: " in line or line.startswith("Found "), line
    assert {n: {code} for n, code in expected.items()} == reported, result.stdout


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
