"""AvroSerializer: the module's tables, the class, the field conversions and
the serializer operations.

The conversions run on real framework objects (tests/fixtures/framework_objects.py)
and on hand-made dictionaries; the operations that reach the encoder run here
against a recording stand-in of the registry client's message serializer, so
that every call and result can be seen. tests/test_serializer_records.py runs
serialize against the loopback schema registry and decodes what it wrote.
"""

import asyncio
import gc
import importlib
import os
import subprocess
import sys
import textwrap
import weakref
from collections import OrderedDict
from decimal import Decimal
from pathlib import Path

import pytest
from nautilus_trader.core.datetime import nanos_to_millis
from nautilus_trader.model.identifiers import ClientOrderId
from nautilus_trader.model.identifiers import OrderListId
from nautilus_trader.model.identifiers import PositionId
from nautilus_trader.model.identifiers import VenueOrderId
from nautilus_trader.model.orders.limit import LimitOrder

import kestrom.serialization.avro.serializer as module
from fixtures.framework_objects import event_cases
from fixtures.framework_objects import order_cases
from fixtures.framework_objects import position_cases
from kestrom.serialization.avro.serializer import AvroSerializer
from kestrom.serialization.base import AsyncSerializer

SUBJECT_ROWS = [
    ("LimitOrder", "states.order-value"),
    ("MarketOrder", "states.order-value"),
    ("StopLimitOrder", "states.order-value"),
    ("StopMarketOrder", "states.order-value"),
    ("TrailingStopLimitOrder", "states.order-value"),
    ("TrailingStopMarketOrder", "states.order-value"),
    ("OrderAccepted", "events.order-value"),
    ("OrderCancelRejected", "events.order-value"),
    ("OrderCanceled", "events.order-value"),
    ("OrderDenied", "events.order-value"),
    ("OrderExpired", "events.order-value"),
    ("OrderFilled", "events.order-value"),
    ("OrderInitialized", "events.order-value"),
    ("OrderPendingCancel", "events.order-value"),
    ("OrderPendingUpdate", "events.order-value"),
    ("OrderRejected", "events.order-value"),
    ("OrderSubmitted", "events.order-value"),
    ("OrderTriggered", "events.order-value"),
    ("OrderModifyRejected", "events.order-value"),
    ("OrderUpdated", "events.order-value"),
    ("PositionOpened", "events.position-value"),
    ("PositionChanged", "events.position-value"),
    ("PositionClosed", "events.position-value"),
    ("Position", "states.position-value"),
]
TO_DICT_ROWS = [
    "LimitOrder",
    "MarketOrder",
    "StopLimitOrder",
    "StopMarketOrder",
    "TrailingStopLimitOrder",
    "TrailingStopMarketOrder",
    "Position",
]
ADDRESS = "http://127.0.0.1:9"  # never contacted by these tests


def case(cases, label):
    return dict(cases)[label]


ORDERS = order_cases()
EVENTS = event_cases()
POSITIONS = position_cases()


class Dictable:
    """Any object with a to_dict, as the delegates see it."""

    def __init__(self, record):
        self.record = record

    def to_dict(self):
        return self.record


# --- module and class --------------------------------------------------------


def test_tables_hold_their_rows_in_order():
    assert list(module._AVRO_TO_SUBJECT_MAP.items()) == SUBJECT_ROWS
    assert list(module._AVRO_TO_DICT_MAP) == TO_DICT_ROWS
    assert "OrderFilled" not in module._AVRO_TO_DICT_MAP
    for base in ("Order", "OrderEvent", "PositionEvent"):
        assert base not in module._AVRO_TO_SUBJECT_MAP and base not in module._AVRO_TO_DICT_MAP


def test_to_dict_delegates_are_seven_plain_functions_returning_to_dict():
    delegates = list(module._AVRO_TO_DICT_MAP.values())
    assert len({id(d) for d in delegates}) == 7
    record = {"a": 1}
    for delegate in delegates:
        assert (delegate.__qualname__, delegate.__module__, delegate.__doc__) == (
            "<lambda>",
            "kestrom.serialization.avro.serializer",
            None,
        )
        assert delegate(Dictable(record)) is record
        assert delegate(obj=Dictable(record)) is record


@pytest.mark.parametrize(
    "args,kwargs,error,text",
    [
        ((), {}, TypeError, "exactly 1 positional argument (0 given)"),
        ((Dictable({}), Dictable({})), {}, TypeError, "exactly 1 positional argument (2 given)"),
        ((), {"record": Dictable({})}, TypeError, "unexpected keyword argument 'record'"),
        ((object(),), {}, AttributeError, "to_dict"),
    ],
)
def test_to_dict_delegate_refuses_other_calls(args, kwargs, error, text):
    with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)")):
        module._AVRO_TO_DICT_MAP["LimitOrder"](*args, **kwargs)


def test_class_declaration():
    assert AvroSerializer.__module__ == "kestrom.serialization.avro.serializer"
    assert AvroSerializer.__bases__ == (AsyncSerializer,)
    assert AvroSerializer.__doc__ == "AvroSerializer(unicode schema_registry: str)"
    members = {
        "serialize": ("AvroSerializer.serialize(self, obj) -> bytes", {"return": "bytes"}),
        "deserialize": (
            "AvroSerializer.deserialize(self, bytes obj_bytes: bytes) -> object",
            {"obj_bytes": "bytes", "return": "object"},
        ),
        "stop": ("AvroSerializer.stop(self)", {}),
        "type_convert": ("AvroSerializer.type_convert(self, obj, dict obj_dict) -> dict", {}),
        "order_type_convert": (
            "AvroSerializer.order_type_convert(self, obj, dict obj_dict) -> dict",
            {},
        ),
        "position_type_convert": (
            "AvroSerializer.position_type_convert(self, obj, dict obj_dict) -> dict",
            {},
        ),
    }
    for name, (doc, annotations) in members.items():
        method = AvroSerializer.__dict__[name]
        assert method.__qualname__ == f"AvroSerializer.{name}"
        assert (method.__doc__, method.__annotations__) == (doc, annotations)
    marker = asyncio.coroutines._is_coroutine
    for name in ("serialize", "deserialize", "stop"):
        assert getattr(AvroSerializer, name)._is_coroutine is marker
        assert asyncio.iscoroutinefunction(getattr(AvroSerializer(ADDRESS), name))
    for name in ("type_convert", "order_type_convert", "position_type_convert"):
        assert not getattr(getattr(AvroSerializer, name), "_is_coroutine", False)
        assert not asyncio.iscoroutinefunction(getattr(AvroSerializer, name))


def test_instances_have_no_attribute_dict_and_hide_their_fields():
    serializer = AvroSerializer(ADDRESS)
    for field in ("_client", "_async_serializer", "__dict__"):
        with pytest.raises(AttributeError):
            getattr(serializer, field)
    with pytest.raises(AttributeError):
        serializer.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(serializer)
    with pytest.raises(TypeError):
        AvroSerializer.extra = 1
    with pytest.raises(TypeError):
        del AvroSerializer.serialize


def test_second_import_gives_the_same_module_and_keeps_its_tables(monkeypatch):
    monkeypatch.setitem(module._AVRO_TO_SUBJECT_MAP, "Extra", "general-value")
    monkeypatch.delitem(sys.modules, "kestrom.serialization.avro.serializer")
    again = importlib.import_module("kestrom.serialization.avro.serializer")
    assert again is module
    assert again._AVRO_TO_SUBJECT_MAP["Extra"] == "general-value"


# --- constructor, stop, deserialize ------------------------------------------


class RecordingClient:
    """Stands in for AsyncSchemaRegistryClient: records its address and the
    closing of its session."""

    made = []

    def __init__(self, address):
        self.address = address
        self.session = self
        self.closed = 0
        RecordingClient.made.append(self)

    async def aclose(self):
        self.closed += 1
        return "closed"


class RecordingEncoder:
    """Stands in for AsyncAvroMessageSerializer: records each encode and
    answers with `result`."""

    result = b"\x00\x00\x00\x00\x01encoded"
    made = []

    def __init__(self, client):
        self.client = client
        self.calls = []
        RecordingEncoder.made.append(self)

    async def encode_record_with_schema(self, subject, schema, record):
        self.calls.append((subject, schema, dict(record)))
        return self.result


@pytest.fixture
def recording(monkeypatch):
    RecordingClient.made = []
    RecordingEncoder.made = []
    monkeypatch.setattr(module, "AsyncSchemaRegistryClient", RecordingClient)
    monkeypatch.setattr(module, "AsyncAvroMessageSerializer", RecordingEncoder)
    return RecordingClient.made


@pytest.mark.parametrize("address", ["http://registry:8081", None])
def test_constructor_hands_the_address_to_the_registry_client(recording, address):
    AvroSerializer(address)
    AvroSerializer(schema_registry=address)
    assert [c.address for c in recording] == [address, address]


class Text(str):
    pass


@pytest.mark.parametrize(
    "args,kwargs,text",
    [
        ((), {}, r"__init__\(\) takes exactly 1 positional argument \(0 given\)"),
        (("a", "b"), {}, r"__init__\(\) takes exactly 1 positional argument \(2 given\)"),
        ((), {"registry": "a"}, "unexpected keyword argument 'registry'"),
        ((Text("http://registry"),), {}, r"'schema_registry' has incorrect type \(expected str, got Text\)"),
        ((b"http://registry",), {}, r"'schema_registry' has incorrect type \(expected str, got bytes\)"),
    ],
)
def test_constructor_refuses_other_arguments(recording, args, kwargs, text):
    with pytest.raises(TypeError, match=text):
        AvroSerializer(*args, **kwargs)
    assert recording == []


@pytest.mark.asyncio
async def test_stop_closes_the_client_session_once_per_call(recording):
    serializer = AvroSerializer(ADDRESS)
    assert await serializer.stop() is None
    assert recording[0].closed == 1
    await serializer.stop()
    assert recording[0].closed == 2


@pytest.mark.parametrize(
    "call,text",
    [
        (lambda s: s.stop(1), r"stop\(\) takes exactly 0 positional arguments \(1 given\)"),
        (lambda s: s.stop(x=1), "unexpected keyword argument 'x'"),
        (lambda s: s.serialize(), r"serialize\(\) takes exactly 1 positional argument \(0 given\)"),
        (lambda s: s.serialize(1, 2), r"serialize\(\) takes exactly 1 positional argument \(2 given\)"),
        (lambda s: s.deserialize("text"), r"'obj_bytes' has incorrect type \(expected bytes, got str\)"),
        (lambda s: s.deserialize(bytearray(b"x")), "expected bytes, got bytearray"),
    ],
)
def test_coroutine_operations_check_their_arguments_at_the_call(recording, call, text):
    with pytest.raises(TypeError, match=text):
        call(AvroSerializer(ADDRESS))


@pytest.mark.asyncio
@pytest.mark.parametrize("obj_bytes", [b"\x00\x00\x00\x00\x01x", None])
async def test_deserialize_decodes_nothing(recording, obj_bytes):
    serializer = AvroSerializer(ADDRESS)
    coroutine = serializer.deserialize(obj_bytes=obj_bytes)
    assert (coroutine.__name__, coroutine.__qualname__) == ("deserialize", "AvroSerializer.deserialize")
    assert await coroutine is None
    assert recording[0].closed == 0


@pytest.mark.asyncio
async def test_an_instance_whose_constructor_never_ran_fails_at_the_encoder():
    serializer = AvroSerializer.__new__(AvroSerializer)
    order = case(ORDERS, "LimitOrder-initialized")
    with pytest.raises(AttributeError, match="encode_record_with_schema"):
        await serializer.serialize(order)
    with pytest.raises(AttributeError, match="session"):
        await serializer.stop()


def test_a_cycle_through_the_client_field_is_collected(monkeypatch):
    class Holder:
        pass

    holders = []

    def make_client(address):
        holders.append(Holder())
        return holders[-1]

    monkeypatch.setattr(module, "AsyncSchemaRegistryClient", make_client)
    monkeypatch.setattr(module, "AsyncAvroMessageSerializer", lambda client: client)
    serializer = AvroSerializer(ADDRESS)
    holder = weakref.ref(holders.pop())
    holder().serializer = serializer  # serializer -> holder -> serializer
    del serializer
    gc.collect()
    assert holder() is None

def test_a_cycle_through_the_registry_lock_and_loop_is_collected(recording):
    # serialize makes the registry lock on the running loop and keeps both:
    # serializer -> loop -> serializer, and serializer -> lock -> loop.
    serializer = AvroSerializer(ADDRESS)
    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(serializer.serialize(case(ORDERS, "LimitOrder-initialized")))
    finally:
        loop.close()
    loop.serializer = serializer
    collected = weakref.ref(loop)
    del serializer, loop
    gc.collect()
    assert collected() is None



FIELD_REPLACED_DURING_LOOK_UP = """
    import asyncio
    import sys
    sys.path.insert(0, {tests!r})
    from fixtures.framework_objects import order_cases
    from kestrom.serialization.avro import serializer as module

    class Session:
        async def aclose(self):
            return None

    async def encode(subject, schema, record):
        return b"encoded"

    class Replaced:
        # Stands in for the registry client and the message serializer.
        # Reading {attribute} runs the serializer's constructor again, which
        # drops this object from its field, and then fails, so that the
        # look-up goes on to __getattr__ with the object it was given.
        def __init__(self, *args):
            self.answers = {{"encode_record_with_schema": encode, "subject_to_schema_ids": {{}},
                            "session": Session()}}

        @property
        def {attribute}(self):
            target.__init__("http://127.0.0.1:9")
            raise AttributeError("{attribute}")

        def __getattr__(self, name):
            return self.answers[name]

    module.AsyncSchemaRegistryClient = module.AsyncAvroMessageSerializer = Replaced
    target = module.AvroSerializer("http://127.0.0.1:9")
    print(asyncio.run(target.{call}))
"""


@pytest.mark.parametrize("debug_hooks", [False, True], ids=["", "debug-hooks"])
@pytest.mark.parametrize(
    "attribute,call,printed",
    [
        ("encode_record_with_schema", "serialize(order_cases()[0][1])", "b'encoded'"),
        ("subject_to_schema_ids", "serialize(order_cases()[0][1])", "b'encoded'"),
        ("session", "stop()", "None"),
    ],
    ids=["encoder", "registry-cache", "session"],
)
def test_a_field_replaced_while_its_attribute_is_looked_up_stays_alive_for_the_look_up(
    attribute, call, printed, debug_hooks
):
    environment = dict(os.environ)
    if debug_hooks:
        # The allocator's debug hooks, which overwrite freed memory, over the
        # allocator of this run (plain malloc under valgrind or a sanitizer).
        environment["PYTHONMALLOC"] = "malloc_debug" if os.environ.get("PYTHONMALLOC") == "malloc" else "debug"
    code = FIELD_REPLACED_DURING_LOOK_UP.format(tests=str(Path(__file__).parent), attribute=attribute, call=call)
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=120, cwd="/", env=environment,
    )
    assert (result.returncode, result.stdout) == (0, printed + "\n"), result.stderr


# --- serialize, through the tables --------------------------------------------


@pytest.fixture
def serializer(recording):
    return AvroSerializer(ADDRESS)


def encoder_of(serializer):
    """The recording encoder the latest serializer was built with (its
    fields are not visible from Python)."""
    [encoder] = RecordingEncoder.made
    return encoder


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "label,subject,stamp,number",
    [
        ("LimitOrder-initialized", "states.order-value", "ts_init", "quantity"),
        ("OrderFilled", "events.order-value", "ts_event", "last_px"),
        ("PositionChanged-reduced", "events.position-value", "ts_opened", "avg_px_close"),
        ("Position-open", "states.position-value", "ts_opened", "net_qty"),
    ],
)
async def test_serialize_encodes_the_converted_record_under_the_class_subject(
    serializer, label, subject, stamp, number
):
    obj = dict(ORDERS + EVENTS + POSITIONS)[label]
    coroutine = serializer.serialize(obj)
    assert (coroutine.__name__, coroutine.__qualname__) == ("serialize", "AvroSerializer.serialize")
    assert await coroutine == RecordingEncoder.result
    [(found_subject, schema, record)] = encoder_of(serializer).calls
    assert found_subject == subject
    assert schema is module.NAUTILUS_OBJECT_AVRO_SCHEMA[type(obj).__name__]
    assert record[stamp] == nanos_to_millis(getattr(obj, stamp))
    assert type(record[number]) is float


class Recorder(dict):
    """A table that records which names were looked up in it."""

    def __init__(self, *args):
        super().__init__(*args)
        self.asked = []

    def get(self, key, default=None):
        self.asked.append(key)
        return super().get(key, default)


class Unknown:
    ts_init = 0

    def to_dict(self):
        return {"ts_init": 0}


@pytest.mark.asyncio
async def test_a_class_without_to_dict_delegate_is_refused_before_any_other_lookup(serializer, monkeypatch):
    schemas = Recorder(module.NAUTILUS_OBJECT_AVRO_SCHEMA)
    subjects = Recorder(module._AVRO_TO_SUBJECT_MAP)
    monkeypatch.setattr(module, "NAUTILUS_OBJECT_AVRO_SCHEMA", schemas)
    monkeypatch.setattr(module, "_AVRO_TO_SUBJECT_MAP", subjects)
    with pytest.raises(TypeError) as refused:
        await serializer.serialize(Unknown())
    assert str(refused.value) == "Cannot serialize object `Unknown`."
    assert schemas.asked == subjects.asked == []


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "missing,text",
    [
        ("NAUTILUS_OBJECT_AVRO_SCHEMA", "Cannot get schema for class `Unknown`"),
        ("_AVRO_TO_SUBJECT_MAP", "Cannot get subject for class `Unknown`"),
    ],
)
async def test_a_class_without_schema_or_subject_is_refused_after_its_delegate_ran(
    serializer, monkeypatch, missing, text
):
    ran = []
    monkeypatch.setitem(module._AVRO_TO_DICT_MAP, "Unknown", lambda obj: ran.append(obj) or obj.to_dict())
    tables = {"NAUTILUS_OBJECT_AVRO_SCHEMA": "schema", "_AVRO_TO_SUBJECT_MAP": "unknown-value"}
    for table, value in tables.items():
        if table != missing:
            monkeypatch.setitem(getattr(module, table), "Unknown", value)
    obj = Unknown()
    with pytest.raises(TypeError) as refused:
        await serializer.serialize(obj)
    assert str(refused.value) == text
    assert ran == [obj]
    assert encoder_of(serializer).calls == []


class OwnLimitOrder(LimitOrder):
    """A framework order class of the user's own."""


def own_limit_order():
    order = case(ORDERS, "LimitOrder-initialized")
    init = order.init_event
    return OwnLimitOrder(
        trader_id=init.trader_id,
        strategy_id=init.strategy_id,
        instrument_id=init.instrument_id,
        client_order_id=init.client_order_id,
        order_side=init.side,
        quantity=init.quantity,
        price=order.price,
        time_in_force=init.time_in_force,
        expire_time=None,
        init_id=init.id,
        ts_init=init.ts_init,
    )


@pytest.mark.asyncio
async def test_a_subclass_of_a_listed_class_needs_rows_of_its_own(serializer, monkeypatch):
    order = own_limit_order()
    with pytest.raises(TypeError) as refused:
        await serializer.serialize(order)
    assert str(refused.value) == "Cannot serialize object `OwnLimitOrder`."
    # Given rows, it is converted as the order it is.
    for table in ("_AVRO_TO_DICT_MAP", "NAUTILUS_OBJECT_AVRO_SCHEMA", "_AVRO_TO_SUBJECT_MAP"):
        monkeypatch.setitem(getattr(module, table), "OwnLimitOrder", getattr(module, table)["LimitOrder"])
    await serializer.serialize(order)
    [(subject, _, record)] = encoder_of(serializer).calls
    assert subject == "states.order-value" and type(record["price"]) is float


@pytest.mark.asyncio
async def test_tables_changed_at_run_time_are_seen_at_the_next_call(serializer, monkeypatch):
    obj = Unknown()
    with pytest.raises(TypeError):
        await serializer.serialize(obj)
    monkeypatch.setitem(module._AVRO_TO_DICT_MAP, "Unknown", lambda obj: obj.to_dict())
    monkeypatch.setitem(module.NAUTILUS_OBJECT_AVRO_SCHEMA, "Unknown", "schema")
    monkeypatch.setitem(module._AVRO_TO_SUBJECT_MAP, "Unknown", "unknown-value")
    await serializer.serialize(obj)
    # A table replaced by another mapping is read through its get.
    monkeypatch.setattr(module, "_AVRO_TO_SUBJECT_MAP", Recorder({"Unknown": "other-value"}))
    await serializer.serialize(obj)
    assert [c[:2] for c in encoder_of(serializer).calls] == [
        ("unknown-value", "schema"),
        ("other-value", "schema"),
    ]
    assert module._AVRO_TO_SUBJECT_MAP.asked == ["Unknown"]


@pytest.mark.asyncio
async def test_serialize_none_fails_only_when_awaited(serializer):
    coroutine = serializer.serialize(None)
    with pytest.raises(TypeError, match="'obj' argument was None"):
        await coroutine


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "record,error,text",
    [
        (OrderedDict(ts_init=0), TypeError, "Expected dict, got collections.OrderedDict"),
        ([("ts_init", 0)], TypeError, "Expected dict, got list"),
        (None, AttributeError, "'NoneType' object has no attribute 'get'"),
    ],
)
async def test_a_delegate_result_other_than_a_dict_is_refused(serializer, monkeypatch, record, error, text):
    monkeypatch.setitem(module._AVRO_TO_DICT_MAP, "Unknown", lambda obj: record)
    monkeypatch.setitem(module.NAUTILUS_OBJECT_AVRO_SCHEMA, "Unknown", "schema")
    monkeypatch.setitem(module._AVRO_TO_SUBJECT_MAP, "Unknown", "unknown-value")
    with pytest.raises(error, match=text):
        await serializer.serialize(Unknown())


@pytest.mark.asyncio
@pytest.mark.parametrize("result,error", [(None, None), (bytearray(b"x"), "Expected bytes, got bytearray")])
async def test_the_encoder_result_must_be_bytes_or_none(serializer, monkeypatch, result, error):
    monkeypatch.setattr(RecordingEncoder, "result", result)
    order = case(ORDERS, "MarketOrder-filled")
    if error is None:
        assert await serializer.serialize(order) is None
    else:
        with pytest.raises(TypeError, match=error):
            await serializer.serialize(order)


@pytest.mark.asyncio
async def test_a_failing_delegate_and_encoder_propagate_unchanged(serializer, monkeypatch):
    def broken(obj):
        raise KeyError("delegate")

    monkeypatch.setitem(module._AVRO_TO_DICT_MAP, "LimitOrder", broken)
    with pytest.raises(KeyError, match="delegate"):
        await serializer.serialize(case(ORDERS, "LimitOrder-initialized"))

    async def refuse(self, subject, schema, record):
        raise ConnectionError("registry down")

    monkeypatch.setattr(RecordingEncoder, "encode_record_with_schema", refuse)
    with pytest.raises(ConnectionError, match="registry down"):
        await serializer.serialize(case(EVENTS, "OrderFilled"))


# --- conversions --------------------------------------------------------------

TS = 1_647_172_800_123_456_789  # not a whole number of milliseconds


@pytest.mark.parametrize(
    "value,expected",
    [
        (1_647_172_800_000_000_000, 1_647_172_800_000),
        (TS, nanos_to_millis(TS)),
        (-1_500_000, nanos_to_millis(-1_500_000)),
        (0, 0),
        (True, 0),
        (2**63 - 1, nanos_to_millis(2**63 - 1)),
        (-(2**63), nanos_to_millis(-(2**63))),
        (2_999_999.9, 2),  # a float is truncated toward zero first
        (-2_000_000.5, -2),
        (Decimal("3000000.7"), 3),
    ],
)
def test_timestamps_become_framework_milliseconds(serializer, value, expected):
    record = {name: value for name in ("ts_event", "ts_init", "ts_last", "ts_opened", "ts_closed")}
    assert serializer.type_convert(object(), record) is record
    assert record == dict.fromkeys(record, expected)
    assert all(type(v) is int for v in record.values())


class NotAnInt:
    def __int__(self):
        return "7"


@pytest.mark.parametrize(
    "value,error,text",
    [
        (2**63, OverflowError, ""),
        (-(2**63) - 1, OverflowError, ""),
        ("1647172800000000000", TypeError, "an integer is required"),
        (b"1", TypeError, "an integer is required"),
        (NotAnInt(), TypeError, "returned non-int"),
    ],
)
def test_timestamps_that_are_no_64_bit_integer_are_refused(serializer, value, error, text):
    record = {"ts_event": 5_000_000, "ts_init": value, "ts_last": 7_000_000}
    with pytest.raises(error, match=text):
        serializer.type_convert(object(), record)
    # Work is in place and in order: the field before the failing one is done.
    assert record == {"ts_event": 5, "ts_init": value, "ts_last": 7_000_000}


def test_none_and_missing_fields_are_left_alone(serializer):
    order = case(ORDERS, "LimitOrder-initialized")
    position = case(POSITIONS, "Position-open")
    record = {"ts_event": None, "quantity": None, "avg_px": None, "reduce_only": None, "other": "x"}
    assert serializer.type_convert(order, record) is record
    assert record == {"ts_event": None, "quantity": None, "avg_px": None, "reduce_only": None, "other": "x"}
    record = {"avg_px_close": None, "net_qty": None}
    assert serializer.type_convert(position, record) == {"avg_px_close": None, "net_qty": None}
    empty = {}
    assert serializer.type_convert(order, empty) is empty and empty == {}


ORDER_VALUE_CASES = [
    ("0.70010", 0.7001),
    ("100000", 100000.0),
    (3, 3.0),
    (Decimal("1.5"), 1.5),
    (b"2.5", 2.5),
    ("None", None),  # the framework's text for a missing price
]


@pytest.mark.parametrize("value,expected", ORDER_VALUE_CASES)
@pytest.mark.parametrize(
    "field", ["quantity", "price", "filled_qty", "avg_px", "slippage", "display_qty", "trigger_price", "last_qty", "last_px"]
)
def test_order_quantities_and_prices_become_floats(serializer, field, value, expected):
    record = {field: value}
    serializer.order_type_convert(None, record)
    assert record == {field: expected}
    assert expected is None or type(record[field]) is float


def test_a_float_stays_the_same_object(serializer):
    price = 0.75
    record = {"price": price, "net_qty": price}
    serializer.order_type_convert(None, record)
    serializer.position_type_convert(None, record)
    assert record["price"] is price and record["net_qty"] is price


@pytest.mark.parametrize(
    "field,value,error",
    [
        ("quantity", "none", ValueError),
        ("price", "1,5", ValueError),
        ("last_px", object(), TypeError),
        ("filled_qty", 10**400, OverflowError),
    ],
)
def test_order_values_float_refuses_are_refused(serializer, field, value, error):
    with pytest.raises(error):
        serializer.order_type_convert(None, {field: value})


@pytest.mark.parametrize(
    "value,expected",
    [("None", None), ("1.25", 1.25), (Decimal("0.7023"), 0.7023), (None, None)],
)
def test_position_avg_px_close(serializer, value, expected):
    record = {"avg_px_close": value}
    serializer.position_type_convert(None, record)
    assert record == {"avg_px_close": expected}


@pytest.mark.parametrize("value,error", [("none", ValueError), ("", ValueError), (object(), TypeError)])
def test_position_avg_px_close_that_is_no_number_is_refused(serializer, value, error):
    with pytest.raises(error):
        serializer.position_type_convert(None, {"avg_px_close": value})


@pytest.mark.parametrize(
    "field", ["net_qty", "quantity", "peak_qty", "avg_px_open", "realized_points", "last_qty", "last_px"]
)
def test_position_quantities_and_prices_become_floats(serializer, field):
    record = {field: "150000"}
    serializer.position_type_convert(None, record)
    assert record == {field: 150000.0}


@pytest.mark.parametrize(
    "record,expected",
    [
        ({"reduce_only": False}, {"reduce_only": False, "is_reduce_only": False}),
        ({"reduce_only": True}, {"reduce_only": True, "is_reduce_only": True}),
        ({"reduce_only": 0}, {"reduce_only": 0, "is_reduce_only": 0}),
        ({"reduce_only": None}, {"reduce_only": None}),
        ({}, {}),
    ],
)
def test_reduce_only_is_copied_to_is_reduce_only(serializer, record, expected):
    assert serializer.order_type_convert(None, record) == expected


@pytest.mark.parametrize(
    "field,identifier",
    [
        ("venue_order_id", VenueOrderId("V-9")),
        ("position_id", PositionId("P-9")),
        ("order_list_id", OrderListId("9")),
        ("parent_order_id", ClientOrderId("O-9")),
    ],
)
def test_identifier_objects_in_order_records_become_their_text(serializer, field, identifier):
    record = {field: identifier}
    serializer.order_type_convert(None, record)
    assert record == {field: identifier.value} and type(record[field]) is str


@pytest.mark.parametrize(
    "label,converted",
    [
        ("MarketOrder-filled", {"quantity", "filled_qty", "avg_px", "slippage"}),
        ("OrderFilled", {"last_qty", "last_px"}),
        ("OrderUpdated", {"quantity", "price"}),
        ("Position-reduced", {"net_qty", "quantity", "peak_qty", "avg_px_open", "realized_points", "avg_px_close"}),
        ("PositionOpened", {"net_qty", "last_qty", "last_px", "avg_px_open"}),
    ],
)
def test_real_records_get_their_numbers_converted(serializer, label, converted):
    obj = dict(ORDERS + EVENTS + POSITIONS)[label]
    record = type(obj).to_dict(obj)
    serializer.type_convert(obj, record)
    assert {k for k in converted if type(record[k]) is not float} == set()


def test_kind_decides_which_list_applies(serializer):
    fields = {"net_qty": "1", "filled_qty": "2", "quantity": "3", "ts_init": 4_000_000}
    order_event = case(EVENTS, "OrderFilled")
    position_event = case(POSITIONS, "PositionOpened")
    assert serializer.type_convert(order_event, dict(fields)) == {
        "net_qty": "1",
        "filled_qty": 2.0,
        "quantity": 3.0,
        "ts_init": 4,
    }
    assert serializer.type_convert(position_event, dict(fields)) == {
        "net_qty": 1.0,
        "filled_qty": "2",
        "quantity": 3.0,
        "ts_init": 4,
    }
    # Anything else gets the timestamps only.
    assert serializer.type_convert(object(), dict(fields)) == {**fields, "ts_init": 4}


@pytest.mark.parametrize("name", ["type_convert", "order_type_convert", "position_type_convert"])
def test_conversions_check_their_arguments(serializer, name):
    convert = getattr(serializer, name)
    with pytest.raises(TypeError, match=r"'obj_dict' has incorrect type \(expected dict, got collections.OrderedDict\)"):
        convert(None, OrderedDict())
    with pytest.raises(TypeError, match=rf"{name}\(\) takes exactly 2 positional arguments \(1 given\)"):
        convert({})
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'get'"):
        convert(None, None)
    assert convert(obj=None, obj_dict={}) == {}


# --- overrides from Python -----------------------------------------------------


class TaggingSerializer(AvroSerializer):
    """Marks orders it converts and lets the base do the rest."""

    def order_type_convert(self, obj, obj_dict):
        obj_dict = super().order_type_convert(obj, obj_dict)
        obj_dict["tags"] = "converted-by-subclass"
        return obj_dict


class WrongResultSerializer(AvroSerializer):
    def type_convert(self, obj, obj_dict):
        return list(obj_dict.items())


@pytest.mark.asyncio
async def test_a_python_subclass_override_is_reached_from_serialize(recording):
    serializer = TaggingSerializer(ADDRESS)
    await serializer.serialize(case(ORDERS, "LimitOrder-initialized"))
    [(_, _, record)] = encoder_of(serializer).calls
    assert record["tags"] == "converted-by-subclass"
    # super() ran the class's own conversion.
    assert type(record["quantity"]) is float and record["ts_init"] == nanos_to_millis(
        case(ORDERS, "LimitOrder-initialized").ts_init
    )
    # type_convert itself, called from Python, still dispatches to the override.
    assert serializer.type_convert(case(EVENTS, "OrderFilled"), {})["tags"] == "converted-by-subclass"


@pytest.mark.asyncio
async def test_an_override_result_other_than_a_dict_is_refused(recording):
    serializer = WrongResultSerializer(ADDRESS)
    with pytest.raises(TypeError, match="Expected dict, got list"):
        await serializer.serialize(case(ORDERS, "LimitOrder-initialized"))


@pytest.mark.asyncio
async def test_an_override_set_on_the_class_later_is_seen(recording, monkeypatch):
    class Later(AvroSerializer):
        pass

    serializer = Later(ADDRESS)
    order = case(ORDERS, "MarketOrder-filled")
    await serializer.serialize(order)
    monkeypatch.setattr(Later, "position_type_convert", lambda self, obj, d: {"never": "called"}, raising=False)
    monkeypatch.setattr(Later, "order_type_convert", lambda self, obj, d: {**d, "tags": "late"}, raising=False)
    await serializer.serialize(order)
    first, second = encoder_of(serializer).calls
    assert first[2]["tags"] is None and second[2]["tags"] == "late"


# --- registry lock, where the encoder is held by hand -------------------------------


class HeldEncoder(RecordingEncoder):
    """An encoder whose first call waits until `release` is set."""

    release = None

    async def encode_record_with_schema(self, subject, schema, record):
        if HeldEncoder.release is not None and not self.calls:
            self.calls.append((subject, schema, dict(record)))
            await HeldEncoder.release.wait()
            return self.result
        return await super().encode_record_with_schema(subject, schema, record)


@pytest.mark.asyncio
async def test_the_registry_lock_is_given_back_by_a_coroutine_dropped_while_it_held_it(recording, monkeypatch):
    # The stand-in client has no schema cache, so every call may reach the
    # registry and takes the lock.
    monkeypatch.setattr(module, "AsyncAvroMessageSerializer", HeldEncoder)
    monkeypatch.setattr(HeldEncoder, "release", asyncio.Event())
    serializer = AvroSerializer(ADDRESS)
    held = serializer.serialize(case(ORDERS, "LimitOrder-initialized"))
    held.send(None)  # suspended in the encoder, holding the lock
    second = asyncio.ensure_future(serializer.serialize(case(EVENTS, "OrderFilled")))
    await asyncio.sleep(0.01)
    assert not second.done()  # waits for the lock
    del held  # never resumed: its frame goes where it stands
    assert await asyncio.wait_for(second, 5) == RecordingEncoder.result
