import pathlib
import sys

_SOURCE_TREE = pathlib.Path(__file__).resolve().parents[1]


def _is_source_tree(entry):
    try:
        return pathlib.Path(entry or ".").resolve() == _SOURCE_TREE
    except OSError:
        return False


def _drop_source_tree():
    """The tests run against the installed build. `python -m pytest` (or a
    PYTHONPATH naming the checkout) puts the checkout root on sys.path, where
    the source tree's kestrom/ (sources only, no compiled modules) would
    shadow it: drop that entry, and whatever was already imported from it."""
    sys.path[:] = [entry for entry in sys.path if not _is_source_tree(entry)]
    for name, module in list(sys.modules.items()):
        if name != "kestrom" and not name.startswith("kestrom."):
            continue
        location = getattr(module, "__file__", None)
        if location is not None and _SOURCE_TREE in pathlib.Path(location).resolve().parents:
            del sys.modules[name]


_drop_source_tree()

try:
    import kestrom
except ImportError as error:
    raise RuntimeError("kestrom is not installed in this environment; run scripts/setup first") from error

# Still from the source tree: something else put it back on the path.
if pathlib.Path(kestrom.__file__).resolve().parent == _SOURCE_TREE / "kestrom":
    raise RuntimeError(
        f"kestrom was imported from the source tree ({kestrom.__file__}); "
        "run the tests with scripts/test after scripts/setup"
    )

pytest_plugins = ["fixtures.kafka", "fixtures.registry"]
