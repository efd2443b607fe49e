"""The Avro schema table and how it behaves against a schema registry.

The registry is the loopback stand-in of tests/fixtures/registry.py, driven
through python-schema-registry-client as kestrom's serializer drives it.
"""

import asyncio
import copy
import io
import itertools
import struct

import fastavro
import pytest
from schema_registry.client import AsyncSchemaRegistryClient
from schema_registry.client.errors import ClientError
from schema_registry.client.schema import AvroSchema
from schema_registry.serializers import AsyncAvroMessageSerializer

from kestrom.serialization.avro.schema import NAUTILUS_OBJECT_AVRO_SCHEMA
from kestrom.serialization.avro.schema import NAUTILUS_OBJECT_SUBJECT

SUBJECT_CLASSES = {
    "states.order-value": [
        "LimitOrder",
        "MarketOrder",
        "StopLimitOrder",
        "StopMarketOrder",
        "TrailingStopLimitOrder",
        "TrailingStopMarketOrder",
    ],
    "events.order-value": [
        "OrderAccepted",
        "OrderCancelRejected",
        "OrderCanceled",
        "OrderDenied",
        "OrderExpired",
        "OrderFilled",
        "OrderInitialized",
        "OrderPendingCancel",
        "OrderPendingUpdate",
        "OrderRejected",
        "OrderSubmitted",
        "OrderTriggered",
        "OrderModifyRejected",
        "OrderUpdated",
    ],
    "events.position-value": ["PositionOpened", "PositionChanged", "PositionClosed"],
    "states.position-value": ["Position"],
}
CLASSES = [cls for classes in SUBJECT_CLASSES.values() for cls in classes]

# --- records as the serializer hands them to the encoder ---------------------
# to_dict() output after the conversions: ns timestamps -> ms, quantities and
# prices -> float, "None" -> None, identifiers -> text.

TS = 1647172800000  # 2022-03-13T12:00:00Z, in ms
EVENT_ID = "5e0b5a3e-6f5c-4f0b-9c3a-3f8e6f1d2a71"

_ORDER = {
    "trader_id": "TESTER-000",
    "strategy_id": "EMACross-000",
    "instrument_id": "ETHUSDT.BINANCE",
    "client_order_id": "O-20220313-120000-000-000-1",
    "venue_order_id": "4021",
    "position_id": None,
    "account_id": "BINANCE-000",
    "last_trade_id": None,
    "side": "BUY",
    "quantity": 1.5,
    "time_in_force": "GTC",
    "filled_qty": 0.0,
    "avg_px": None,
    "slippage": 0.0,
    "status": "ACCEPTED",
    "order_list_id": None,
    "contingency_type": "NONE",
    "linked_order_ids": None,
    "parent_order_id": None,
    "tags": None,
    "ts_last": TS,
    "ts_init": TS - 5,
}

_ORDER_EVENT = {
    "trader_id": "TESTER-000",
    "strategy_id": "EMACross-000",
    "instrument_id": "ETHUSDT.BINANCE",
    "client_order_id": "O-20220313-120000-000-000-1",
    "event_id": EVENT_ID,
    "ts_init": TS,
}
_AT_VENUE = {"account_id": "BINANCE-000", "venue_order_id": "4021", "ts_event": TS - 2}

_POSITION_EVENT = {
    "trader_id": "TESTER-000",
    "strategy_id": "EMACross-000",
    "instrument_id": "ETHUSDT.BINANCE",
    "position_id": "ETHUSDT.BINANCE-EMACross-000",
    "account_id": "BINANCE-000",
    "from_order": "O-20220313-120000-000-000-1",
    "entry": "BUY",
    "side": "LONG",
    "net_qty": 1.5,
    "quantity": 1.5,
    "peak_qty": 1.5,
    "last_qty": 1.5,
    "last_px": 2601.25,
    "currency": "USDT",
    "avg_px_open": 2601.25,
    "event_id": EVENT_ID,
    "ts_event": TS,
    "ts_init": TS + 1,
}

SAMPLES = {
    "MarketOrder": {
        **_ORDER,
        "type": "MARKET",
        "reduce_only": False,
        "is_reduce_only": False,
        "position_id": "ETHUSDT.BINANCE-EMACross-000",
        "last_trade_id": "55555",
        "filled_qty": 1.5,
        "avg_px": 2601.25,
        "slippage": 0.25,
        "status": "FILLED",
    },
    "LimitOrder": {
        **_ORDER,
        "type": "LIMIT",
        "price": 2600.0,
        "expire_time_ns": None,
        "liquidity_side": "NONE",
        "is_post_only": True,
        "is_reduce_only": False,
        "display_qty": None,
        "order_list_id": "OL-20220313-001",
        "linked_order_ids": "O-20220313-120000-000-000-2,O-20220313-120000-000-000-3",
        "contingency_type": "OTO",
        "tags": "ENTRY",
    },
    "StopMarketOrder": {
        **_ORDER,
        "type": "STOP_MARKET",
        "trigger_price": 2500.0,
        "trigger_type": "DEFAULT",
        "time_in_force": "GTD",
        "expire_time_ns": 1647259200000000000,
        "liquidity_side": "NONE",
        "is_reduce_only": True,
        "parent_order_id": "O-20220313-120000-000-000-1",
        "contingency_type": "OCO",
        "linked_order_ids": "O-20220313-120000-000-000-3",
    },
    "StopLimitOrder": {
        **_ORDER,
        "type": "STOP_LIMIT",
        "price": 2495.5,
        "trigger_price": 2500.0,
        "trigger_type": "LAST",
        "expire_time_ns": None,
        "liquidity_side": "MAKER",
        "is_post_only": False,
        "is_reduce_only": False,
        "display_qty": 0.5,
        "filled_qty": 0.5,
        "avg_px": 2495.5,
        "status": "PARTIALLY_FILLED",
    },
    "TrailingStopMarketOrder": {
        **_ORDER,
        "type": "TRAILING_STOP_MARKET",
        "trigger_price": None,
        "trigger_type": "LAST",
        "trailing_offset": "1.00",
        "offset_type": "PRICE",
        "expire_time_ns": None,
        "liquidity_side": "NONE",
        "is_reduce_only": True,
        "status": "INITIALIZED",
        "venue_order_id": None,
        "account_id": None,
    },
    "TrailingStopLimitOrder": {
        **_ORDER,
        "type": "TRAILING_STOP_LIMIT",
        "price": None,
        "trigger_price": 2550.0,
        "trigger_type": "MARK",
        "limit_offset": "50",
        "trailing_offset": "100",
        "offset_type": "BASIS_POINTS",
        "expire_time_ns": None,
        "liquidity_side": "NONE",
        "is_post_only": False,
        "is_reduce_only": False,
        "display_qty": None,
    },
    "OrderInitialized": {
        "type": "OrderInitialized",
        **_ORDER_EVENT,
        "order_side": "BUY",
        "order_type": "LIMIT",
        "quantity": 1.5,
        "time_in_force": "GTC",
        "post_only": True,
        "reduce_only": False,
        "is_reduce_only": False,
        "options": '{"price":"2600.00","display_qty":null}',
        "order_list_id": None,
        "contingency_type": "NONE",
        "linked_order_ids": None,
        "parent_order_id": None,
        "tags": None,
        "reconciliation": False,
    },
    "OrderDenied": {
        "type": "OrderDenied",
        **_ORDER_EVENT,
        "reason": "Exceeds MAX_NOTIONAL_PER_ORDER",
    },
    "OrderSubmitted": {
        "type": "OrderSubmitted",
        **_ORDER_EVENT,
        "account_id": "BINANCE-000",
        "ts_event": TS - 2,
    },
    "OrderRejected": {
        "type": "OrderRejected",
        **_ORDER_EVENT,
        "account_id": "BINANCE-000",
        "reason": "Insufficient balance",
        "ts_event": TS - 2,
        "reconciliation": False,
    },
    **{
        cls: {"type": cls, **_ORDER_EVENT, **_AT_VENUE, "reconciliation": False}
        for cls in (
            "OrderAccepted",
            "OrderCanceled",
            "OrderExpired",
            "OrderTriggered",
            "OrderPendingUpdate",
            "OrderPendingCancel",
        )
    },
    "OrderModifyRejected": {
        "type": "OrderModifyRejected",
        **_ORDER_EVENT,
        **_AT_VENUE,
        "reason": "Order not found",
        "reconciliation": False,
    },
    "OrderCancelRejected": {
        "type": "OrderCancelRejected",
        **_ORDER_EVENT,
        **_AT_VENUE,
        "reason": "Unknown order",
        "reconciliation": True,
    },
    "OrderUpdated": {
        "type": "OrderUpdated",
        **_ORDER_EVENT,
        **_AT_VENUE,
        "quantity": 2.0,
        "price": None,  # to_dict writes "None" for an order without a price
        "trigger_price": 2510.0,
        "reconciliation": False,
    },
    "OrderFilled": {
        "type": "OrderFilled",
        **_ORDER_EVENT,
        **_AT_VENUE,
        "trade_id": "55555",
        "position_id": "ETHUSDT.BINANCE-EMACross-000",
        "order_side": "BUY",
        "order_type": "MARKET",
        "last_qty": 1.5,
        "last_px": 2601.25,
        "currency": "USDT",
        "commission": "0.39018750 USDT",
        "liquidity_side": "TAKER",
        "info": "{}",
        "reconciliation": False,
    },
    "PositionOpened": {
        "type": "PositionOpened",
        **_POSITION_EVENT,
        "realized_pnl": "-0.39018750 USDT",
        "duration_ns": 0,
    },
    "PositionChanged": {
        "type": "PositionChanged",
        **_POSITION_EVENT,
        "avg_px_close": None,  # to_dict writes "None" until the position reduces
        "realized_points": 0.0,
        "realized_return": "0",
        "realized_pnl": "-0.39018750 USDT",
        "unrealized_pnl": "12.50 USDT",
        "ts_opened": TS - 60000,
    },
    "PositionClosed": {
        "type": "PositionClosed",
        **{k: v for k, v in _POSITION_EVENT.items() if k != "ts_event"},  # to_dict writes none
        "side": "FLAT",
        "net_qty": 0.0,
        "quantity": 0.0,
        "avg_px_close": 2650.0,
        "realized_points": 48.75,
        "realized_return": "0.01874",
        "realized_pnl": "72.34 USDT",
        "ts_opened": TS - 3600000,
        "ts_closed": TS,
        "duration_ns": 3600000000000,
    },
    "Position": {
        "position_id": "ETHUSDT.BINANCE-EMACross-000",
        "account_id": "BINANCE-000",
        "from_order": "O-20220313-120000-000-000-1",
        "strategy_id": "EMACross-000",
        "instrument_id": "ETHUSDT.BINANCE",
        "entry": "BUY",
        "side": "LONG",
        "net_qty": 1.5,
        "quantity": 1.5,
        "peak_qty": 1.5,
        "ts_opened": TS,
        "ts_closed": 0,
        "duration_ns": 0,
        "avg_px_open": 2601.25,
        "avg_px_close": None,
        "quote_currency": "USDT",
        "base_currency": "ETH",
        "cost_currency": "USDT",
        "realized_points": 0.0,
        "realized_return": "0.00000",
        "realized_pnl": "-0.39018750 USDT",
        "commissions": "['0.39018750 USDT']",
    },
}


def field_names(cls):
    return [f["name"] for f in NAUTILUS_OBJECT_AVRO_SCHEMA[cls].raw_schema["fields"]]


def encode(schema, record):
    buf = io.BytesIO()
    fastavro.schemaless_writer(buf, fastavro.parse_schema(schema), record)
    return buf.getvalue()


def decode(data, writer, reader=None):
    writer = fastavro.parse_schema(writer)
    reader = fastavro.parse_schema(reader) if reader is not None else None
    return fastavro.schemaless_reader(io.BytesIO(data), writer, reader)


def raw(cls):
    return copy.deepcopy(NAUTILUS_OBJECT_AVRO_SCHEMA[cls].raw_schema)


# --- the table ---------------------------------------------------------------


def test_table_covers_every_serialized_class_under_its_subject():
    assert NAUTILUS_OBJECT_SUBJECT == {
        cls: subject for subject, classes in SUBJECT_CLASSES.items() for cls in classes
    }
    assert set(NAUTILUS_OBJECT_AVRO_SCHEMA) == set(CLASSES)
    assert all(isinstance(s, AvroSchema) for s in NAUTILUS_OBJECT_AVRO_SCHEMA.values())


@pytest.mark.parametrize("subject", SUBJECT_CLASSES)
def test_schemas_of_a_subject_parse_and_share_one_record_name(subject):
    names = set()
    for cls in SUBJECT_CLASSES[subject]:
        parsed = fastavro.parse_schema(raw(cls))
        assert parsed["type"] == "record"
        names.add(parsed["name"])
        for field in raw(cls)["fields"]:
            # Anything optional must read as null from data that lacks it.
            if isinstance(field["type"], list):
                assert field["type"][0] == "null" and field["default"] is None, field
    assert len(names) == 1, names


@pytest.mark.parametrize("cls", CLASSES)
def test_sample_record_encodes_with_its_schema_without_losing_a_field(cls):
    record = SAMPLES[cls]
    # fastavro drops keys a schema lacks without a word: the schema must name
    # exactly the fields the record has.
    assert sorted(field_names(cls)) == sorted(record)
    assert decode(encode(raw(cls), record), raw(cls)) == record


SAME_SUBJECT_PAIRS = [
    pytest.param(writer, reader, id=f"{writer}->{reader}")
    for classes in SUBJECT_CLASSES.values()
    for writer, reader in itertools.permutations(classes, 2)
]


@pytest.mark.parametrize("writer,reader", SAME_SUBJECT_PAIRS)
def test_data_of_one_class_reads_with_every_schema_of_its_subject(writer, reader):
    record = SAMPLES[writer]
    decoded = decode(encode(raw(writer), record), raw(writer), raw(reader))
    assert decoded == {name: record.get(name) for name in field_names(reader)}


@pytest.mark.parametrize(
    "cls,field,value",
    [
        ("OrderFilled", "last_qty", "1.5"),  # quantity left as text
        ("PositionClosed", "avg_px_close", "None"),  # "None" left as text
        ("MarketOrder", "ts_init", None),  # required field missing
        ("OrderUpdated", "ts_event", 1647172800000.0),  # timestamp as float
    ],
)
def test_unconverted_values_do_not_encode(cls, field, value):
    with pytest.raises((TypeError, ValueError)):
        encode(raw(cls), {**SAMPLES[cls], field: value})


# --- against the registry ----------------------------------------------------


@pytest.mark.asyncio
@pytest.mark.parametrize("subject", SUBJECT_CLASSES)
async def test_registering_a_subjects_schemas_in_order_passes_backward_check(
    schema_registry_url, subject
):
    classes = SUBJECT_CLASSES[subject]
    client = AsyncSchemaRegistryClient(schema_registry_url)
    assert await client.get_compatibility() == "BACKWARD"
    ids = [await client.register(subject, NAUTILUS_OBJECT_AVRO_SCHEMA[c]) for c in classes]

    # One id per distinct schema; classes with the same fields share one.
    distinct = {}
    for cls, schema_id in zip(classes, ids):
        distinct.setdefault(NAUTILUS_OBJECT_AVRO_SCHEMA[cls], set()).add(schema_id)
    assert all(len(found) == 1 for found in distinct.values())
    assert len(set(ids)) == len(distinct)
    assert await client.get_versions(subject) == list(range(1, len(distinct) + 1))

    # A fresh client (empty caches) gets the same ids back, with no new version.
    again = AsyncSchemaRegistryClient(schema_registry_url)
    assert [await again.register(subject, NAUTILUS_OBJECT_AVRO_SCHEMA[c]) for c in classes] == ids
    latest = await again.get_schema(subject)
    assert latest.version == len(distinct) and latest.schema_id == ids[-1]


@pytest.mark.asyncio
async def test_the_same_schema_keeps_its_id_across_subjects(schema_registry_url):
    client = AsyncSchemaRegistryClient(schema_registry_url)
    schema = NAUTILUS_OBJECT_AVRO_SCHEMA["OrderDenied"]
    first = await client.register("events.order-value", schema)
    await client.register("events.order-value", NAUTILUS_OBJECT_AVRO_SCHEMA["OrderFilled"])
    other = await AsyncSchemaRegistryClient(schema_registry_url).register("mirror-value", schema)
    assert other == first
    fetched = await AsyncSchemaRegistryClient(schema_registry_url).get_by_id(first)
    assert fetched == schema


def _add_required_field(schema):
    schema["fields"].append({"name": "venue", "type": "string"})
    return schema


def _add_optional_field(schema):
    schema["fields"].append({"name": "venue", "type": ["null", "string"], "default": None})
    return schema


def _retype_field(schema):
    for field in schema["fields"]:
        if field["name"] == "last_qty":
            field["type"] = ["null", "string"]
    return schema


def _rename_record(schema):
    schema["name"] = "Fill"
    return schema


def _drop_required_field(schema):
    schema["fields"] = [f for f in schema["fields"] if f["name"] != "client_order_id"]
    return schema


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "change,compatible",
    [
        (_add_required_field, False),
        (_retype_field, False),
        (_rename_record, False),
        (_add_optional_field, True),
        (_drop_required_field, True),
    ],
    ids=lambda v: getattr(v, "__name__", str(v)),
)
async def test_registry_refuses_a_backward_incompatible_schema_with_409(
    schema_registry_url, change, compatible
):
    subject = "events.order-value"
    client = AsyncSchemaRegistryClient(schema_registry_url)
    first = await client.register(subject, NAUTILUS_OBJECT_AVRO_SCHEMA["OrderFilled"])
    candidate = AvroSchema(change(raw("OrderFilled")))

    assert await client.test_compatibility(subject, candidate) is compatible
    if compatible:
        assert await client.register(subject, candidate) != first
        assert await client.get_versions(subject) == [1, 2]
        return
    with pytest.raises(ClientError) as refused:
        await client.register(subject, candidate)
    assert refused.value.http_code == 409
    assert refused.value.server_traceback["error_code"] == 409
    assert "incompatible" in refused.value.server_traceback["message"]
    assert await client.get_versions(subject) == [1]


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "level,change,accepted",
    [
        ("NONE", _add_required_field, True),
        ("FORWARD", _add_required_field, True),
        ("FORWARD", _drop_required_field, False),
        ("FULL", _drop_required_field, False),
        ("FULL", _add_optional_field, True),
        ("BACKWARD_TRANSITIVE", _drop_required_field, True),
    ],
    ids=lambda v: getattr(v, "__name__", str(v)),
)
async def test_registry_checks_in_the_direction_its_level_names(
    schema_registry_url, level, change, accepted
):
    subject = "events.order-value"
    client = AsyncSchemaRegistryClient(schema_registry_url)
    assert await client.update_compatibility(level, subject)
    assert await client.get_compatibility(subject) == level
    await client.register(subject, NAUTILUS_OBJECT_AVRO_SCHEMA["OrderFilled"])
    candidate = AvroSchema(change(raw("OrderFilled")))
    if accepted:
        await client.register(subject, candidate)
    else:
        with pytest.raises(ClientError, match="Incompatible"):
            await client.register(subject, candidate)


@pytest.mark.asyncio
@pytest.mark.parametrize("cls", ["LimitOrder", "OrderFilled", "PositionClosed", "Position"])
async def test_serializer_round_trip_through_the_registry(schema_registry_url, cls):
    subject = NAUTILUS_OBJECT_SUBJECT[cls]
    writer = AsyncAvroMessageSerializer(AsyncSchemaRegistryClient(schema_registry_url))
    message = await writer.encode_record_with_schema(
        subject, NAUTILUS_OBJECT_AVRO_SCHEMA[cls], SAMPLES[cls]
    )
    magic, schema_id = struct.unpack(">bI", message[:5])
    assert (magic, schema_id) == (0, 1)

    # A reader that has never seen the schema fetches it by id.
    reader = AsyncAvroMessageSerializer(AsyncSchemaRegistryClient(schema_registry_url))
    assert await reader.decode_message(message) == SAMPLES[cls]


# --- concurrency -------------------------------------------------------------
# python-schema-registry-client 2.2.1 wraps every request in
# `async with self.session`, i.e. opens and closes its one httpx.AsyncClient
# per request. httpx (0.19 through 0.24, 0.23.3 pinned here) refuses to open a
# client that is already open, and 0.18.2 fails with ClosedResourceError when
# the first request's close pulls the client from under the second. So two
# registry requests of one client must never overlap: not two first encodes
# of a subject, nor of two subjects, nor two first decodes of one id.


async def _encode_twice_at_once(url, first, second):
    serializer = AsyncAvroMessageSerializer(AsyncSchemaRegistryClient(url))
    return await asyncio.gather(
        *(
            serializer.encode_record_with_schema(
                NAUTILUS_OBJECT_SUBJECT[cls], NAUTILUS_OBJECT_AVRO_SCHEMA[cls], SAMPLES[cls]
            )
            for cls in (first, second)
        ),
        return_exceptions=True,
    )


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "first,second",
    [("OrderFilled", "OrderFilled"), ("OrderFilled", "PositionOpened")],
    ids=["one-subject", "two-subjects"],
)
async def test_overlapping_first_encodes_on_one_client_collide(schema_registry_url, first, second):
    results = await _encode_twice_at_once(schema_registry_url, first, second)
    assert isinstance(results[0], bytes)
    assert isinstance(results[1], RuntimeError)
    assert "Cannot open a client instance more than once" in str(results[1])


@pytest.mark.asyncio
@pytest.mark.parametrize("guard", ["lock", "warm-up"])
async def test_encodes_overlap_safely_once_registry_calls_are_serialized(
    schema_registry_url, guard
):
    serializer = AsyncAvroMessageSerializer(AsyncSchemaRegistryClient(schema_registry_url))
    lock = asyncio.Lock()
    classes = ["OrderFilled", "OrderAccepted", "PositionOpened", "LimitOrder"] * 3

    async def encode_one(cls):
        args = (NAUTILUS_OBJECT_SUBJECT[cls], NAUTILUS_OBJECT_AVRO_SCHEMA[cls], SAMPLES[cls])
        if guard == "lock":
            async with lock:
                return await serializer.encode_record_with_schema(*args)
        return await serializer.encode_record_with_schema(*args)

    if guard == "warm-up":
        for cls in dict.fromkeys(classes):
            await encode_one(cls)  # registers each schema, one request at a time
    messages = await asyncio.gather(*(encode_one(cls) for cls in classes))

    reader = AsyncAvroMessageSerializer(AsyncSchemaRegistryClient(schema_registry_url))
    assert [await reader.decode_message(m) for m in messages] == [SAMPLES[c] for c in classes]
