import pathlib

_SOURCES = pathlib.Path(__file__).resolve().parents[1] / "src"

try:
    import kestrom
except ImportError as error:
    raise RuntimeError("kestrom is not installed in this environment; run scripts/setup first") from error

# The sources under src/ hold no compiled modules: a path naming src/ would
# import them instead of the installed build.
if _SOURCES in pathlib.Path(kestrom.__file__).resolve().parents:
    raise RuntimeError(
        f"kestrom was imported from the source tree ({kestrom.__file__}); "
        "run the tests with scripts/test after scripts/setup"
    )

pytest_plugins = ["fixtures.kafka", "fixtures.registry"]
