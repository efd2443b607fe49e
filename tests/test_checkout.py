"""The installed build, used the ordinary ways from the checkout root."""
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]


def test_python_m_pytest_from_the_checkout_root_uses_the_installed_build():
    # `python -m pytest` puts the checkout root first on sys.path.
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         "tests/test_binding.py::TestAsyncSerializerBase"],
        cwd=ROOT, capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert "2 passed" in result.stdout


@pytest.mark.parametrize("module", [
    "kestrom.infrastructure.kafka", "kestrom.actors.exposer", "kestrom.config.actors",
])
def test_a_module_imports_from_the_checkout_root(module):
    # `python -c` puts the current folder first on sys.path; the sources sit
    # under src/, so the installed build is the one found.
    code = f"import {module} as m, sys; print(m.__file__)"
    result = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    location = pathlib.Path(result.stdout.strip()).resolve()
    assert ROOT / "src" not in location.parents and "site-packages" in location.parts
