import importlib.util
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Developers may test a build tree instead of the installed package.
_build = os.environ.get("ZELKO_BUILD_DIR")
if _build:
    sys.path.insert(0, str(ROOT))
    sys.path.insert(0, str(pathlib.Path(_build).resolve()))


@pytest.fixture(scope="session")
def testhooks():
    """The test-only extension that faults through the shared call frame."""
    build = pathlib.Path(_build or os.environ.get("ZELKO_HOOKS_DIR") or ROOT / "build")
    candidates = sorted(build.glob("zelko_testhooks*.so"))
    if not candidates:
        pytest.skip("zelko_testhooks is built only with ZELKO_BUILD_TESTS=ON")
    spec = importlib.util.spec_from_file_location("zelko_testhooks", candidates[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
