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


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "slow: minutes of the whole run (interruption, thread counts, the wheel, address-space "
        "limits); `make check` leaves them out with -m 'not slow', `make test` runs them")


def pytest_collection_modifyitems(items):
    # A thread-count comparison starts one interpreter per count: wherever it lives, it is slow.
    for item in items:
        code = getattr(getattr(item, "function", None), "__code__", None)
        if code is not None and "assert_same_bits_for_every_thread_count" in code.co_names:
            item.add_marker(pytest.mark.slow)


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
