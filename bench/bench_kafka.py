"""Events per second from a relay actor's bus handler to acknowledged Kafka
records, on a Kafka broker and a schema registry on 127.0.0.1.

All rows run in one process, one after the other, against the same broker
and registry, with the same events:

- native KafkaPubSub: `kestrom.infrastructure.kafka.KafkaPubSub`, registered
  with a real MessageBus, Cache and Logger and started through the framework;
  the events are handed to its handler `_handle_data`;
- plain-Python actor: a Python subclass of the framework's Actor doing the
  same with the same libraries (framework Queue and drain task, pairing
  through the cache, one send task per item behind an asyncio.Semaphore
  window, kestrom's AvroSerializer, aiokafka's producer);
- raw producer: `AIOKafkaProducer.send_and_wait` of the very bytes the
  serializer makes for those events, one task per record, either all at once
  (unbounded) or through a window of W sends in flight (windowed): the limit
  of this design, since every relayed object ends in one such send.

Two kinds of event: OrderSubmitted (sent alone: one record per event) and
OrderAccepted of a cached order (sent with its order: two records per event).
The events are handed over in slices of SLICE with the loop let run between
them, so the queue never overflows; the clock runs from the first handed
event to the last acknowledgement. Every producer counts acknowledgements
through the same thin subclass.

After the rows the script prints the process's resident memory: at its start,
at the end of the rows and at its peak.

With --profile, the native relay's run is repeated under cProfile and the
functions that take most of its time are listed.

Run: scripts/kafka-broker start DIR   (or let the script start one)
     .venv/bin/python bench/bench_kafka.py [--events N] [--repeats R] [--bootstrap HOST:PORT] [--profile]
"""
import argparse
import asyncio
import cProfile
import io
import pathlib
import pstats
import sys
import tempfile
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from aiokafka import AIOKafkaProducer  # noqa: E402
from nautilus_trader.cache.cache import Cache  # noqa: E402
from nautilus_trader.common.actor import Actor  # noqa: E402
from nautilus_trader.common.clock import LiveClock  # noqa: E402
from nautilus_trader.common.logging import Logger  # noqa: E402
from nautilus_trader.common.logging import LogLevel  # noqa: E402
from nautilus_trader.common.queue import Queue  # noqa: E402
from nautilus_trader.model.enums import OrderSide  # noqa: E402
from nautilus_trader.model.events.order import OrderEvent  # noqa: E402
from nautilus_trader.model.events.order import OrderInitialized  # noqa: E402
from nautilus_trader.model.events.order import OrderSubmitted  # noqa: E402
from nautilus_trader.model.events.position import PositionEvent  # noqa: E402
from nautilus_trader.model.identifiers import TraderId  # noqa: E402
from nautilus_trader.model.orders.base import Order  # noqa: E402
from nautilus_trader.model.position import Position  # noqa: E402
from nautilus_trader.msgbus.bus import MessageBus  # noqa: E402

import kestrom.infrastructure.kafka as kafka_module  # noqa: E402
from fixtures import framework_objects as fo  # noqa: E402
from fixtures.kafka import _broker  # noqa: E402
from fixtures.registry import RegistryServer  # noqa: E402
from kestrom.config.actors import KafkaConfig  # noqa: E402
from kestrom.infrastructure.kafka import KafkaPubSub  # noqa: E402
from kestrom.serialization.avro.serializer import AvroSerializer  # noqa: E402

TOPIC = "events.order.BENCH"
SLICE = 1000
WINDOWS = (25, 50, 100, 200, 400)
UNBOUNDED = (2_000, 5_000, 10_000, 20_000)


class Acks:
    """Acknowledgements counted by every producer of the run."""

    count = 0
    failed = 0


class CountingProducer(AIOKafkaProducer):
    async def send_and_wait(self, topic, value=None, key=None):
        try:
            result = await super().send_and_wait(topic, value=value, key=key)
        except Exception:
            Acks.failed += 1
            raise
        Acks.count += 1
        return result


class PlainKafkaActor(Actor):
    """KafkaPubSub's design written as a plain-Python framework actor."""

    def __init__(self, config, window=100):
        super().__init__(config)
        self.config = config
        self.topic_filters = config.topic_filters
        self._queue = Queue(maxsize=10000)
        self._loop = None
        self._relaying = False
        self._key = b""
        self._producer = None
        self._serializer = AvroSerializer(config.schema_registry)
        self._window = window
        self._send_window = None
        self._tasks = []

    def on_start(self):
        self._loop = asyncio.get_running_loop()
        self._relaying = True
        for topic in self.topic_filters:
            self.msgbus.subscribe(topic, self._handle_data, priority=1)
        self._tasks.append(self._loop.create_task(self._run()))
        self._send_window = asyncio.Semaphore(self._window)
        self._tasks.append(self._loop.create_task(self._run_producer()))
        self._key = self.trader_id.value.encode()

    def on_stop(self):
        if self._relaying:
            self._relaying = False
            self._queue.put_nowait(None)
        self._tasks.append(self._loop.create_task(self._stop_producer()))

    async def _run_producer(self):
        self._producer = CountingProducer(
            acks=1,
            bootstrap_servers=self.config.bootstrap_servers,
            security_protocol=self.config.security_protocol,
            client_id=self.trader_id.value,
        )
        await self._producer.start()
        self._log.info("Kafka pubsub started")

    async def _stop_producer(self):
        await self._producer.stop()
        await self._serializer.stop()

    def _handle_data(self, obj):
        message = self.wrap_message(obj)
        try:
            self._queue.put_nowait(message)
        except asyncio.QueueFull:
            self._loop.create_task(self._queue.put(message))

    def wrap_message(self, obj):
        if isinstance(obj, OrderEvent):
            if isinstance(obj, (OrderInitialized, OrderSubmitted)):
                return obj
            order = self.cache.order(obj.client_order_id)
            return obj if order is None else (obj, order)
        if isinstance(obj, PositionEvent):
            position = self.cache.position(obj.position_id)
            return obj if position is None else (obj, position)
        return obj

    async def _run(self):
        while self._relaying:
            message = await self._queue.get()
            if message is not None:
                self.relay(message)

    def relay(self, obj):
        self._loop.create_task(self._relay(obj))

    async def _relay(self, obj):
        async with self._send_window:
            if isinstance(obj, tuple):
                for o in obj:
                    await self._send(o)
            else:
                await self._send(obj)

    def detect_topic(self, obj):
        if isinstance(obj, OrderEvent):
            return "events.order"
        if isinstance(obj, PositionEvent):
            return "events.position"
        if isinstance(obj, Order):
            return "states.order"
        if isinstance(obj, Position):
            return "states.position"
        return "general"

    async def _send(self, obj):
        topic = self.detect_topic(obj)
        try:
            obj_value = await self._serializer.serialize(obj)
        except Exception as ex:
            self._log.exception("Error on sending object", ex)
            return
        await self._producer.send_and_wait(topic, value=obj_value, key=self._key)


class Node:
    def __init__(self, bootstrap, registry_url):
        self.clock = LiveClock()
        self.logger = Logger(clock=self.clock, level_stdout=LogLevel.ERROR)
        self.records = []
        self.logger.register_sink(self.records.append)
        self.trader_id = TraderId(f"BENCH-{uuid.uuid4().hex[:8].upper()}")
        self.msgbus = MessageBus(trader_id=self.trader_id, clock=self.clock, logger=self.logger)
        self.cache = Cache(database=None, logger=self.logger)
        self.config = KafkaConfig(schema_registry=registry_url, bootstrap_servers=bootstrap)

    def register(self, actor):
        actor.register_base(self.trader_id, self.msgbus, self.cache, self.clock, self.logger)
        return actor

    def errors(self):
        return [r["msg"] for r in self.records if r["level"] == "ERR"]


def make_events(node, kind, count):
    """(events, records per event); orders of paired events are cached."""
    orders = fo.factory()
    venue = fo.Venue()
    events = []
    for _ in range(count):
        order = orders.market(fo.FX.id, OrderSide.BUY, fo._qty("100000"))
        submitted = venue.submitted(order)
        if kind == "OrderSubmitted":
            events.append(submitted)
            continue
        order.apply(submitted)
        accepted = venue.accepted(order, "V-1")
        order.apply(accepted)
        node.cache.add_order(order, None)
        events.append(accepted)
    return events, (1 if kind == "OrderSubmitted" else 2)


async def until(condition, timeout):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        await asyncio.sleep(0.001)
    return True


async def warm_up(node, actor, events):
    """Starts the actor, and sends one event so that the registry client and
    the producer know the subjects and topics before the clock runs."""
    actor.start()
    await until(lambda: any(r["msg"] == "Kafka pubsub started" for r in node.records), 60)
    expected = Acks.count + (2 if not isinstance(events[0], OrderSubmitted) else 1)
    actor._handle_data(events[0])
    await until(lambda: Acks.count >= expected, 60)


async def run_actor(kind, make_actor, bootstrap, registry_url, count, profile=False):
    node = Node(bootstrap, registry_url)
    actor = node.register(make_actor(node.config))
    events, per_event = make_events(node, kind, count + 1)
    await warm_up(node, actor, events)
    events = events[1:]
    expected = Acks.count + count * per_event
    profiler = cProfile.Profile() if profile else None
    if profiler:
        profiler.enable()
    started = time.perf_counter()
    handle = actor._handle_data
    for start in range(0, count, SLICE):
        for event in events[start : start + SLICE]:
            handle(event)
        await asyncio.sleep(0)
    done = await until(lambda: Acks.count >= expected, 300)
    elapsed = time.perf_counter() - started
    if profiler:
        profiler.disable()
    actor.stop()
    await asyncio.sleep(0.3)
    if not done or node.errors():
        raise RuntimeError(f"{kind}: {expected - Acks.count} records missing; errors: {node.errors()[:1]}")
    return count / elapsed, profiler


async def encoded_records(registry_url, kind, count):
    """The bytes the serializer makes for the events of one row, with topics."""
    node = Node("127.0.0.1:1", registry_url)
    events, _ = make_events(node, kind, count)
    serializer = AvroSerializer(registry_url)
    records = []
    for event in events:
        records.append(("events.order", await serializer.serialize(event)))
        if kind != "OrderSubmitted":
            order = node.cache.order(event.client_order_id)
            records.append(("states.order", await serializer.serialize(order)))
    await serializer.stop()
    return records


async def run_raw(bootstrap, records, window):
    """Records per second through send_and_wait; window None: all at once."""
    producer = CountingProducer(acks=1, bootstrap_servers=bootstrap, client_id="BENCH-RAW")
    await producer.start()
    key = b"BENCH-RAW"
    await producer.send_and_wait(records[0][0], value=records[0][1], key=key)
    failed_before = Acks.failed
    semaphore = asyncio.Semaphore(window) if window else None

    async def send(topic, value):
        if semaphore is None:
            await producer.send_and_wait(topic, value=value, key=key)
            return
        async with semaphore:
            await producer.send_and_wait(topic, value=value, key=key)

    started = time.perf_counter()
    tasks = [asyncio.ensure_future(send(topic, value)) for topic, value in records]
    results = await asyncio.gather(*tasks, return_exceptions=True)
    elapsed = time.perf_counter() - started
    await producer.stop()
    failures = [r for r in results if isinstance(r, BaseException)]
    return len(records) / elapsed, len(failures), Acks.failed - failed_before, elapsed, failures[:1]


def print_profile(profiler, limit=25):
    out = io.StringIO()
    stats = pstats.Stats(profiler, stream=out)
    stats.sort_stats("tottime").print_stats(limit)
    print(out.getvalue())


def resident_mb():
    """(current, peak) resident set size of this process, in MB."""
    fields = {}
    with open("/proc/self/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            fields[name] = value
    return int(fields["VmRSS"].split()[0]) / 1024, int(fields["VmHWM"].split()[0]) / 1024


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2]


async def main(args):
    kafka_module.AIOKafkaProducer = CountingProducer
    memory_at_start = resident_mb()[0]
    with RegistryServer() as registry:
        url = registry.url
        rows = {}
        for kind in ("OrderSubmitted", "OrderAccepted"):
            records = await encoded_records(url, kind, args.events)
            native, plain, raw = [], [], {window: [] for window in WINDOWS}
            # Interleaved repeats, so that a busy spell of the machine
            # touches every row alike; the median of each is reported.
            for _ in range(args.repeats):
                native.append((await run_actor(kind, KafkaPubSub, args.bootstrap, url, args.events))[0])
                plain.append((await run_actor(kind, PlainKafkaActor, args.bootstrap, url, args.events))[0])
                for window in WINDOWS:
                    rate, failures, _, _, _ = await run_raw(args.bootstrap, records, window)
                    raw[window].append(rate if not failures else 0.0)
            per_event = len(records) // args.events
            rows[kind] = (median(native), median(plain), {w: median(r) for w, r in raw.items()}, per_event)

        print(f"\n{args.events} events per row, slices of {SLICE}, median of {args.repeats} interleaved runs,")
        print(f"broker {args.bootstrap}, native window of sends in flight {kafka_window()}\n")
        for kind, (native, plain, raw, per_event) in rows.items():
            print(f"{kind} ({per_event} record{'s' if per_event > 1 else ''} per event)")
            print(f"  native KafkaPubSub        {native:9.0f} events/s  {native * per_event:9.0f} records/s")
            print(
                f"  plain-Python actor        {plain:9.0f} events/s  {plain * per_event:9.0f} records/s"
                f"   native/plain {native / plain:.2f}"
            )
            for window, rate in raw.items():
                ratio = f"native/raw {native * per_event / rate:.2f}" if rate else "failed"
                print(f"  raw send_and_wait, W={window:<4}             {rate:9.0f} records/s   {ratio}")

        rss, peak = resident_mb()
        print(
            f"\nresident memory: {memory_at_start:.1f} MB at the start, {rss:.1f} MB at the end of "
            f"the rows above (peak {peak:.1f} MB)"
        )

        print("\nraw send_and_wait, unbounded (all sends awaited at once), OrderSubmitted records")
        records = await encoded_records(url, "OrderSubmitted", max(UNBOUNDED))
        for count in UNBOUNDED:
            rate, failures, _, elapsed, sample = await run_raw(args.bootstrap, records[:count], None)
            note = f"  {failures} failed: {type(sample[0]).__name__}" if failures else ""
            print(f"  {count:6d} sends: {elapsed:6.2f} s  {rate:9.0f} records/s{note}")

        if args.profile:
            print("\nnative KafkaPubSub under cProfile (OrderAccepted), by own time:")
            _, profiler = await run_actor(
                "OrderAccepted", KafkaPubSub, args.bootstrap, url, args.events, profile=True
            )
            print_profile(profiler)


def kafka_window():
    """The native window, as the module documents it in its source."""
    source = (ROOT / "kestrom" / "infrastructure" / "kafka.cpp").read_text()
    marker = "constexpr Py_ssize_t sends_in_flight = "
    return source.split(marker, 1)[1].split(";", 1)[0] if marker in source else "?"


def run(args):
    if args.bootstrap:
        asyncio.run(main(args))
        return
    directory = tempfile.mkdtemp(prefix="kestrom-bench-broker-")
    _broker("install", timeout=900)
    args.bootstrap = _broker("start", directory, timeout=300).strip().splitlines()[-1]
    try:
        asyncio.run(main(args))
    finally:
        _broker("stop", directory, timeout=120)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=20_000)
    parser.add_argument("--bootstrap", default="")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--profile", action="store_true")
    run(parser.parse_args())
