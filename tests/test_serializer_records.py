"""AvroSerializer against the loopback schema registry: real framework
objects of all 24 classes, in the states they reach, serialized and decoded
back; the schemas of each subject read each other's data; the mends for
framework output that could not be encoded (or crashed the process); the
registry lock.
"""

import asyncio
import io
import pathlib
import struct
import subprocess
import sys
import textwrap
import threading
from decimal import Decimal

import fastavro
import pytest
from nautilus_trader.core.datetime import nanos_to_millis
from nautilus_trader.model.events.order import OrderEvent
from nautilus_trader.model.identifiers import Identifier
from nautilus_trader.model.orders.base import Order
from schema_registry.client import AsyncSchemaRegistryClient
from schema_registry.client.errors import ClientError
from schema_registry.client.schema import AvroSchema

import kestrom.serialization.avro.serializer as module
from fixtures.framework_objects import event_cases
from fixtures.framework_objects import order_cases
from fixtures.framework_objects import position_cases
from kestrom.serialization.avro.schema import NAUTILUS_OBJECT_AVRO_SCHEMA
from kestrom.serialization.avro.serializer import AvroSerializer

CASES = order_cases() + event_cases() + position_cases()
OBJECTS = dict(CASES)
LABELS = [label for label, _ in CASES]

TIMESTAMPS = {"ts_event", "ts_init", "ts_last", "ts_opened", "ts_closed"}
ORDER_NUMBERS = {
    "quantity", "price", "filled_qty", "avg_px", "slippage", "display_qty", "trigger_price", "last_qty", "last_px",
}
POSITION_NUMBERS = {
    "net_qty", "quantity", "peak_qty", "avg_px_open", "avg_px_close", "realized_points", "last_qty", "last_px",
}


def class_of(label):
    return type(OBJECTS[label]).__name__


def expected_record(obj):
    """What the record of `obj` must read back as: its framework to_dict with
    nanosecond timestamps in milliseconds, numbers as floats, the framework's
    "None" texts as null, identifiers as text and reduce_only copied."""
    is_order = isinstance(obj, (Order, OrderEvent))
    numbers = ORDER_NUMBERS if is_order else POSITION_NUMBERS
    record = {}
    for key, value in type(obj).to_dict(obj).items():
        if isinstance(value, Identifier):
            value = value.value
        if value == "None":
            value = None
        elif key in TIMESTAMPS and value is not None:
            value = value // 1_000_000
        elif key in numbers and value is not None:
            value = float(Decimal(value))
        record[key] = value
    if is_order and record.get("reduce_only") is not None:
        record["is_reduce_only"] = record["reduce_only"]
    return record


def decode_body(data, writer_schema, reader_schema=None):
    writer = fastavro.parse_schema(writer_schema)
    reader = fastavro.parse_schema(reader_schema) if reader_schema is not None else None
    return fastavro.schemaless_reader(io.BytesIO(data), writer, reader)


def encode_body(schema, record):
    buffer = io.BytesIO()
    fastavro.schemaless_writer(buffer, fastavro.parse_schema(schema), record)
    return buffer.getvalue()


async def decode_message(url, data):
    """Magic byte, schema id and body, the body read with the schema the
    registry holds under that id."""
    magic, schema_id = struct.unpack(">bI", data[:5])
    registered = await AsyncSchemaRegistryClient(url).get_by_id(schema_id)
    return magic, schema_id, decode_body(data[5:], registered.raw_schema)


def test_the_cases_cover_every_class_with_a_subject():
    assert {class_of(label) for label in LABELS} == set(module._AVRO_TO_SUBJECT_MAP)


@pytest.mark.asyncio
@pytest.mark.parametrize("label", LABELS)
async def test_each_record_decodes_back_to_the_objects_values(schema_registry_url, label):
    obj = OBJECTS[label]
    cls = type(obj).__name__
    data = await AvroSerializer(schema_registry_url).serialize(obj)

    magic, schema_id, record = await decode_message(schema_registry_url, data)
    subject = module._AVRO_TO_SUBJECT_MAP[cls]
    found = await AsyncSchemaRegistryClient(schema_registry_url).check_version(
        subject, NAUTILUS_OBJECT_AVRO_SCHEMA[cls]
    )
    assert (magic, schema_id) == (0, found.schema_id)
    # Equal as a whole: a to_dict key the schema lacked would be missing
    # here, a schema field to_dict does not write would read as an extra None.
    assert record == expected_record(obj)
    # And against the object itself, for the fields every record carries.
    for stamp in TIMESTAMPS & set(record):
        assert record[stamp] == nanos_to_millis(getattr(obj, stamp)) or stamp == "ts_closed"
    assert record["instrument_id"] == obj.instrument_id.value
    assert record["strategy_id"] == obj.strategy_id.value


@pytest.mark.asyncio
async def test_one_serializer_registers_every_schema_of_every_subject(schema_registry_url):
    # The registry checks each new version against the last (BACKWARD), so
    # going through every class in turn on one subject must never be refused.
    serializer = AvroSerializer(schema_registry_url)
    for label in LABELS:
        assert (await decode_message(schema_registry_url, await serializer.serialize(OBJECTS[label])))[2] == (
            expected_record(OBJECTS[label])
        )
    versions = {
        subject: await AsyncSchemaRegistryClient(schema_registry_url).get_versions(subject)
        for subject in set(module._AVRO_TO_SUBJECT_MAP.values())
    }
    # One version per distinct schema of the subject.
    distinct = {
        subject: {NAUTILUS_OBJECT_AVRO_SCHEMA[c] for c, s in module._AVRO_TO_SUBJECT_MAP.items() if s == subject}
        for subject in versions
    }
    assert {s: len(v) for s, v in versions.items()} == {s: len(d) for s, d in distinct.items()}


def _same_subject_readers(label):
    cls = class_of(label)
    subject = module._AVRO_TO_SUBJECT_MAP[cls]
    return [c for c, s in module._AVRO_TO_SUBJECT_MAP.items() if s == subject and c != cls]


@pytest.mark.parametrize("label", [label for label in LABELS if _same_subject_readers(label)])
def test_real_records_read_with_every_other_schema_of_their_subject(label):
    obj = OBJECTS[label]
    writer = NAUTILUS_OBJECT_AVRO_SCHEMA[type(obj).__name__].raw_schema
    record = expected_record(obj)
    data = encode_body(writer, record)
    for reader_class in _same_subject_readers(label):
        reader = NAUTILUS_OBJECT_AVRO_SCHEMA[reader_class].raw_schema
        decoded = decode_body(data, writer, reader)
        assert decoded == {f["name"]: record.get(f["name"]) for f in reader["fields"]}, reader_class


# --- mends ----------------------------------------------------------------------


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "label,field,value",
    [
        # The framework writes the text "None" for the price of an update to
        # an order that has none.
        ("OrderUpdated-no-price", "price", None),
        # Identifier objects that some orders' to_dict leaves in the record.
        ("StopMarketOrder-accepted", "venue_order_id", "V-2"),
        ("TrailingStopMarketOrder-accepted", "venue_order_id", "V-4"),
        ("StopLimitOrder-filled", "position_id", "P-1"),
        ("TrailingStopLimitOrder-partially-filled", "position_id", "P-1"),
        ("StopMarketOrder-bracket-stop-loss", "order_list_id", "1"),
        ("LimitOrder-bracket-take-profit", "parent_order_id", "O-20220313-115900-000-001-14"),
    ],
)
async def test_framework_output_that_could_not_be_encoded_is_mended(schema_registry_url, label, field, value):
    obj = OBJECTS[label]
    raw = type(obj).to_dict(obj)[field]
    assert isinstance(raw, Identifier) or raw == "None"
    _, _, record = await decode_message(schema_registry_url, await AvroSerializer(schema_registry_url).serialize(obj))
    assert record[field] == value


def run_isolated(body):
    """Runs `body` in a fresh interpreter (a crash must not take the suite
    down); returns (exit code, output)."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(body)],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=str(pathlib.Path(__file__).parent),
    )
    return done.returncode, done.stdout + done.stderr


def test_a_position_without_base_currency_is_refused_without_crashing():
    code, output = run_isolated(
        """
        import asyncio
        from fixtures.framework_objects import equity_position
        import kestrom.serialization.avro.serializer as module
        from kestrom.serialization.avro.serializer import AvroSerializer

        position = equity_position()
        try:
            asyncio.run(AvroSerializer("http://127.0.0.1:9").serialize(position))
        except ValueError as refused:
            print("refused:", refused)
        try:
            module._AVRO_TO_DICT_MAP["Position"](position)
        except ValueError as refused:
            print("delegate refused:", refused)
        print("alive")
        """
    )
    assert code == 0, output
    text = "Cannot serialize position `P-1`: its instrument `AAPL.NASDAQ` has no base currency"
    assert output.splitlines() == [f"refused: {text}", f"delegate refused: {text}", "alive"]


# --- registry lock ----------------------------------------------------------------

BURST = [
    "OrderFilled",
    "LimitOrder-initialized",
    "PositionOpened",
    "Position-open",
    "OrderAccepted",
    "MarketOrder-filled",
    "PositionChanged-reduced",
    "OrderUpdated-no-price",
    "StopMarketOrder-accepted",
    "PositionClosed",
] * 2


async def check_decodes(url, labels, messages):
    for label, data in zip(labels, messages):
        assert (await decode_message(url, data))[2] == expected_record(OBJECTS[label]), label


@pytest.mark.asyncio
async def test_a_burst_of_first_serializations_across_subjects_all_succeed(schema_registry_url):
    # The registry client opens and closes one shared HTTP client around
    # every request: unserialized, the second overlapping request fails with
    # "Cannot open a client instance more than once".
    serializer = AvroSerializer(schema_registry_url)
    messages = await asyncio.gather(*(serializer.serialize(OBJECTS[label]) for label in BURST))
    await check_decodes(schema_registry_url, BURST, messages)


class HeldRegistry:
    """Holds the registry stand-in's answer to the first look-up of a schema
    under `subject` until released (the stand-in serves from a thread of its
    own, so its requests then hang while the test goes on)."""

    def __init__(self, registry, subject):
        self.entered = threading.Event()
        self.released = threading.Event()
        self._subject = subject
        self._lookup = registry.lookup

    def lookup(self, subject, body):
        if subject == self._subject:
            self.entered.set()
            self.released.wait(30)
        return self._lookup(subject, body)

    async def wait_entered(self):
        await asyncio.get_running_loop().run_in_executor(None, self.entered.wait, 30)
        assert self.entered.is_set()


@pytest.fixture
def held_registry(schema_registry_url, _schema_registry_server, monkeypatch):
    held = HeldRegistry(_schema_registry_server.registry, "states.order-value")
    monkeypatch.setattr(_schema_registry_server.registry, "lookup", held.lookup)
    yield held
    held.released.set()


@pytest.mark.asyncio
async def test_cached_serializations_do_not_wait_for_a_registration_in_flight(schema_registry_url, held_registry):
    serializer = AvroSerializer(schema_registry_url)
    fill = OBJECTS["OrderFilled"]
    await serializer.serialize(fill)  # registered and cached

    registering = asyncio.ensure_future(serializer.serialize(OBJECTS["LimitOrder-initialized"]))
    await held_registry.wait_entered()  # it holds the lock, its request hanging
    waiting = asyncio.ensure_future(serializer.serialize(OBJECTS["PositionOpened"]))

    # A cached subject and schema go straight to the encoder.
    cached = await asyncio.wait_for(serializer.serialize(fill), 5)
    await asyncio.sleep(0.05)
    assert not registering.done() and not waiting.done()  # another first call waits its turn

    held_registry.released.set()
    messages = await asyncio.wait_for(asyncio.gather(registering, waiting), 10)
    await check_decodes(
        schema_registry_url, ["OrderFilled", "LimitOrder-initialized", "PositionOpened"], [cached, *messages]
    )


@pytest.mark.asyncio
async def test_a_cancelled_registration_gives_the_lock_back(schema_registry_url, held_registry):
    serializer = AvroSerializer(schema_registry_url)
    registering = asyncio.ensure_future(serializer.serialize(OBJECTS["LimitOrder-initialized"]))
    await held_registry.wait_entered()
    registering.cancel()
    with pytest.raises(asyncio.CancelledError):
        await registering
    held_registry.released.set()
    data = await asyncio.wait_for(serializer.serialize(OBJECTS["PositionOpened"]), 10)
    await check_decodes(schema_registry_url, ["PositionOpened"], [data])


@pytest.mark.asyncio
async def test_a_refused_registration_gives_the_lock_back(schema_registry_url):
    # A subject whose latest schema ours cannot read: the registry refuses
    # our version with 409.
    other = AvroSchema({"type": "record", "name": "Other", "fields": [{"name": "type", "type": "string"}]})
    await AsyncSchemaRegistryClient(schema_registry_url).register("events.order-value", other)
    serializer = AvroSerializer(schema_registry_url)
    with pytest.raises(ClientError, match="Incompatible Avro schema"):
        await serializer.serialize(OBJECTS["OrderDenied"])
    data = await asyncio.wait_for(serializer.serialize(OBJECTS["PositionOpened"]), 10)
    await check_decodes(schema_registry_url, ["PositionOpened"], [data])


def test_one_serializer_serves_bursts_on_successive_loops(schema_registry_url):
    # An asyncio lock belongs to the loop it was made on; a serializer used
    # again from another loop (a node restarted in one process) needs one of
    # that loop.
    serializer = AvroSerializer(schema_registry_url)
    first, second = BURST[:5], BURST[5:10]
    for labels in (first, second):
        messages = asyncio.run(asyncio.wait_for(_burst(serializer, labels), 30))
        asyncio.run(check_decodes(schema_registry_url, labels, messages))


async def _burst(serializer, labels):
    return await asyncio.gather(*(serializer.serialize(OBJECTS[label]) for label in labels))

