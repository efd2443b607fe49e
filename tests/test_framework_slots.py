"""The framework's virtual-table slots and exports, used for real.

The test-only probe module derives a native class from the framework's Actor
and calls into framework objects through their tables, with the layouts of
binding/framework_abi.hpp. A wrong slot there calls the wrong function or
reads the wrong field, so each test checks an observable effect of the very
function the slot should hold, on real framework objects.
"""
import asyncio
import gc
import pathlib
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import pytest
from nautilus_trader.backtest.data.providers import TestInstrumentProvider
from nautilus_trader.cache.cache import Cache
from nautilus_trader.common.actor import Actor
from nautilus_trader.common.clock import TestClock
from nautilus_trader.common.factories import OrderFactory
from nautilus_trader.common.logging import LogColor
from nautilus_trader.common.logging import Logger
from nautilus_trader.common.logging import LogLevel
from nautilus_trader.common.queue import Queue
from nautilus_trader.core.datetime import nanos_to_millis
from nautilus_trader.core.uuid import UUID4
from nautilus_trader.model.enums import LiquiditySide
from nautilus_trader.model.enums import OMSType
from nautilus_trader.model.enums import OrderSide
from nautilus_trader.model.events.order import OrderFilled
from nautilus_trader.model.identifiers import AccountId
from nautilus_trader.model.identifiers import ClientOrderId
from nautilus_trader.model.identifiers import PositionId
from nautilus_trader.model.identifiers import StrategyId
from nautilus_trader.model.identifiers import TradeId
from nautilus_trader.model.identifiers import TraderId
from nautilus_trader.model.identifiers import VenueOrderId
from nautilus_trader.model.objects import Money
from nautilus_trader.model.position import Position
from nautilus_trader.model.tick_scheme.base import get_tick_scheme
from nautilus_trader.model.tick_scheme.base import list_tick_schemes
from nautilus_trader.msgbus.bus import MessageBus
from nautilus_trader.serialization.base import register_serializable_object

from kestrom_probes import binding_probe
from kestrom_probes import framework_probe as probe

GREEN, YELLOW, END = "\x1b[92m", "\x1b[1;33m", "\x1b[0m"


@pytest.fixture()
def node():
    """The parts a trading node registers its actors with: a clock, a logger
    whose records a sink collects, a message bus and a cache."""
    clock = TestClock()
    trader_id = TraderId("TESTER-000")
    logger = Logger(clock=clock, trader_id=trader_id, level_stdout=LogLevel.DEBUG)
    records = []
    logger.register_sink(records.append)
    return SimpleNamespace(
        clock=clock,
        logger=logger,
        records=records,
        trader_id=trader_id,
        msgbus=MessageBus(trader_id=trader_id, clock=clock, logger=logger),
        cache=Cache(database=None, logger=logger),
    )


def register(node, actor):
    actor.register_base(node.trader_id, node.msgbus, node.cache, node.clock, node.logger)
    return actor


def messages(node, component):
    return [(r["level"], r["msg"]) for r in node.records if r["component"] == component]


START_STOP = pytest.mark.parametrize("start, stop", [
    (Actor.start, Actor.stop),  # the framework's methods, called from Python
    (probe.start_through_table, probe.stop_through_table),  # as framework code calls them
], ids=["methods", "table"])


class TestNativeActorHooks:
    @START_STOP
    def test_the_frameworks_start_and_stop_reach_the_native_hooks(self, node, start, stop):
        actor = register(node, probe.ProbeActor())
        start(actor)
        assert actor.hooks == ["on_start"]
        assert actor.is_running
        stop(actor)
        assert actor.hooks == ["on_start", "on_stop"]
        assert actor.is_stopped
        # The hooks logged through the actor's own adapter, between the
        # framework's state lines.
        assert messages(node, "ProbeActor") == [
            ("INF", "INITIALIZED."), ("INF", "STARTING..."), ("DBG", "probe actor started"),
            ("INF", "RUNNING."), ("INF", "STOPPING..."), ("DBG", "probe actor stopped"), ("INF", "STOPPED."),
        ]

    def test_the_appended_field_leaves_the_actors_own_fields_intact(self, node):
        actor = register(node, probe.ProbeActor())
        actor.start()
        assert probe.ProbeActor.__basicsize__ == Actor.__basicsize__ + 8
        assert (actor.trader_id, actor.msgbus, actor.cache, actor.clock) == (
            node.trader_id, node.msgbus, node.cache, node.clock)
        table = probe.ProbeActor.__dict__["__pyx_vtable__"]
        assert type(table).__name__ == "PyCapsule" and table is not Actor.__dict__["__pyx_vtable__"]

    @START_STOP
    def test_a_python_override_is_reached_and_super_runs_the_native_body_once(self, node, start, stop):
        calls = []

        class Strategy(probe.ProbeActor):
            def on_start(self):
                calls.append("python on_start")
                super().on_start()

        strategy = register(node, Strategy())
        start(strategy)
        stop(strategy)
        assert calls == ["python on_start"]
        assert strategy.hooks == ["on_start", "on_stop"]

    def test_a_failing_python_override_fails_the_frameworks_start(self, node):
        class Broken(probe.ProbeActor):
            def on_start(self):
                raise LookupError("no data")

        broken = register(node, Broken())
        with pytest.raises(LookupError, match="no data"):
            broken.start()
        assert broken.hooks == []
        assert any(r["msg"].startswith("Broken(Broken): Error on start") for r in node.records)

    def test_actors_in_reference_cycles_are_collected(self):
        finalised = []

        class Finalising(probe.ProbeActor):
            def __del__(self):
                finalised.append(self.id.value)

        for actor in (Finalising(), probe.ProbeActor()):
            actor.hooks.append(actor)  # a cycle through the native field
        del actor
        gc.collect()
        assert finalised == ["Finalising"]
        assert not [o for o in gc.get_objects() if type(o) in (Finalising, probe.ProbeActor)]


class TestCallsIntoTheFramework:
    @pytest.mark.parametrize("level, color, annotations, record_level, colour_code", [
        ("debug", None, None, "DBG", ""),
        ("debug", LogColor.GREEN, None, "DBG", GREEN),
        ("warning", None, None, "WRN", YELLOW),  # no record: the method's own default colour
        ("warning", LogColor.NORMAL, {"order": "O-1"}, "WRN", ""),
    ])
    def test_logger_adapter_entries_with_their_optional_arguments(
            self, node, capsys, level, color, annotations, record_level, colour_code):
        actor = register(node, probe.ProbeActor())
        capsys.readouterr()
        probe.log(actor, level, "from native code", color, annotations)
        record = node.records[-1]
        assert (record["level"], record["component"], record["msg"]) == (record_level, "ProbeActor", "from native code")
        assert record.get("order") == (annotations or {}).get("order")
        line = capsys.readouterr().out.splitlines()[-1]
        assert line.endswith(f" {colour_code}[{record_level}] TESTER-000.ProbeActor: from native code{END}")

    def test_subscribe_takes_the_priority_from_its_optional_argument_record(self, node):
        actor = register(node, probe.ProbeActor())
        received = []

        def handler(name):
            return lambda message: received.append((name, message))

        low, high, middle = handler("low"), handler("high"), handler("middle")
        probe.subscribe(actor, "events.probe", low)  # no record: the default priority
        probe.subscribe(actor, "events.probe", high, 5)
        probe.subscribe(actor, "events.probe", middle, 2)
        probe.publish(actor, "events.probe", "tick")
        assert received == [("high", "tick"), ("middle", "tick"), ("low", "tick")]
        assert {s.handler: s.priority for s in node.msgbus.subscriptions("events.probe")} == {
            low: 0, high: 5, middle: 2}

    def test_the_cache_returns_what_was_added_to_it(self, node):
        actor = register(node, probe.ProbeActor())
        order, fill = sample_fill()
        position = Position(TestInstrumentProvider.ethusdt_binance(), fill)
        node.cache.add_order(order, None)
        node.cache.add_position(position, OMSType.HEDGING)
        assert probe.cached_order(actor, order.client_order_id) is order
        assert probe.cached_position(actor, PositionId("P-1")) is position
        assert probe.cached_order(actor, ClientOrderId("O-unknown")) is None
        assert probe.cached_position(actor, PositionId("P-unknown")) is None

    def test_queue_entries_keep_order_and_raise_the_queues_own_errors(self):
        queue = Queue(maxsize=2)
        probe.queue_put(queue, "first")
        queue.put_nowait("second")
        assert (probe.queue_size(queue), queue.count) == (2, 2)
        with pytest.raises(asyncio.QueueFull):
            probe.queue_put(queue, "third")
        assert [probe.queue_get(queue), queue.get_nowait()] == ["first", "second"]
        assert probe.queue_size(queue) == 0
        with pytest.raises(asyncio.QueueEmpty):
            probe.queue_get(queue)


def sample_fill(side=OrderSide.BUY):
    """A market order and its fill, opening position P-1."""
    instrument = TestInstrumentProvider.ethusdt_binance()
    order = OrderFactory(TraderId("TESTER-000"), StrategyId("S-001"), TestClock()).market(
        instrument.id, side, instrument.make_qty(1))
    return order, OrderFilled(
        trader_id=order.trader_id,
        strategy_id=order.strategy_id,
        account_id=AccountId("BINANCE", "001"),
        instrument_id=order.instrument_id,
        client_order_id=order.client_order_id,
        venue_order_id=VenueOrderId("1"),
        trade_id=TradeId("T-1"),
        position_id=PositionId("P-1"),
        order_side=order.side,
        order_type=order.type,
        last_qty=order.quantity,
        last_px=instrument.make_price(100),
        currency=instrument.quote_currency,
        commission=Money(0, instrument.quote_currency),
        liquidity_side=LiquiditySide.TAKER,
        event_id=UUID4(),
        ts_event=0,
        ts_init=0,
    )


INT64_MIN, INT64_MAX = -2**63, 2**63 - 1


class TestExports:
    @pytest.mark.parametrize("nanos, millis", [
        (0, 0),
        (999_999, 0),
        (1_999_999, 1),
        (1_647_172_800_123_456_789, 1_647_172_800_123),
        (-1_500_000, -1),  # C division: towards zero
        (INT64_MAX, 9_223_372_036_854),
        (INT64_MIN, -9_223_372_036_854),
    ])
    def test_nanos_to_millis_through_its_address(self, nanos, millis):
        assert probe.nanos_to_millis(nanos) == millis == nanos_to_millis(nanos)

    @pytest.mark.parametrize("name, value", [
        ("RECV", "<--"), ("SENT", "-->"), ("CMD", "[CMD]"), ("EVT", "[EVT]"),
        ("DOC", "[DOC]"), ("RPT", "[RPT]"), ("REQ", "[REQ]"), ("RES", "[RES]"),
    ])
    def test_log_tags_through_their_addresses(self, name, value):
        assert probe.exported(name) == value

    def test_the_to_dict_map_is_the_frameworks_live_table(self):
        _, fill = sample_fill()
        to_dict_map = probe.exported("_OBJECT_TO_DICT_MAP")
        assert type(to_dict_map) is dict
        assert to_dict_map["OrderFilled"](fill) == OrderFilled.to_dict(fill)
        assert {"OrderFilled", "PositionOpened", "SubmitOrder"} <= to_dict_map.keys()

        # What is written through the address is what the framework reads.
        class Custom:
            pass

        to_dict_map["Custom"] = dict
        try:
            with pytest.raises(KeyError, match="_OBJECT_TO_DICT_MAP"):
                register_serializable_object(Custom, dict, dict)
        finally:
            del to_dict_map["Custom"]
        assert probe.exported("_OBJECT_TO_DICT_MAP") is to_dict_map

    def test_the_tick_scheme_table_holds_the_registered_schemes(self):
        schemes = probe.exported("TICK_SCHEMES")
        assert sorted(schemes) == sorted(list_tick_schemes())
        assert all(get_tick_scheme(name) is scheme for name, scheme in schemes.items())

    @pytest.mark.parametrize("module, name, declaration, is_function, error, message", [
        ("nautilus_trader.core.datetime", "nanos_to_millis", "int64_t (int64_t)", True, TypeError,
         r"wrong signature \(expected int64_t \(int64_t\), got int64_t \(int64_t, int __pyx_skip_dispatch\)\)"),
        ("nautilus_trader.core.datetime", "nanos_to_millis", "uint64_t (uint64_t, int __pyx_skip_dispatch)",
         True, TypeError, "wrong signature"),
        ("nautilus_trader.serialization.base", "_OBJECT_TO_DICT_MAP", "PyObject **", False, TypeError,
         r"C variable nautilus_trader.serialization.base._OBJECT_TO_DICT_MAP has wrong signature"),
        ("nautilus_trader.common.logging", "NOTE", "PyObject *", False, ImportError,
         "does not export expected C variable NOTE"),
    ])
    def test_a_wrong_declaration_is_refused(self, module, name, declaration, is_function, error, message):
        with pytest.raises(error, match=message):
            binding_probe.bind_export(module, name, declaration, is_function)


# Each case calls through a table that a fault would take from the wrong
# memory: the table of a field that is None, or a table pointer that does not
# follow the object header. They run in a child interpreter, so that such a
# fault fails its case instead of ending the test run.
ISOLATED_CASES = {
    # case: (call, what it returns or raises)
    "bus of an unregistered actor (subscribe)": (
        "probe.subscribe(probe.ProbeActor(), 'events.probe', print, 1)",
        "AttributeError: '_msgbus' is None: cannot call 'subscribe'"),
    "bus of an unregistered actor (publish)": (
        "probe.publish(probe.ProbeActor(), 'events.probe', 1)",
        "AttributeError: '_msgbus' is None: cannot call 'publish'"),
    "cache of an unregistered actor": (
        "probe.cached_order(probe.ProbeActor(), None)", "AttributeError: 'cache' is None: cannot call 'order'"),
    "logger of an actor made with __new__": (
        "probe.log(Actor.__new__(Actor), 'warning', 'x')", "AttributeError: '_log' is None: cannot call 'warning'"),
    "logger inside a hook, object made with __new__": (
        "probe.ProbeActor.__new__(probe.ProbeActor).on_start()",
        "AttributeError: '_log' is None: cannot call 'debug'"),
    "TraderId's table, after Identifier's value": (
        "[probe.trader_tag(TraderId(text)) for text in ('TESTER-001', 'NODE-A')]", "['001', 'A']"),
    "OrderFilled's table, after OrderEvent's fields": (
        "[probe.fill_is_buy(sample_fill(side)[1]) for side in (OrderSide.BUY, OrderSide.SELL)]", "[True, False]"),
}


@pytest.fixture(scope="module")
def isolated_outcomes():
    script = textwrap.dedent("""
        import sys
        sys.path.insert(0, TESTS)
        from test_framework_slots import *
        for label, call in CASES.items():
            try:
                outcome = repr(eval(call))
            except Exception as error:
                outcome = f"{type(error).__name__}: {error}"
            print(f"{label}|{outcome}", flush=True)
    """).replace("TESTS", repr(str(pathlib.Path(__file__).parent))).replace(
        "CASES", repr({label: call for label, (call, _) in ISOLATED_CASES.items()}))
    result = subprocess.run([sys.executable, "-X", "faulthandler", "-c", script],
                            capture_output=True, text=True, timeout=120)
    outcomes = dict(line.split("|", 1) for line in result.stdout.splitlines() if "|" in line)
    return outcomes, result


@pytest.mark.parametrize("label", ISOLATED_CASES)
def test_table_calls_that_a_fault_would_misdirect(isolated_outcomes, label):
    outcomes, child = isolated_outcomes
    if label not in outcomes:
        pytest.fail(f"the child interpreter ended (exit {child.returncode}) before this case:\n{child.stderr}")
    assert outcomes[label] == ISOLATED_CASES[label][1]


def test_the_child_interpreter_ends_cleanly(isolated_outcomes):
    _, child = isolated_outcomes
    assert child.returncode == 0, child.stderr
