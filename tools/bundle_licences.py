"""Adds to a repaired wheel the licence texts of the libraries it carries, and a note saying
under which terms the wheel as a whole is distributed.

auditwheel copies every shared library outside the manylinux baseline into
zelko_accounting.libs/, but none of their licences. This takes them from the system that built
the wheel: the Debian copyright file of the package that owns each library, and the full texts
(/usr/share/common-licenses/) of the licences those files refer to or that the library's own
licence needs. Everything lands in the wheel's .dist-info/licenses/, is named by a License-File
line of METADATA, and RECORD is written anew.

    python tools/bundle_licences.py WHEEL [STEM=COPYRIGHT_FILE ...]   (rewrites WHEEL in place)

A library built here from Debian's source rather than installed from its package (the FFTW of
the wheel's baseline) is named with the copyright file of its source, STEM=FILE, and is carried
under the name bundled/STEM.copyright.

The C++ library that a wheel build links in statically (libstdc++, through the GCC Runtime
Library Exception) is no bundled file: its copyright file and GPL-3 are carried when the
extension shows it, by the libstdc++ symbols of its own that it defines.

A library that this file does not know stops the build: a new bundled library needs its
licence read and entered below before a wheel can carry it.
"""

import base64
import hashlib
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import zipfile

# The libraries by the stem of their file name, the licence the wheel carries them under, and the
# full licence texts that must travel with them whatever their copyright file names.
LIBRARIES = {
    "libfftw3": ("FFTW 3", "GPL-2.0-or-later", ["GPL-2"]),
    "libfftw3_threads": ("FFTW 3 (threads)", "GPL-2.0-or-later", ["GPL-2"]),
    "libquadmath": ("libquadmath (GCC)", "LGPL-2.1-or-later, parts LGPL-2.0-or-later", ["LGPL-2.1", "LGPL-2"]),
}
# Linked into the extension itself when it is built for the glibc baseline.
STATIC_LIBSTDCXX = ("libstdc++ (GCC), linked into the extension", "libstdc++6",
                    "GPL-3.0-or-later WITH GCC-exception-3.1", ["GPL-3"])

COMMON_LICENSES = pathlib.Path("/usr/share/common-licenses")
LIBS_DIR = "zelko_accounting.libs/"

TERMS = """\
The terms of this wheel
=======================

zelko.accounting's own code is under the BSD 3-Clause License (LICENSE beside this file).

The wheel also carries, in zelko_accounting.libs/, the shared libraries below, as Debian builds
them (or built from Debian's source package as Debian configures it), and the row marked "in
the extension" is linked into the extension itself; each is under its own licence, and their
copyright files and the full licence texts they need are in bundled/ and common-licenses/
beside this file.

{table}

Because FFTW is under the GNU General Public License, the wheel as a whole (the extension
linked with these libraries) is covered by the GPL, version 2 or (at your option) any later
version, when it is distributed: whoever passes the wheel on does so under the GPL's terms,
including the offer of the complete corresponding source code (the source of zelko.accounting
and of the libraries above).

Boost.Math is compiled into the extension from its headers. It is under the Boost Software
License 1.0, which asks for no notice in machine-executable object code. {cxx}
"""
CXX_SHARED = ("libstdc++ and libgcc_s come from the system that installs the wheel and are not "
              "part of it.")
CXX_STATIC = ("libstdc++ is linked\ninto the extension; the GCC Runtime Library Exception allows "
              "that under any terms, and\nits copyright file and GPL-3 travel with it. libgcc_s "
              "comes from the system that installs\nthe wheel and is not part of it.")


def fail(message):
    sys.exit(f"bundle_licences: {message}")


def owning_package(stem):
    """The Debian package that installs the runtime copy of `stem`, found through the loader
    cache (the soname `stem.so.N`, not the development symlink)."""
    cache = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    paths = re.findall(rf"^\s*{re.escape(stem)}\.so\.\d[\d.]* \([^)]*\) => (\S+)$", cache, re.M)
    if not paths:
        fail(f"{stem} is not in the loader cache, so its package cannot be found")
    packages = set()
    for path in paths:
        # With a merged /usr, dpkg knows a file under one of its two names only.
        candidates = {path, os.path.realpath(path)}
        candidates |= {"/usr" + p for p in list(candidates) if p.startswith("/lib")}
        for candidate in sorted(candidates):
            query = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True)
            if query.returncode == 0:
                packages |= {line.split(":")[0] for line in query.stdout.splitlines()}
    if len(packages) != 1:
        fail(f"{stem}: expected one owning Debian package, found {sorted(packages) or 'none'}")
    return packages.pop()


def referenced_licences(copyright_text):
    """The files of /usr/share/common-licenses that a copyright file names."""
    return set(re.findall(r"/usr/share/common-licenses/([A-Za-z0-9+]+(?:[.-][A-Za-z0-9+]+)*)",
                          copyright_text))


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def links_libstdcxx(extension):
    """Whether the extension carries libstdc++ itself: it then needs no libstdc++.so.6."""
    with tempfile.NamedTemporaryFile(suffix=".so") as copy:
        copy.write(extension)
        copy.flush()
        dynamic = subprocess.run(["readelf", "-d", "-W", copy.name], capture_output=True, check=True)
    return b"libstdc++.so" not in dynamic.stdout


def main(wheel_path, *sources):
    wheel_path = pathlib.Path(wheel_path)
    source_copyrights = {}
    for source in sources:
        stem, sep, path = source.partition("=")
        if not sep or not pathlib.Path(path).is_file():
            fail(f"{source}: expected STEM=COPYRIGHT_FILE of a library built from source")
        source_copyrights[stem] = pathlib.Path(path)
    with zipfile.ZipFile(wheel_path) as archive:
        entries = [(info, archive.read(info)) for info in archive.infolist()]
    names = [info.filename for info, _ in entries]
    dist_info = next(n.split("/")[0] for n in names if re.fullmatch(r"[^/]+\.dist-info/METADATA", n))
    licenses = f"{dist_info}/licenses/"

    bundled = sorted(n for n in names if n.startswith(LIBS_DIR) and not n.endswith("/"))
    if not bundled:
        fail(f"{wheel_path.name} carries no libraries: is it the repaired wheel?")
    added = {}  # path in the wheel -> bytes
    rows = []
    common = set()  # named by a copyright file
    needed = set()  # required by a library's licence

    def carry(file_name, title, licence, required, package, copyright_file):
        """Carries a library's copyright file, and notes its row and the texts it needs."""
        if not copyright_file.is_file():
            fail(f"{copyright_file} is missing: the licence of {file_name} cannot be carried")
        text = copyright_file.read_bytes()
        added[f"{licenses}bundled/{package}.copyright"] = text
        needed.update(required)
        common.update(referenced_licences(text.decode("utf-8", "replace")))
        rows.append((file_name, title, licence, f"bundled/{package}.copyright"))

    for name in bundled:
        file_name = name.removeprefix(LIBS_DIR)
        match = re.fullmatch(r"(.+?)-[0-9a-f]{8}\.so[.\d]*", file_name)
        stem = match[1] if match else file_name.split(".so")[0]
        if stem not in LIBRARIES:
            fail(f"no licence is known for the bundled {file_name}: read it and add {stem} to LIBRARIES")
        title, licence, required = LIBRARIES[stem]
        if stem in source_copyrights:
            package, copyright_file = stem, source_copyrights[stem]
        else:
            package = owning_package(stem)
            copyright_file = pathlib.Path("/usr/share/doc") / package / "copyright"
        carry(file_name, title, licence, required, package, copyright_file)

    extension = next(data for info, data in entries
                     if re.fullmatch(r"zelko_accounting\.[^/]*so", info.filename))
    static_cxx = links_libstdcxx(extension)
    if static_cxx:
        title, package, licence, required = STATIC_LIBSTDCXX
        carry("(in the extension)", title, licence, required, package,
              pathlib.Path("/usr/share/doc") / package / "copyright")

    # The generic names (GPL, LGPL) are links to a version: carry each text once, by its own name.
    missing = sorted(name for name in needed if not (COMMON_LICENSES / name).is_file())
    if missing:
        fail(f"the licence texts {missing} are missing from {COMMON_LICENSES}")
    texts = {}
    for name in sorted(common | needed):
        path = (COMMON_LICENSES / name).resolve()
        if path.is_file():
            texts[path.name] = path.read_bytes()
    for name, data in texts.items():
        added[f"{licenses}common-licenses/{name}"] = data

    width = max(len(r[0]) for r in rows)
    table = "\n".join(f"  {f:<{width}}  {t}: {l} (bundled/{c.split('/')[-1]})"
                      for f, t, l, c in rows)
    added[f"{licenses}TERMS.txt"] = TERMS.format(table=table, cxx=CXX_STATIC if static_cxx else CXX_SHARED).encode()
    clash = sorted(set(added) & set(names))
    if clash:
        fail(f"the wheel already has {clash}: was it given licences before?")

    # METADATA names every licence file; the new lines go after the ones the build wrote.
    metadata_name = f"{dist_info}/METADATA"
    record_name = f"{dist_info}/RECORD"
    out = []
    for info, data in entries:
        if info.filename == metadata_name:
            head, sep, body = data.decode().partition("\n\n")
            lines = head.split("\n")
            at = max((i for i, l in enumerate(lines) if l.startswith("License-File:")), default=len(lines) - 1)
            lines[at + 1:at + 1] = [f"License-File: {n.removeprefix(licenses)}" for n in sorted(added)]
            data = ("\n".join(lines) + sep + body).encode()
        if info.filename != record_name:
            out.append((info.filename, data))
    # The new files go into the dist-info, before RECORD, which stays last.
    out += sorted(added.items())
    record = "\n".join([record_line(n, d) for n, d in out if not n.endswith("/")]
                       + [f"{record_name},,", ""])

    temporary = wheel_path.with_suffix(".tmp")
    with zipfile.ZipFile(temporary, "w", zipfile.ZIP_DEFLATED) as archive:
        old = {info.filename: info for info, _ in entries}
        for name, data in out + [(record_name, record.encode())]:
            # The new files take the time and mode of METADATA.
            like = old.get(name, old[metadata_name])
            info = zipfile.ZipInfo(name, date_time=like.date_time)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = like.external_attr
            archive.writestr(info, data)
    temporary.replace(wheel_path)
    print(f"{wheel_path.name}: licences of {len(rows)} bundled libraries, "
          f"{len(texts)} licence texts and TERMS.txt added")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(*sys.argv[1:])
