"""Running the suite the ordinary ways from the checkout root."""
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]


def test_python_m_pytest_from_the_checkout_root_uses_the_installed_build():
    # `python -m pytest` puts the checkout root first on sys.path, where the
    # source tree's kestrom/ (no compiled modules) would shadow the build.
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         "tests/test_binding.py::TestAsyncSerializerBase"],
        cwd=ROOT, capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert "2 passed" in result.stdout
