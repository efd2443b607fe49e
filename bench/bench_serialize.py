"""Median cost of one AvroSerializer.serialize, with the registry cached.

For an order event (OrderFilled), an order (a part-filled LimitOrder) and a
position, all real framework objects, this times

  kestrom   await AvroSerializer.serialize(obj): to_dict, conversions and the
            registry client's encoder (encode included);
  python    the same work written in plain Python (to_dict, the same
            conversions, the same registry client and encoder);
  fastavro  fastavro's schemaless_writer alone, on the already converted
            record with the already parsed schema, plus the 5-byte header:
            the floor that any serializer built on this encoder pays.

The registry is the loopback stand-in of tests/fixtures/registry.py; every
schema is registered and cached before timing, so no call reaches it. One
run, one table:

    .venv/bin/python bench/bench_serialize.py [--calls N]
"""

import argparse
import asyncio
import io
import pathlib
import statistics
import struct
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

import fastavro  # noqa: E402
from nautilus_trader.core.datetime import nanos_to_millis  # noqa: E402
from nautilus_trader.model.events.order import OrderEvent  # noqa: E402
from nautilus_trader.model.events.position import PositionEvent  # noqa: E402
from nautilus_trader.model.identifiers import Identifier  # noqa: E402
from nautilus_trader.model.orders.base import Order  # noqa: E402
from nautilus_trader.model.position import Position  # noqa: E402
from schema_registry.client import AsyncSchemaRegistryClient  # noqa: E402
from schema_registry.serializers import AsyncAvroMessageSerializer  # noqa: E402

from fixtures.framework_objects import event_cases  # noqa: E402
from fixtures.framework_objects import order_cases  # noqa: E402
from fixtures.framework_objects import position_cases  # noqa: E402
from fixtures.registry import RegistryServer  # noqa: E402
from kestrom.serialization.avro.schema import NAUTILUS_OBJECT_AVRO_SCHEMA  # noqa: E402
from kestrom.serialization.avro.schema import NAUTILUS_OBJECT_SUBJECT  # noqa: E402
from kestrom.serialization.avro.serializer import AvroSerializer  # noqa: E402

TIMESTAMPS = ("ts_event", "ts_init", "ts_last", "ts_opened", "ts_closed")
ORDER_NUMBERS = (
    "quantity", "price", "filled_qty", "avg_px", "slippage", "display_qty", "trigger_price", "last_qty", "last_px",
)
POSITION_NUMBERS = ("net_qty", "quantity", "peak_qty", "avg_px_open", "realized_points", "last_qty", "last_px")
IDENTIFIERS = ("venue_order_id", "position_id", "order_list_id", "parent_order_id")


class PythonSerializer:
    """AvroSerializer.serialize's work in plain Python, on the same client."""

    def __init__(self, url):
        self._encoder = AsyncAvroMessageSerializer(AsyncSchemaRegistryClient(url))

    async def serialize(self, obj):
        name = type(obj).__name__
        schema = NAUTILUS_OBJECT_AVRO_SCHEMA[name]
        subject = NAUTILUS_OBJECT_SUBJECT[name]
        record = type(obj).to_dict(obj)
        for key in TIMESTAMPS:
            value = record.get(key)
            if value is not None:
                record[key] = nanos_to_millis(value)
        if isinstance(obj, (Order, OrderEvent)):
            for key in ORDER_NUMBERS:
                value = record.get(key)
                if value is not None:
                    record[key] = None if value == "None" else float(value)
            for key in IDENTIFIERS:
                value = record.get(key)
                if isinstance(value, Identifier):
                    record[key] = value.value
            if record.get("reduce_only") is not None:
                record["is_reduce_only"] = record["reduce_only"]
        elif isinstance(obj, (Position, PositionEvent)):
            for key in POSITION_NUMBERS:
                value = record.get(key)
                if value is not None:
                    record[key] = float(value)
            value = record.get("avg_px_close")
            if value is not None:
                record["avg_px_close"] = None if value == "None" else float(value)
        return await self._encoder.encode_record_with_schema(subject, schema, record)


class FastavroAlone:
    """Only the encoding: the converted record written with the parsed
    schema, behind the registry header."""

    def __init__(self, obj, record, schema_id):
        self._schema = fastavro.parse_schema(NAUTILUS_OBJECT_AVRO_SCHEMA[type(obj).__name__].raw_schema)
        self._record = record
        self._header = struct.pack(">bI", 0, schema_id)

    def serialize(self):
        buffer = io.BytesIO()
        buffer.write(self._header)
        fastavro.schemaless_writer(buffer, self._schema, self._record)
        return buffer.getvalue()


BLOCKS = 10  # the three ways take turns, a block of calls each, so drift hits all alike


async def timed(call, calls, samples):
    clock = time.perf_counter_ns
    for _ in range(calls):
        start = clock()
        await call()
        samples.append(clock() - start)


def timed_sync(call, calls, samples):
    clock = time.perf_counter_ns
    for _ in range(calls):
        start = clock()
        call()
        samples.append(clock() - start)


async def medians_ns(kestrom, python, alone, calls):
    """Median wall time of one call of each, in nanoseconds."""
    samples = ([], [], [])
    block = max(1, calls // BLOCKS)
    for _ in range(BLOCKS):
        await timed(kestrom, block, samples[0])
        await timed(python, block, samples[1])
        timed_sync(alone, block, samples[2])
    return [statistics.median(s) for s in samples]


async def run(url, calls):
    objects = {
        "order event (OrderFilled)": dict(event_cases())["OrderFilled"],
        "order (LimitOrder, part filled)": dict(order_cases())["LimitOrder-partially-filled"],
        "position (Position, reduced)": dict(position_cases())["Position-reduced"],
    }
    kestrom = AvroSerializer(url)
    python = PythonSerializer(url)
    rows = []
    for label, obj in objects.items():
        message = await kestrom.serialize(obj)  # registers and caches
        assert await python.serialize(obj) == message, "the two serializers disagree"
        schema_id = struct.unpack(">bI", message[:5])[1]
        converted = kestrom.type_convert(obj, type(obj).to_dict(obj))
        alone = FastavroAlone(obj, converted, schema_id)
        assert alone.serialize() == message, "fastavro alone writes other bytes"
        for _ in range(calls // 10):  # warm-up
            await kestrom.serialize(obj)
            await python.serialize(obj)
        medians = await medians_ns(lambda: kestrom.serialize(obj), lambda: python.serialize(obj), alone.serialize, calls)
        rows.append((label, *medians))
    await kestrom.stop()
    return rows


def print_table(rows, calls):
    print(f"median of {calls} calls each, microseconds per serialize (registry cached, encode included)")
    head = f"{'object':34} {'kestrom':>8} {'python':>8} {'fastavro':>9} {'python/kestrom':>15} {'kestrom/fastavro':>17}"
    print(head)
    print("-" * len(head))
    for label, native, python, alone in rows:
        print(
            f"{label:34} {native / 1000:8.2f} {python / 1000:8.2f} {alone / 1000:9.2f}"
            f" {python / native:15.2f} {native / alone:17.2f}"
        )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=20000)
    args = parser.parse_args()
    with RegistryServer() as registry:
        rows = asyncio.run(run(registry.url, args.calls))
    print_table(rows, args.calls)


if __name__ == "__main__":
    main()
