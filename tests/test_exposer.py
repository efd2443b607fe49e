"""kestrom.actors.exposer: the HTTP exposer actor, its access-log adapter and
the decimal hook, run against real framework parts (Logger, MessageBus,
Cache, engines, Trader) and real HTTP on 127.0.0.1."""
import asyncio
import decimal
import gc
import inspect
import json
import os
import pathlib
import re
import socket
import subprocess
import sys
import textwrap

import aiohttp
import aiohttp.web
import nautilus_trader
import prometheus_async.aio
import pytest
import pytest_asyncio
from prometheus_client.parser import text_string_to_metric_families

from nautilus_trader.cache.cache import Cache
from nautilus_trader.common.actor import Actor
from nautilus_trader.common.clock import LiveClock
from nautilus_trader.common.logging import LogColor
from nautilus_trader.common.logging import Logger
from nautilus_trader.common.logging import LoggerAdapter
from nautilus_trader.common.logging import LogLevel
from nautilus_trader.common.logging import log_memory
from nautilus_trader.data.engine import DataEngine
from nautilus_trader.execution.engine import ExecutionEngine
from nautilus_trader.model.currencies import USD
from nautilus_trader.model.identifiers import TraderId
from nautilus_trader.model.objects import Money
from nautilus_trader.model.objects import Price
from nautilus_trader.model.objects import Quantity
from nautilus_trader.msgbus.bus import MessageBus
from nautilus_trader.portfolio.portfolio import Portfolio
from nautilus_trader.risk.engine import RiskEngine
from nautilus_trader.trading.trader import Trader

from kestrom.actors import exposer as exposer_module
from kestrom.actors.exposer import AccessLoggerAdapter
from kestrom.actors.exposer import Exposer
from kestrom.actors.exposer import default
from kestrom.config.actors import ExposerConfig

STARTING = "HTTP server starting..."
STARTED = "HTTP server started"
STOPPED = "HTTP server stopped"
FAILED = "Error on running HTTP server"
FOREIGN_LOOP = (
    "HTTP server not started on the running event loop: the exposer was built under another one "
    "(build the exposer after the node, under the loop that runs it)"
)

# Colour codes the framework logger writes before the level of a line.
NO_COLOUR = ""
RED = "\x1b[1;31m"
BLUE = "\x1b[94m"


# -- framework parts ---------------------------------------------------------


class LogSink:
    """The records a framework Logger hands to its sinks."""

    def __init__(self):
        self.records = []

    def __call__(self, record):
        self.records.append(record)

    def of(self, component, level=None):
        return [r for r in self.records if r["component"] == component and level in (None, r["level"])]

    def messages(self, component, level=None):
        return [r["msg"] for r in self.of(component, level)]

    async def wait_for(self, component, text, count=1, timeout=10.0):
        deadline = asyncio.get_running_loop().time() + timeout
        while sum(m.startswith(text) for m in self.messages(component)) < count:
            if asyncio.get_running_loop().time() > deadline:
                raise AssertionError(f"{text!r} not logged {count}x by {component}: {self.messages(component)}")
            await asyncio.sleep(0.01)


@pytest.fixture()
def sink():
    return LogSink()


@pytest.fixture()
def framework_logger(sink):
    logger = Logger(clock=LiveClock(), level_stdout=LogLevel.DEBUG)
    logger.register_sink(sink)
    return logger


def make_trader(logger, name="TESTER-001", cls=Trader):
    clock = LiveClock()
    trader_id = TraderId(name)
    msgbus = MessageBus(trader_id=trader_id, clock=clock, logger=logger)
    cache = Cache(database=None, logger=logger)
    portfolio = Portfolio(msgbus=msgbus, cache=cache, clock=clock, logger=logger)
    return cls(
        trader_id=trader_id,
        msgbus=msgbus,
        cache=cache,
        portfolio=portfolio,
        data_engine=DataEngine(msgbus=msgbus, cache=cache, clock=clock, logger=logger),
        risk_engine=RiskEngine(portfolio=portfolio, msgbus=msgbus, cache=cache, clock=clock, logger=logger),
        exec_engine=ExecutionEngine(msgbus=msgbus, cache=cache, clock=clock, logger=logger),
        clock=clock,
        logger=logger,
    )


@pytest.fixture()
def trader(framework_logger):
    return make_trader(framework_logger)


@pytest.fixture()
def current_loop():
    """A fresh event loop, current (not running) for the test."""
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    yield loop
    loop.close()
    asyncio.set_event_loop(None)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest_asyncio.fixture()
async def actors(trader, sink):
    """Makes Exposers registered with the trader; stops those still running."""
    made = []

    def make(port=None, host="127.0.0.1", cls=Exposer):
        port = free_port() if port is None else port
        actor = cls(ExposerConfig(host=host, port=port))
        trader.add_actor(actor)
        made.append(actor)
        return actor, port

    yield make
    for actor in made:
        if actor.is_running:
            stopped = len([m for m in sink.messages(type(actor).__name__) if m == STOPPED])
            actor.stop()
            await sink.wait_for(type(actor).__name__, STOPPED, count=stopped + 1)


async def get(port, path, session=None):
    async def fetch(client):
        async with client.get(f"http://127.0.0.1:{port}{path}") as response:
            return response.status, response.content_type, await response.text()

    if session is not None:
        return await fetch(session)
    async with aiohttp.ClientSession() as client:
        return await fetch(client)


async def refuses_connections(port):
    try:
        _, writer = await asyncio.open_connection("127.0.0.1", port)
    except ConnectionRefusedError:
        return True
    writer.close()
    await writer.wait_closed()
    return False


# -- module surface ----------------------------------------------------------


def test_module_binds_its_imports():
    assert exposer_module.asyncio is asyncio
    assert exposer_module.web is aiohttp.web
    assert exposer_module.aio is prometheus_async.aio
    assert exposer_module.ExposerConfig is ExposerConfig
    assert Exposer.__bases__ == (Actor,)
    assert AccessLoggerAdapter.__bases__ == (LoggerAdapter,)


def test_documentation():
    assert Exposer.__doc__ == (
        "Exposer(config: ExposerConfig)\n\n    Expose kestrom internal states via http endpoint\n\n"
        "    Parameters\n    ----------\n    config : ExposerConfig\n        The actor configuration.\n\n"
        "    Raises\n    ------\n    TypeError\n        If `config` is not of type `ExposerConfig`.\n    "
    )
    assert AccessLoggerAdapter.__doc__ is None
    assert Exposer.trader.__doc__ == "The trader back reference.\n\n:returns: `Trader`"
    assert AccessLoggerAdapter.info.__doc__.startswith(
        "AccessLoggerAdapter.info(self, unicode msg, LogColor color=LogColor.NORMAL, dict extra=None) -> void\n\n"
        "        Log the given information message with the logger.\n"
    )


MEMBERS = [
    # (function, qualified name, argument names, documentation, coroutine function)
    (default, "default", ["obj"], "default(obj)", False),
    (AccessLoggerAdapter.info, "AccessLoggerAdapter.info", ["self", "msg", "color", "extra"], None, False),
    (Exposer.register_trader, "Exposer.register_trader", ["self", "trader"],
     "Exposer.register_trader(self, Trader trader) -> void", False),
    (Exposer.on_start, "Exposer.on_start", ["self"], "Exposer.on_start(self) -> void", False),
    (Exposer.on_stop, "Exposer.on_stop", ["self"], "Exposer.on_stop(self) -> void", False),
    (Exposer._run_web_server, "Exposer._run_web_server", ["self"], "Exposer._run_web_server(self)", True),
    (Exposer._stop_server, "Exposer._stop_server", ["self"], "Exposer._stop_server(self)", True),
    (Exposer.expose_health, "Exposer.expose_health", ["self", "request"], "Exposer.expose_health(self, request)", True),
]


@pytest.mark.parametrize("function, qualname, arguments, doc, is_coroutine", MEMBERS)
def test_member_introspection(function, qualname, arguments, doc, is_coroutine):
    assert function.__qualname__ == qualname
    assert function.__module__ == "kestrom.actors.exposer"
    assert list(inspect.signature(function).parameters) == arguments
    assert asyncio.iscoroutinefunction(function) is is_coroutine
    assert not getattr(function, "__annotations__", {})
    if doc is not None:
        assert function.__doc__ == doc


def test_info_defaults():
    assert AccessLoggerAdapter.info.__defaults__ == (0, None)
    parameters = inspect.signature(AccessLoggerAdapter.info).parameters
    assert (parameters["color"].default, parameters["extra"].default) == (0, None)


@pytest.mark.parametrize("cls", [Exposer, AccessLoggerAdapter])
def test_class_attributes_are_read_only(cls):
    with pytest.raises(TypeError):
        cls.extra_attribute = 1
    with pytest.raises(TypeError):
        del cls.__init__


def test_instances_take_no_new_attributes():
    actor = Exposer.__new__(Exposer)
    assert actor.trader is None
    with pytest.raises(AttributeError):
        actor.trader = None
    with pytest.raises(AttributeError):
        actor.anything = 1
    assert not hasattr(actor, "__dict__")


# -- AccessLoggerAdapter.info ------------------------------------------------


@pytest.fixture()
def adapter(framework_logger):
    return AccessLoggerAdapter(component_name="Access", logger=framework_logger)


INFO_CALLS = [
    # (positional, keywords, colour code on the line, annotations filed)
    (("GET /health",), {}, NO_COLOUR, None),
    (("",), {}, NO_COLOUR, None),
    (("GET /health", LogColor.RED), {}, RED, None),
    (("GET /health", 6), {}, RED, None),
    (("GET /health", 6.9), {}, RED, None),
    (("GET /health",), {"color": LogColor.BLUE, "extra": {"remote": "127.0.0.1"}}, BLUE, {"remote": "127.0.0.1"}),
    ((), {"msg": "GET /health", "extra": {"status": 200}}, NO_COLOUR, {"status": 200}),
    (("GET /health", LogColor.NORMAL, None), {}, NO_COLOUR, None),
]


@pytest.mark.parametrize("args, kwargs, colour, annotations", INFO_CALLS)
def test_info_files_one_debug_record(adapter, sink, capsys, args, kwargs, colour, annotations):
    capsys.readouterr()
    assert adapter.info(*args, **kwargs) is None
    [record] = sink.of("Access")
    text = kwargs.get("msg", args[0] if args else None)
    assert (record["level"], record["msg"]) == ("DBG", text)
    base_keys = {"timestamp", "level", "trader_id", "machine_id", "instance_id", "component", "msg"}
    assert set(record) - base_keys == set(annotations or {})
    for key, value in (annotations or {}).items():
        assert record[key] == value
    assert f"\x1b[0m {colour}[DBG] TRADER-000.Access: {text}" in capsys.readouterr().out


class StrSubclass(str):
    pass


class DictSubclass(dict):
    pass


INFO_REFUSALS = [
    # (positional, keywords, exception, message part)
    ((), {}, TypeError, "info()"),
    (("line", 0, None, None), {}, TypeError, "info()"),
    (("line",), {"colour": 1}, TypeError, "info() got an unexpected keyword argument 'colour'"),
    (("line",), {"msg": "other"}, TypeError, "info() got multiple values"),
    (("line", None), {}, TypeError, "integer"),
    (("line", "red", []), {}, TypeError, "integer"),
    (("line", -1), {}, OverflowError, "negative"),
    (("line", 2**32), {}, OverflowError, "too large"),
    (("line", 0, []), {}, TypeError, "Argument 'extra' has incorrect type (expected dict, got list)"),
    (("line", 0, DictSubclass()), {}, TypeError, "Argument 'extra' has incorrect type"),
    ((StrSubclass("line"),), {}, TypeError, "Argument 'msg' has incorrect type (expected str, got StrSubclass)"),
    ((b"line",), {}, TypeError, "Argument 'msg' has incorrect type"),
    ((None,), {}, TypeError, "The 'msg' argument was None"),
]


@pytest.mark.parametrize("bypass", [False, True])
@pytest.mark.parametrize("args, kwargs, error, message", INFO_REFUSALS)
def test_info_refuses_arguments_and_files_nothing(sink, args, kwargs, error, message, bypass):
    logger = Logger(clock=LiveClock(), bypass=bypass)
    logger.register_sink(sink)
    adapter = AccessLoggerAdapter(component_name="Access", logger=logger)
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        adapter.info(*args, **kwargs)
    assert sink.records == []


def test_bypassed_adapter_files_nothing(sink, capsys):
    logger = Logger(clock=LiveClock(), level_stdout=LogLevel.DEBUG, bypass=True)
    logger.register_sink(sink)
    adapter = AccessLoggerAdapter(component_name="Access", logger=logger)
    assert adapter.is_bypassed
    assert adapter.info("GET /health", extra={"status": 200}) is None
    assert sink.records == []
    assert capsys.readouterr().out == ""


LINE_TEXTS = [
    # (text in the line, text filed): what would end the line or could not be
    # written is escaped as Python's "backslashreplace" writes it
    ("\n", "\\x0a"),
    ("\r\n", "\\x0d\\x0a"),
    ("\x0b\x0c\x1c\x1d\x1e", "\\x0b\\x0c\\x1c\\x1d\\x1e"),
    ("\x00\x08\x7f", "\\x00\\x08\\x7f"),
    ("\x85", "\\x85"),
    ("\x80\x9b1A\x9f", "\\x80\\x9b1A\\x9f"),  # the 8-bit CSI moves a terminal's cursor
    ("\u2028", "\\u2028"),
    ("\u2029", "\\u2029"),
    ("\udcff", "\\udcff"),  # how aiohttp decodes the byte 0xff
    ("\ud83d", "\\ud83d"),
    # everything else is filed as it is
    ("caf\u00e9 \u20ac \u65e5\u672c \U0001f600 \u00a0", "caf\u00e9 \u20ac \u65e5\u672c \U0001f600 \u00a0"),
    ("back\\slash \\x0a", "back\\slash \\x0a"),
    ("\t\x1b[36mcoloured\x1b[0m", "\t\x1b[36mcoloured\x1b[0m"),  # as the framework's own lines
]


@pytest.mark.parametrize("text, filed", LINE_TEXTS)
def test_info_files_one_line_whatever_the_text(adapter, sink, capsys, text, filed):
    capsys.readouterr()
    line = f'127.0.0.1 "GET / HTTP/1.1" 200 "{text}" end'
    adapter.info(line, extra={"first_request_line": "GET / HTTP/1.1"})
    [record] = sink.of("Access")
    assert (record["level"], record["msg"]) == ("DBG", f'127.0.0.1 "GET / HTTP/1.1" 200 "{filed}" end')
    [written] = capsys.readouterr().out.splitlines()
    assert written.endswith(f'TRADER-000.Access: {record["msg"]}\x1b[0m')


@pytest.mark.parametrize("extra", [
    {"level": "ERR"},
    {"component": "Other"},
    {"msg": "forged line"},
    {"level": "ERR", "component": "Other", "msg": "forged line", "color": 1, "timestamp": 0, "trader_id": "X"},
])
def test_annotations_do_not_replace_the_record(adapter, sink, capsys, extra):
    capsys.readouterr()
    adapter.info("GET /health", extra={**extra, "response_status": 200})
    [record] = sink.records
    assert (record["level"], record["component"], record["msg"]) == ("DBG", "Access", "GET /health")
    assert record["trader_id"] == "TRADER-000" and record["timestamp"] > 0
    assert record["response_status"] == 200
    assert f"\x1b[0m [DBG] TRADER-000.Access: GET /health" in capsys.readouterr().out


def test_framework_code_logging_at_info_reaches_the_replaced_entry(adapter, sink):
    # log_memory takes a framework LoggerAdapter and calls its info through
    # the virtual table.
    log_memory(adapter)
    levels = {record["level"] for record in sink.of("Access")}
    assert levels == {"DBG"}


def test_python_override_of_info_is_called_from_framework_code(framework_logger, sink):
    seen = []

    class Recording(AccessLoggerAdapter):
        def info(self, msg, color=0, extra=None):
            seen.append((msg, color, extra))
            super().info(msg.upper(), color, extra)

    log_memory(Recording(component_name="Access", logger=framework_logger))
    assert seen and all(color == 0 and extra is None for _, color, extra in seen)
    assert sink.messages("Access") == [msg.upper() for msg, _, _ in seen]
    assert {record["level"] for record in sink.of("Access")} == {"DBG"}


BARE_OBJECT_CALLS = [
    # (statement on objects made without their constructor, exception, message part)
    ("AccessLoggerAdapter.__new__(AccessLoggerAdapter).info('GET /health')",
     "AttributeError", "'_logger' is None: cannot call 'create_record'"),
    ("Exposer.__new__(Exposer).on_start()", "AttributeError", "create_task"),
    ("Exposer.__new__(Exposer).on_stop()", "AttributeError", "create_task"),
    ("asyncio.run(Exposer.__new__(Exposer)._run_web_server())", "AttributeError", "'_log' is None: cannot call 'info'"),
    ("asyncio.run(Exposer.__new__(Exposer)._stop_server())", "AttributeError", "'_log' is None: cannot call 'info'"),
]


@pytest.mark.parametrize("statement, error, message", BARE_OBJECT_CALLS)
def test_objects_without_constructor_fail_cleanly(tmp_path, statement, error, message):
    # Framework fields are still None here; calling through them must raise,
    # not crash, so each case runs in its own interpreter.
    script = textwrap.dedent(
        f"""
        import asyncio
        from kestrom.actors.exposer import AccessLoggerAdapter, Exposer
        try:
            {statement}
        except Exception as failure:
            print(type(failure).__name__)
            print(failure)
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                            cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0] == error
    assert message in result.stdout.splitlines()[1]


FIELD_REPLACED_DURING_A_CALL = {
    # Python code that the actor's own call runs constructs the actor again,
    # which replaces the field the call is working with and drops the last
    # reference to its former value.
    "_loop": """
        class Loop:
            def __getattribute__(self, name):
                if name == "create_task" and not replaced:
                    replaced.append(name)
                    actor.__init__(config)
                    raise AttributeError(name)
                return object.__getattribute__(self, name)

            def __getattr__(self, name):
                type(self).__name__  # the loop must still be alive here
                def create_task(coroutine):
                    coroutine.close()
                    return "task"
                return create_task

        class Policy(asyncio.DefaultEventLoopPolicy):
            def get_event_loop(self):
                return Loop()

        asyncio.set_event_loop_policy(Policy())
        config = ExposerConfig()
        actor = Exposer(config)
        getattr(actor, OPERATION)()
        """,
    "_config": """
        class Key:
            # Compares with the key "host" when the server task reads it.
            def __hash__(self):
                return hash("host")

            def __eq__(self, other):
                if armed and not replaced:
                    replaced.append(other)
                    actor.__init__(ExposerConfig(port=port))
                return False

        class Config(ExposerConfig):
            def dict(self, **kwargs):
                mapping = {Key(): None, **{f"key{i}": str(i) * 40 for i in range(20)}}
                mapping.update(super().dict(**kwargs))
                return mapping

        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        armed = False
        actor = Exposer(Config(port=port))
        armed = True

        async def run():
            await actor._run_web_server()
            await actor._stop_server()

        asyncio.run(run())
        """,
}


@pytest.mark.parametrize("field, operation", [("_loop", "on_start"), ("_loop", "on_stop"), ("_config", None)])
def test_field_replaced_while_python_code_runs_is_held(tmp_path, field, operation):
    script = "import asyncio, socket\nfrom kestrom.actors.exposer import Exposer\n"
    script += "from kestrom.config.actors import ExposerConfig\n"
    script += f"OPERATION = {operation!r}\nreplaced = []\n"
    script += textwrap.dedent(FIELD_REPLACED_DURING_A_CALL[field]) + "print('replaced', len(replaced))\n"
    # The allocator's debug hooks overwrite freed memory, and malloc lets
    # memcheck see it: a use after the release crashes instead of reading
    # what happens to be left there.
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                            cwd=tmp_path, env={**os.environ, "PYTHONMALLOC": "malloc_debug"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "replaced 1"


# -- default -----------------------------------------------------------------


class SubPrice(Price):
    pass


@pytest.mark.parametrize(
    "value, text",
    [
        (Price.from_str("1.2345"), "1.2345"),
        (Quantity.from_int(10), "10"),
        (Money(1.5, USD), "1.50"),
        (SubPrice(1.5, 1), "1.5"),
    ],
)
def test_default_gives_the_decimal_text(value, text):
    assert default(value) == text
    assert default(obj=value) == text
    assert json.dumps({"value": value}, default=default) == json.dumps({"value": text})


@pytest.mark.parametrize("value", [1.5, "1.5", None, decimal.Decimal("1.5"), object()])
def test_default_refuses_other_values_with_a_bare_type_error(value):
    with pytest.raises(TypeError) as raised:
        default(value)
    assert raised.value.args == ()
    assert str(raised.value) == ""


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {}), ((), {"value": 1}), ((1,), {"obj": 1})])
def test_default_checks_its_arguments(args, kwargs):
    with pytest.raises(TypeError, match=r"default\(\)"):
        default(*args, **kwargs)


# -- construction, register_trader and argument checks -----------------------


def test_constructor_captures_the_loop_current_at_construction(current_loop, framework_logger):
    actor = Exposer(ExposerConfig(port=free_port()))
    actor.register_base(TraderId("TESTER-001"), MessageBus(TraderId("TESTER-001"), LiveClock(), framework_logger),
                        Cache(None, framework_logger), LiveClock(), framework_logger)
    other = asyncio.new_event_loop()
    asyncio.set_event_loop(other)
    try:
        actor.on_start()
        [task] = asyncio.all_tasks(current_loop)
        assert asyncio.all_tasks(other) == set()
        task.cancel()
        current_loop.run_until_complete(asyncio.wait([task]))
    finally:
        other.close()


@pytest.mark.parametrize("on_its_own_loop", [True, False], ids=["own-loop", "other-loop"])
def test_a_start_on_another_loop_than_the_constructors_is_reported(current_loop, trader, sink, on_its_own_loop):
    # A node built after the exposer runs a loop that the exposer never
    # schedules on: its server task would wait for ever, in silence.
    port = free_port()
    actor = Exposer(ExposerConfig(port=port))
    trader.add_actor(actor)
    running = current_loop if on_its_own_loop else asyncio.new_event_loop()

    async def start_then_probe():
        actor.start()
        if on_its_own_loop:
            await sink.wait_for("Exposer", STARTED)
        return await refuses_connections(port)

    try:
        refused = running.run_until_complete(start_then_probe())
    finally:
        if not on_its_own_loop:
            running.close()
    assert sink.messages("Exposer", "ERR") == ([] if on_its_own_loop else [FOREIGN_LOOP])
    assert refused is not on_its_own_loop
    if on_its_own_loop:
        actor.stop()
        current_loop.run_until_complete(sink.wait_for("Exposer", STOPPED))
    else:
        [waiting] = asyncio.all_tasks(current_loop)
        waiting.cancel()
        current_loop.run_until_complete(asyncio.wait([waiting]))


CALL_ERRORS = [
    # (call on an actor, message part)
    (lambda actor: actor.on_start(1), "on_start()"),
    (lambda actor: actor.on_stop(x=1), "on_stop()"),
    (lambda actor: actor._run_web_server(1), "_run_web_server()"),
    (lambda actor: actor._stop_server(1), "_stop_server()"),
    (lambda actor: actor.expose_health(), "expose_health()"),
    (lambda actor: actor.register_trader(), "register_trader()"),
    (lambda actor: actor.register_trader(1, 2), "register_trader()"),
    (lambda actor: Exposer(), "__init__()"),
    (lambda actor: Exposer(ExposerConfig(), 1), "__init__()"),
    (lambda actor: Exposer(conf=ExposerConfig()), "__init__()"),
    (lambda actor: Exposer(42), "config"),
]


@pytest.mark.parametrize("call, message", CALL_ERRORS)
def test_argument_errors(current_loop, call, message):
    actor = Exposer(ExposerConfig())
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        call(actor)


class NodeTrader(Trader):
    pass


def test_register_trader_keeps_the_last_trader(current_loop, trader, framework_logger):
    actor = Exposer(ExposerConfig())
    assert actor.trader is None
    actor.register_trader(trader)
    assert actor.trader is trader
    # A subclass of the framework's Trader passes the argument check.
    second = make_trader(framework_logger, "TESTER-002", cls=NodeTrader)
    actor.register_trader(trader=second)
    assert actor.trader is second


@pytest.mark.parametrize(
    "value, error, message",
    [
        (None, TypeError, "The 'trader' argument was None"),
        (42, TypeError, "Argument 'trader' has incorrect type (expected nautilus_trader.trading.trader.Trader, got int)"),
        ("TESTER-001", TypeError, "Argument 'trader' has incorrect type"),
    ],
)
def test_register_trader_refuses_and_keeps_the_trader(current_loop, trader, value, error, message):
    actor = Exposer(ExposerConfig())
    actor.register_trader(trader)
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        actor.register_trader(value)
    assert actor.trader is trader



# -- the HTTP server ---------------------------------------------------------


def http_lines(sink, component="Exposer"):
    """The actor's own lines about its HTTP server, as (level, text)."""
    return [
        (record["level"], record["msg"].split("\n")[0])
        for record in sink.of(component)
        if record["msg"].startswith(("Scheduled ", "HTTP server", FAILED))
    ]


def access_lines(sink, component="Exposer"):
    """The access records filed under `component`: request line and status."""
    return [
        (record["level"], record["first_request_line"], record["response_status"])
        for record in sink.of(component)
        if "first_request_line" in record
    ]


@pytest.mark.asyncio
async def test_serves_health_and_metrics_and_files_each_request(actors, sink, trader):
    actor, port = actors()
    actor.start()
    await sink.wait_for("Exposer", STARTED)
    [(level, scheduled), starting, started] = http_lines(sink)
    assert level == "INF" and scheduled.startswith("Scheduled <Task ") and "Exposer._run_web_server" in scheduled
    assert [starting, started] == [("INF", STARTING), ("INF", STARTED)]

    status, content_type, body = await get(port, "/health")
    assert (status, content_type, json.loads(body)) == (200, "application/json", {"status": "OK"})
    status, content_type, body = await get(port, "/metrics")
    assert (status, content_type) == (200, "text/plain")
    assert "python_gc_objects_collected" in {family.name for family in text_string_to_metric_families(body)}
    assert (await get(port, "/unknown"))[0] == 404
    actor.register_trader(trader)
    assert (await get(port, "/health"))[:2] == (200, "application/json")

    await asyncio.sleep(0.05)  # the access record follows the response
    assert access_lines(sink) == [
        ("DBG", "GET /health HTTP/1.1", 200),
        ("DBG", "GET /metrics HTTP/1.1", 200),
        ("DBG", "GET /unknown HTTP/1.1", 404),
        ("DBG", "GET /health HTTP/1.1", 200),
    ]


async def wait_for_port(port, listening, timeout=10.0):
    deadline = asyncio.get_running_loop().time() + timeout
    while True:
        try:
            if await refuses_connections(port) is not listening:
                return
        except ConnectionResetError:
            pass  # taken into the backlog of a socket that was closing
        if asyncio.get_running_loop().time() > deadline:
            raise AssertionError(f"port {port} is {'not ' if listening else ''}listening")
        await asyncio.sleep(0.01)


@pytest.mark.asyncio
@pytest.mark.parametrize("level_stdout, bypass, filed", [
    # Filed at DEBUG for the sinks although the logger writes only INFO and
    # above to stdout.
    (LogLevel.INFO, False, True),
    # A bypassed framework logger files nothing, the actor's own lines
    # included.
    (LogLevel.DEBUG, True, False),
])
async def test_requests_are_answered_whatever_the_framework_logger_files(sink, capsys, level_stdout, bypass, filed):
    logger = Logger(clock=LiveClock(), level_stdout=level_stdout, bypass=bypass)
    logger.register_sink(sink)
    trader_id = TraderId("TESTER-001")
    port = free_port()
    actor = Exposer(ExposerConfig(host="127.0.0.1", port=port))
    actor.register_base(trader_id, MessageBus(trader_id, LiveClock(), logger), Cache(None, logger), LiveClock(),
                        logger)
    actor.start()
    await wait_for_port(port, listening=True)
    async with aiohttp.ClientSession() as keep_alive:
        for _ in range(2):
            status, content_type, body = await get(port, "/health", keep_alive)
            assert (status, content_type, json.loads(body)) == (200, "application/json", {"status": "OK"})
    await asyncio.sleep(0.05)  # the access record follows the response
    assert access_lines(sink) == ([("DBG", "GET /health HTTP/1.1", 200)] * 2 if filed else [])
    assert "GET /health" not in capsys.readouterr().out
    actor.stop()
    await wait_for_port(port, listening=False)


@pytest.mark.asyncio
@pytest.mark.filterwarnings("ignore:on_reset was called when not overridden")
async def test_stop_closes_the_port_and_a_restart_serves_again(actors, sink):
    actor, port = actors()
    actor.start()
    await sink.wait_for("Exposer", STARTED)
    async with aiohttp.ClientSession() as keep_alive:
        assert (await get(port, "/health", keep_alive))[0] == 200
        actor.stop()
        await sink.wait_for("Exposer", STOPPED)
        assert await refuses_connections(port)
        with pytest.raises(aiohttp.ClientConnectionError):
            await get(port, "/health", keep_alive)

    actor.reset()
    actor.start()
    await sink.wait_for("Exposer", STARTED, count=2)
    assert (await get(port, "/health"))[0] == 200
    actor.stop()
    await sink.wait_for("Exposer", STOPPED, count=2)
    assert await refuses_connections(port)
    # A further stop cleans the same runner up again and says so again.
    actor.on_stop()
    await sink.wait_for("Exposer", STOPPED, count=3)
    assert [text for level, text in http_lines(sink) if not text.startswith("Scheduled ")] == [
        STARTING, STARTED, STOPPED, STARTING, STARTED, STOPPED, STOPPED,
    ]


@pytest.mark.asyncio
@pytest.mark.parametrize("operations, listening", [
    # A stop asked for before the server task has run still stops the
    # server that task builds.
    (["on_start", "on_stop"], False),
    # A start right after a stop is not undone by that stop.
    (["on_start", "wait", "on_stop", "on_start"], True),
])
async def test_stop_and_start_without_waiting(actors, sink, operations, listening):
    actor, port = actors()
    starts = 0
    for operation in operations:
        if operation == "wait":
            await sink.wait_for("Exposer", STARTED, count=starts)
        else:
            starts += operation == "on_start"
            getattr(actor, operation)()
    await sink.wait_for("Exposer", STOPPED)
    await sink.wait_for("Exposer", STARTED, count=starts)
    await asyncio.sleep(0.1)
    assert await refuses_connections(port) is not listening
    if listening:
        assert (await get(port, "/health"))[0] == 200
        actor.on_stop()
        await sink.wait_for("Exposer", STOPPED, count=2)
    assert await refuses_connections(port)


@pytest.mark.asyncio
@pytest.mark.filterwarnings("ignore:on_reset was called when not overridden")
@pytest.mark.parametrize("last_stop_later", [False, True])
async def test_restart_in_one_turn_each_stop_cleans_up_its_own_server(actors, sink, last_stop_later):
    actor, port = actors()
    actor.start()
    actor.stop()
    actor.reset()
    actor.start()
    if last_stop_later:
        # Both server tasks have ended (the second may not get the port the
        # first still holds) and the first stop has run.
        async def server_tasks_ended():
            while [text for _, text in http_lines(sink)].count(STARTED) + len(sink.of("Exposer", "ERR")) < 2:
                await asyncio.sleep(0.01)

        await asyncio.wait_for(server_tasks_ended(), 10)
        await sink.wait_for("Exposer", STOPPED)
    actor.stop()
    await sink.wait_for("Exposer", STOPPED, count=2)
    with pytest.raises(aiohttp.ClientConnectionError):
        await get(port, "/health")
    assert [text for _, text in http_lines(sink)].count(STOPPED) == 2


class ServerEndingWithTrue(Exposer):
    async def _run_web_server(self):
        await super()._run_web_server()
        return True


@pytest.mark.asyncio
async def test_a_server_override_ending_with_another_result_is_still_stopped(actors, sink):
    actor, port = actors(cls=ServerEndingWithTrue)
    actor.start()
    await sink.wait_for("ServerEndingWithTrue", STARTED)
    assert (await get(port, "/health"))[0] == 200
    actor.stop()
    await sink.wait_for("ServerEndingWithTrue", STOPPED)
    assert await refuses_connections(port)


ACCESS_LOG_RUN = """
import asyncio, json, socket
from nautilus_trader.cache.cache import Cache
from nautilus_trader.common.clock import LiveClock
from nautilus_trader.common.logging import Logger, LogLevel
from nautilus_trader.model.identifiers import TraderId
from nautilus_trader.msgbus.bus import MessageBus
from kestrom.actors.exposer import Exposer
from kestrom.config.actors import ExposerConfig

AGENTS = [bytes.fromhex(agent) for agent in json.loads(input())]


async def answer(reader):
    head = await asyncio.wait_for(reader.readuntil(b"\\r\\n\\r\\n"), 10)
    length = next(int(line.split(b":")[1]) for line in head.split(b"\\r\\n")
                  if line.lower().startswith(b"content-length:"))
    await reader.readexactly(length)
    return head.split(b"\\r\\n")[0].decode()


async def main():
    records = []
    logger = Logger(clock=LiveClock(), level_stdout=LogLevel.DEBUG)
    logger.register_sink(records.append)
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    actor = Exposer(ExposerConfig(host="127.0.0.1", port=port))
    trader_id = TraderId("TESTER-001")
    actor.register_base(trader_id, MessageBus(trader_id, LiveClock(), logger), Cache(None, logger),
                        LiveClock(), logger)
    actor.start()
    while "HTTP server started" not in [record["msg"] for record in records]:
        await asyncio.sleep(0.01)
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    answers = []
    for agent in AGENTS + [b"plain"]:  # one keep-alive connection
        writer.write(b"GET /health HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nUser-Agent: " + agent + b"\\r\\n\\r\\n")
        try:
            answers.append(await answer(reader))
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError) as failure:
            answers.append(type(failure).__name__)
        await asyncio.sleep(0.05)  # the access record follows the response
    writer.close()
    actor.stop()
    while "HTTP server stopped" not in [record["msg"] for record in records]:
        await asyncio.sleep(0.01)
    access = [record["msg"] for record in records if "first_request_line" in record]
    print("RESULT " + json.dumps({"answers": answers, "access": access}, ensure_ascii=True))


asyncio.run(main())
"""

AGENTS = [
    # (User-Agent bytes on the wire, as the access line carries it)
    (b"a\xffb", "a\\udcffb"),
    (b"a\xc2\x85b", "a\\x85b"),
    (b"a\xe2\x80\xa8b", "a\\u2028b"),
    (b"caf\xc3\xa9", "caf\u00e9"),
    (b"a\tb", "a\tb"),
]


def test_every_request_files_one_access_line_with_stdout_in_strict_utf8(tmp_path):
    # The framework logger writes DEBUG lines to stdout, here strict UTF-8 as
    # under a UTF-8 locale; the same keep-alive connection goes on serving.
    result = subprocess.run(
        [sys.executable, "-c", ACCESS_LOG_RUN], capture_output=True, timeout=120, cwd=tmp_path,
        input=json.dumps([agent.hex() for agent, _ in AGENTS]).encode(),
        env={**os.environ, "PYTHONIOENCODING": "utf-8:strict"},
    )
    stdout, stderr = result.stdout.decode(), result.stderr.decode("utf-8", "replace")
    assert result.returncode == 0, stderr
    assert "Error in logging" not in stderr and "Unhandled exception" not in stderr
    run = json.loads(stdout.splitlines()[-1][len("RESULT "):])
    assert run["answers"] == ["HTTP/1.1 200 OK"] * (len(AGENTS) + 1)
    agents = [re.search(r'"-" "(.*)"$', line).group(1) for line in run["access"]]
    assert agents == [text for _, text in AGENTS] + ["plain"]
    written = [line for line in stdout.splitlines() if "[DBG] TRADER-000.Exposer:" in line]
    assert [line.split('"-" ')[-1] for line in written] == [f'"{agent}"\x1b[0m' for agent in agents]


@pytest.fixture()
def taken_port():
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        yield holder.getsockname()[1]


@pytest.mark.asyncio
@pytest.mark.parametrize("where", ["taken port", "address not on this host"])
async def test_failing_server_task_is_logged_with_the_exception(actors, sink, taken_port, where):
    # 192.0.2.1 (TEST-NET-1) is on no interface here: the bind fails at once.
    host, port = ("127.0.0.1", taken_port) if where == "taken port" else ("192.0.2.1", free_port())
    actor, _ = actors(port=port, host=host)
    actor.start()
    await sink.wait_for("Exposer", FAILED)
    [failure] = [r for r in sink.of("Exposer") if r["msg"].startswith(FAILED)]
    assert failure["level"] == "ERR"
    assert "\nOSError(" in failure["msg"] and "Traceback" in failure["msg"]
    assert [text for _, text in http_lines(sink)][1:] == [STARTING, FAILED]
    actor.stop()
    await sink.wait_for("Exposer", STOPPED)


@pytest.mark.asyncio
async def test_stop_without_start_only_logs_stopped(actors, sink):
    actor, _ = actors()
    actor.on_stop()
    await sink.wait_for("Exposer", STOPPED)
    assert http_lines(sink) == [("INF", STOPPED)]


@pytest.mark.asyncio
async def test_python_subclass_runs_from_the_framework_and_names_the_access_log(actors, sink):
    calls = []

    class NodeExposer(Exposer):
        def on_start(self):
            calls.append("on_start")
            super().on_start()

        def on_stop(self):
            calls.append("on_stop")
            super().on_stop()

    actor, port = actors(cls=NodeExposer)
    actor.start()  # the framework calls on_start through the virtual table
    await sink.wait_for("NodeExposer", STARTED)
    assert (await get(port, "/health"))[0] == 200
    await asyncio.sleep(0.05)
    assert access_lines(sink, "NodeExposer") == [("DBG", "GET /health HTTP/1.1", 200)]
    actor.stop()
    await sink.wait_for("NodeExposer", STOPPED)
    assert calls == ["on_start", "on_stop"]



class CollectableExposer(Exposer):
    pass


@pytest.mark.asyncio
@pytest.mark.parametrize("cls", [Exposer, CollectableExposer])
async def test_stopped_exposer_in_a_reference_cycle_is_reclaimed(framework_logger, sink, cls):
    # After a run, the runner in `_runner` holds the application, whose
    # "/health" route holds the actor's bound expose_health: a cycle that
    # only the collector can reclaim.
    trader_id = TraderId("TESTER-001")
    actor = cls(ExposerConfig(port=free_port()))
    actor.register_base(trader_id, MessageBus(trader_id, LiveClock(), framework_logger),
                        Cache(None, framework_logger), LiveClock(), framework_logger)
    actor.start()
    await sink.wait_for(cls.__name__, STARTED)
    actor.stop()
    await sink.wait_for(cls.__name__, STOPPED)
    await asyncio.sleep(0)
    address = id(actor)
    del actor
    gc.collect()
    assert not [o for o in gc.get_objects() if type(o) is cls and id(o) == address]


def test_exposer_in_a_reference_cycle_through_its_trader_is_reclaimed(current_loop, framework_logger):
    # The actor holds its trader; a trader that holds the actor back makes a
    # cycle through the actor's `trader` field that only the collector can
    # reclaim, and only when the actor shows and clears that field.
    trader = make_trader(framework_logger, "TESTER-002", cls=NodeTrader)
    actor = Exposer(ExposerConfig())
    actor.register_trader(trader)
    trader.exposer = actor
    address = id(actor)
    del actor, trader
    gc.collect()
    assert not [o for o in gc.get_objects() if type(o) is Exposer and id(o) == address]


# -- import-time binding -----------------------------------------------------


IMPORT_FAILURES = [
    # (what is broken before the import, exception, message part)
    ("import kestrom.config.actors as m; del m.ExposerConfig",
     "ImportError", "cannot import name 'ExposerConfig' from 'kestrom.config.actors'"),
    ("import nautilus_trader.common.actor as m; del m.Actor", "AttributeError", "Actor"),
    # Classes that no operation uses but the bound declarations reach.
    ("import nautilus_trader.accounting.accounts.cash as m; del m.CashAccount", "AttributeError", "CashAccount"),
    ("import nautilus_trader.indicators.base.indicator as m; m.Indicator = type('Indicator', (), {})",
     "ValueError", "nautilus_trader.indicators.base.indicator.Indicator size changed"),
    ("import nautilus_trader.model.orders.list as m; m.OrderList = 1",
     "TypeError", "nautilus_trader.model.orders.list.OrderList is not a type object"),
    ("import nautilus_trader.trading.trader, datetime as m; m.tzinfo = 1",
     "TypeError", "datetime.tzinfo is not a type object"),
    ("import nautilus_trader.model.tick_scheme.base as m; del m.__pyx_capi__['TICK_SCHEMES']",
     "ImportError", "does not export expected C variable TICK_SCHEMES"),
    ("import nautilus_trader.common.logging as m; del m.__pyx_capi__['RES']",
     "ImportError", "does not export expected C variable RES"),
    ("import sys; sys.modules['prometheus_async'] = None", "ModuleNotFoundError", "prometheus_async"),
]


@pytest.mark.parametrize("breakage, error, message", IMPORT_FAILURES,
                         ids=[breakage.split(";")[-1].strip() for breakage, _, _ in IMPORT_FAILURES])
def test_import_fails_on_a_missing_binding(tmp_path, breakage, error, message):
    script = textwrap.dedent(
        f"""
        import traceback
        {breakage}
        try:
            import kestrom.actors.exposer
        except BaseException as failure:
            print(type(failure).__name__)
            print(failure)
            print("init kestrom.actors.exposer" in "".join(traceback.format_tb(failure.__traceback__)))
        else:
            print("imported")
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                            cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    name, text, in_init = result.stdout.splitlines()[-3:]
    assert (name, in_init) == (error, "True")
    assert message in text


SOURCE_TREE = pathlib.Path(__file__).resolve().parents[1]
USED_FRAMEWORK_MODULES = [
    "nautilus_trader.common.actor",
    "nautilus_trader.common.logging",
    "nautilus_trader.trading.trader",
    "nautilus_trader.model.objects",
    "nautilus_trader.core.correctness",
]


def classes_reached_by_declarations():
    """(module, class) of every framework extension class declared in the
    .pxd files that the declarations of the used modules reach through their
    cimports, read from the installed framework."""
    package_root = pathlib.Path(nautilus_trader.__file__).resolve().parent.parent
    cimport = re.compile(r"^\s*(?:from\s+([\w.]+)\s+cimport\b|cimport\s+([\w.]+))", re.M)
    seen, pending, classes = set(), list(USED_FRAMEWORK_MODULES), set()
    while pending:
        module = pending.pop()
        pxd = package_root / (module.replace(".", "/") + ".pxd")
        if module in seen or not pxd.exists():
            continue
        seen.add(module)
        text = pxd.read_text()
        pending.extend(a or b for a, b in cimport.findall(text))
        classes.update((module, name) for name in re.findall(r"^cdef class (\w+)", text, re.M))
    return classes


def classes_in_binding_table():
    """(module, class) of the entries of the exposer module's list of bound
    framework classes, resolved through the framework ABI header."""
    source = (SOURCE_TREE / "binding/module_classes.hpp").read_text()
    table = source[source.index("exposer_classes[] = {"):]
    entries = re.findall(r"&(\w+)Class,", table[: table.index("};")])
    header = (SOURCE_TREE / "binding/framework_abi.hpp").read_text()
    descriptors = {
        ident: (module, name)
        for ident, module, name in re.findall(r'ClassDescriptor (\w+)Class = \{"([\w.]+)", "(\w+)"', header)
    }
    return [descriptors[entry] for entry in entries]


def test_binding_table_holds_every_class_the_declarations_reach():
    bound = classes_in_binding_table()
    assert len(bound) == len(set(bound))
    assert set(bound) == classes_reached_by_declarations()
