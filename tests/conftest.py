import pathlib

import kestrom

pytest_plugins = ["fixtures.kafka", "fixtures.registry"]

_SOURCE_TREE = pathlib.Path(__file__).resolve().parents[1]

# The tests run against the installed build; the source tree's kestrom/ has
# no compiled modules and must not shadow it.
if pathlib.Path(kestrom.__file__).resolve().parent == _SOURCE_TREE / "kestrom":
    raise RuntimeError(
        f"kestrom was imported from the source tree ({kestrom.__file__}); "
        "run the tests with scripts/test after scripts/setup"
    )
