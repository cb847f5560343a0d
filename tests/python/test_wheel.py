"""The repaired wheel: it carries its shared libraries and their licences, and it imports and
answers without the system's copies of them.

The wheel comes from `make wheel` (ZELKO_WHEEL_DIR names where it landed; `make test` builds
it first and sets it). It is installed into a throw-away virtual environment and imported in a
private mount namespace where each system copy of a bundled library is covered by an empty
file, so only the copies inside the wheel can satisfy the loader."""

import base64
import hashlib
import inspect
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import zipfile

import pytest

import zelko_accounting as z

pytestmark = pytest.mark.slow

# The sonames outside the manylinux baseline that the extension needs, and so must bring along.
BUNDLED_SONAMES = {
    "libfftw3.so.3": "libfftw3",
    "libfftw3_threads.so.3": "libfftw3_threads",
    "libquadmath.so.0": "libquadmath",
}

# The system's libraries that the wheel does without: it carries the C++ library inside the
# extension, so that it installs where the system's libstdc++ is older than the compiler's.
NOT_NEEDED = ["libstdc++.so.6"]

# The oldest C library the wheel runs with: no file in it asks for a newer symbol version.
BASELINE = (2, 28)

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Each bundled library's licence as its copyright file words it, and the full licence text
# (by its name under /usr/share/common-licenses) with the heading that text begins with.
BUNDLED_LICENCES = {
    "libfftw3": ("GNU General Public License", "GPL-2", r"GNU GENERAL PUBLIC LICENSE\s+Version 2,"),
    "libfftw3_threads": ("GNU General Public License", "GPL-2", r"GNU GENERAL PUBLIC LICENSE\s+Version 2,"),
    "libquadmath": ("GNU Lesser General Public License", "LGPL-2.1",
                    r"GNU LESSER GENERAL PUBLIC LICENSE\s+Version 2\.1,"),
}

# Runs inside the namespace with the wheel's environment, after the source of `calls`: first
# shows that no system copy can be loaded, then imports the package and answers `calls`.
PROBE = r'''
import ctypes, json, sys

hidden, sonames = json.loads(sys.argv[1])
report = {"loadable": []}
for name in hidden + sonames:
    try:
        ctypes.CDLL(name)
    except OSError:
        continue
    report["loadable"].append(name)

import zelko_accounting as z
import zelko.accounting as za

report["module"] = z.__file__
report["package_matches"] = za.poisson_pld is z.poisson_pld
report["results"] = [value.hex() for value in calls(z)]
with open("/proc/self/maps") as maps:
    report["mapped"] = sorted({line.split()[-1] for line in maps if ".so" in line.split()[-1]})
print(json.dumps(report))
'''


def calls(z):
    """A Poisson-subsampled Gaussian composed 100 times (FFTW and its jobs on the pool) and a truncated Poisson
    step, whose batch overflow mass comes from the 113-bit binomial tails (libquadmath)."""
    config = z.DiscretizationConfig()
    run = z.poisson_pld(z.gaussian_pld(1.0, config), 0.01).self_compose(100)
    truncated = z.truncated_poisson_gaussian_pld(1.0, 0.1, 8, 100, config)
    return [run.epsilon_at(1e-5), run.delta_at(1.0), truncated.delta_at(0.5)]


@pytest.fixture(scope="module")
def wheel():
    where = os.environ.get("ZELKO_WHEEL_DIR")
    if not where:
        pytest.skip("no repaired wheel: run `make wheel` and set ZELKO_WHEEL_DIR (make test does both)")
    found = sorted(pathlib.Path(where).glob("zelko_accounting-*.whl"))
    assert len(found) == 1, f"expected one repaired wheel in {where}, found {found}"
    return found[0]


def system_copies():
    """Every file the dynamic loader's cache maps a bundled soname to, symlinks resolved."""
    cache = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    copies = {}
    for soname in [*BUNDLED_SONAMES, *NOT_NEEDED]:
        paths = re.findall(rf"^\s*{re.escape(soname)} \(.*x86-64.*\) => (\S+)$", cache, re.M)
        assert paths, f"{soname} is not in the loader cache: nothing for the wheel to replace"
        copies[soname] = sorted({os.path.realpath(p) for p in paths})
    return copies


@pytest.fixture(scope="module")
def namespace(tmp_path_factory):
    """The command prefix that runs a program in a private mount namespace, or a skip."""
    if os.geteuid() != 0:
        pytest.skip("hiding the system libraries needs a mount namespace, which needs root")
    unshare = shutil.which("unshare")
    if unshare is None:
        pytest.skip("no unshare(1) on this machine")
    scratch = tmp_path_factory.mktemp("namespace")
    (scratch / "empty").touch()
    (scratch / "target").touch()
    prefix = [unshare, "--mount", "--propagation", "private", "--"]
    trial = subprocess.run(prefix + ["mount", "--bind", str(scratch / "empty"), str(scratch / "target")],
                           capture_output=True, text=True)
    if trial.returncode != 0:
        pytest.skip(f"this machine refuses a private mount namespace: {trial.stderr.strip()}")
    return prefix


def test_wheel_tag_and_bundled_libraries(wheel):
    # abi3 for 3.11, and manylinux tags no newer than the baseline's (auditwheel tags the oldest
    # policy whose symbol versions the files meet, which may be older than the baseline).
    match = re.fullmatch(r"zelko_accounting-[^-]+-cp311-abi3-((?:manylinux_2_\d+_x86_64\.?)+)\.whl",
                         wheel.name)
    assert match, wheel.name
    platforms = match[1].split(".")
    assert max(int(p.split("_")[2]) for p in platforms) <= BASELINE[1], platforms
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        tags = re.findall(r"^Tag: (\S+)$", archive.read(
            next(n for n in names if n.endswith(".dist-info/WHEEL"))).decode(), re.M)
    assert sorted(tags) == sorted(f"cp311-abi3-{p}" for p in platforms)
    # auditwheel renames each copy to <stem>-<hash>.so...; exactly the libraries outside the
    # baseline travel, each once, beside the extension.
    bundled = sorted(re.fullmatch(r"zelko_accounting\.libs/(.+)-[0-9a-f]{8}\.so[.\d]*", n)[1]
                     for n in names if n.startswith("zelko_accounting.libs/") and not n.endswith("/"))
    assert bundled == sorted(BUNDLED_SONAMES.values())
    assert "zelko_accounting.abi3.so" in names
    assert "zelko/accounting/__init__.py" in names


def needed_versions(elf):
    """The symbol versions an ELF file asks of the libraries it needs, by library."""
    dump = subprocess.run(["readelf", "-V", "-W", str(elf)], capture_output=True, text=True, check=True).stdout
    needs = {}
    library = None
    for line in dump.split("Version needs section", 1)[-1].splitlines():
        if m := re.search(r"File: (\S+)", line):
            library = m[1]
        elif (m := re.search(r"Name: (\S+)", line)) and library:
            needs.setdefault(library, set()).add(m[1])
    return needs


def test_wheel_needs_nothing_newer_than_the_baseline(wheel, tmp_path):
    # Read off the files themselves, not off auditwheel's verdict: every glibc symbol version
    # that the extension and each bundled library ask for is one of the baseline's, and none
    # of them needs the system's C++ library; libgcc_s within what manylinux_2_28 allows.
    with zipfile.ZipFile(wheel) as archive:
        archive.extractall(tmp_path)
    files = [tmp_path / "zelko_accounting.abi3.so", *sorted((tmp_path / "zelko_accounting.libs").iterdir())]
    asked = set()
    for elf in files:
        needs = needed_versions(elf)
        assert not any(name.startswith("libstdc++") for name in needs), (elf.name, sorted(needs))
        for library, versions in needs.items():
            for version in versions:
                if m := re.fullmatch(r"GLIBC_(\d+)\.(\d+)(?:\.\d+)?", version):
                    asked.add((int(m[1]), int(m[2])))
                    assert (int(m[1]), int(m[2])) <= BASELINE, (elf.name, library, version)
                elif version.startswith("GCC_"):
                    assert tuple(map(int, version[4:].split("."))) <= (7, 0, 0), (elf.name, version)
    # Not vacuous: the extension does ask the C library for versions.
    assert asked and max(asked) >= (2, 17)


def test_wheel_record_lists_every_file_with_its_hash(wheel):
    # The licences are added after auditwheel: the RECORD written then must still be exact.
    with zipfile.ZipFile(wheel) as archive:
        files = {n: archive.read(n) for n in archive.namelist() if not n.endswith("/")}
    record_name = next(n for n in files if re.fullmatch(r"[^/]+\.dist-info/RECORD", n))
    rows = [line.rsplit(",", 2) for line in files.pop(record_name).decode().splitlines()]
    assert [r for r in rows if r[0] == record_name] == [[record_name, "", ""]]
    listed = {name: (digest, size) for name, digest, size in rows if name != record_name}
    assert sorted(listed) == sorted(files)
    for name, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        assert listed[name] == (f"sha256={digest}", str(len(data))), name


def test_wheel_carries_the_licences_of_all_it_bundles(wheel):
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        dist_info = next(n for n in names if n.endswith(".dist-info/METADATA")).rsplit("/", 1)[0]
        licenses = f"{dist_info}/licenses/"
        files = {n.removeprefix(licenses): archive.read(n) for n in names
                 if n.startswith(licenses) and not n.endswith("/")}
        metadata = archive.read(f"{dist_info}/METADATA").decode().partition("\n\n")[0]
    bundled = sorted(n.removeprefix("zelko_accounting.libs/") for n in names
                     if n.startswith("zelko_accounting.libs/") and not n.endswith("/"))

    # Our own code: BSD-3-Clause, declared and with its text; every file of licenses/ is named
    # by a License-File line and every line names a file that is there.
    assert re.findall(r"^License-Expression: (.+)$", metadata, re.M) == ["BSD-3-Clause"]
    assert sorted(re.findall(r"^License-File: (.+)$", metadata, re.M)) == sorted(files)
    assert files["LICENSE"] == (ROOT / "LICENSE").read_bytes()
    assert b"BSD 3-Clause License" in files["LICENSE"]

    # The note on the wheel's terms names every bundled file and the copyright file that
    # covers it, and says that the wheel as a whole goes under the GPL.
    terms = files["TERMS.txt"].decode()
    covered = dict(re.findall(r"^\s+(\S+\.so[.\d]*)\s.*\((bundled/[^)]+)\)$", terms, re.M))
    assert sorted(covered) == bundled
    assert re.search(r"the wheel as a whole .* is covered by the GPL", " ".join(terms.split()))
    # The C++ library inside the extension goes with its copyright file (which words the GCC
    # Runtime Library Exception) and GPL-3.
    assert "libstdc++ is linked into the extension" in " ".join(terms.split())
    assert "GCC Runtime Library Exception" in " ".join(files["bundled/libstdc++6.copyright"].decode().split())
    assert re.match(r"\s*GNU GENERAL PUBLIC LICENSE\s+Version 3,", files["common-licenses/GPL-3"].decode())
    for file_name, copyright_file in covered.items():
        stem = re.fullmatch(r"(.+)-[0-9a-f]{8}\.so[.\d]*", file_name)[1]
        words, text_name, heading = BUNDLED_LICENCES[stem]
        assert words in " ".join(files[copyright_file].decode().split()), (file_name, copyright_file)
        # Debian's copyright files point to the full texts; the wheel carries those too.
        assert re.match(rf"\s*{heading}", files[f"common-licenses/{text_name}"].decode()), text_name


def test_wheel_imports_and_answers_with_the_system_libraries_hidden(wheel, namespace, tmp_path):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    python = venv / "bin" / "python"
    # No index: the wheel needs nothing else, numpy included.
    subprocess.run([str(python), "-m", "pip", "install", "--quiet", "--disable-pip-version-check",
                    "--no-index", "--no-deps", str(wheel)], check=True)

    copies = system_copies()
    hidden = sorted({path for paths in copies.values() for path in paths})
    empty = tmp_path / "empty"
    empty.touch()
    # Bind mounts follow symlinks, so covering the resolved files hides every name for them.
    hide = "".join(f'mount --bind "$0" "{path}"; ' for path in hidden)
    probe = tmp_path / "probe.py"
    probe.write_text(inspect.getsource(calls) + PROBE)
    env = {key: value for key, value in os.environ.items()
           if key not in ("LD_LIBRARY_PATH", "LD_PRELOAD", "PYTHONPATH", "PYTHONHOME")}
    command = namespace + ["sh", "-ec", f'{hide}exec "$@"', str(empty),
                           str(python), "-I", str(probe), json.dumps([hidden, sorted(copies)])]
    done = subprocess.run(command, capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)

    # Not vacuous: neither the files nor the sonames load from the system in there.
    assert report["loadable"] == []
    assert not [m for m in report["mapped"] if pathlib.Path(m).name.startswith("libstdc++")]
    home = venv.resolve()
    assert pathlib.Path(report["module"]).resolve().is_relative_to(home)
    assert report["package_matches"]
    for soname, stem in BUNDLED_SONAMES.items():
        mapped = [m for m in report["mapped"] if re.fullmatch(rf"{stem}(-[0-9a-f]{{8}})?\.so[.\d]*",
                                                             pathlib.Path(m).name)]
        assert len(mapped) == 1, (soname, mapped)
        assert pathlib.Path(mapped[0]).is_relative_to(home), (soname, mapped)
        assert pathlib.Path(mapped[0]).parent.name == "zelko_accounting.libs", mapped

    # The same compile, so the same bits as the module this test process imported.
    assert report["results"] == [value.hex() for value in calls(z)]

    # Outside the namespace the system copies are back: the cover was private to it.
    for path in hidden:
        assert pathlib.Path(path).stat().st_size > 0, path
