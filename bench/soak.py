"""Soak: resident memory and references over a long run of the Kafka relay.

Two phases, each on a KafkaPubSub registered with a real MessageBus, Cache
and Logger and started on a running loop, fed real framework events through
MessageBus.publish, which calls the actor's `_handle_data`:

  bus -> relay   1,000,000 messages through `_handle_data`, the native
                 `wrap_message` (cache look-ups, pairs), the queue and the
                 native drain loop into `relay`, which a Python subclass
                 overrides to count and drop the item: no send, no network;
  Kafka path     100,000 messages through the whole path: send tasks,
                 AvroSerializer, the registry client and aiokafka's producer,
                 to acknowledged records on a loopback broker.

The messages cycle through three events: an OrderSubmitted (sent alone), an
OrderFilled whose order the cache holds and a PositionChanged whose position
it holds (each sent as a pair). They go in batches below the queue's bound,
each batch drained (bus -> relay) or acknowledged by the broker (Kafka path:
the topics' end offsets) before the next.

For each phase the script prints resident memory (VmRSS) after a warm-up and
at every tenth of the run, the reference counts of the relayed event and of
the cached order before and after, and the number of objects the cyclic
collector tracks. A leak of one reference per message shows as a count grown
by the number of messages; a leak of memory per message as a resident size
that keeps climbing.

The Kafka phase starts a broker of its own (scripts/kafka-broker, in a
temporary folder) and the schema-registry stand-in unless --bootstrap and
--registry name running ones.

    .venv/bin/python bench/soak.py [--relay-messages N] [--kafka-messages N]
"""

import argparse
import asyncio
import gc
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from aiokafka import AIOKafkaConsumer  # noqa: E402
from aiokafka.admin import AIOKafkaAdminClient, NewTopic  # noqa: E402
from aiokafka.errors import TopicAlreadyExistsError  # noqa: E402
from aiokafka.structs import TopicPartition  # noqa: E402
from nautilus_trader.cache.cache import Cache  # noqa: E402
from nautilus_trader.common.clock import LiveClock  # noqa: E402
from nautilus_trader.common.logging import Logger, LogLevel  # noqa: E402
from nautilus_trader.core.uuid import UUID4  # noqa: E402
from nautilus_trader.model.enums import OMSType, OrderSide  # noqa: E402
from nautilus_trader.model.events.position import PositionChanged  # noqa: E402
from nautilus_trader.model.identifiers import TraderId  # noqa: E402
from nautilus_trader.msgbus.bus import MessageBus  # noqa: E402

from fixtures import framework_objects as fo  # noqa: E402
from fixtures.registry import RegistryServer  # noqa: E402
from kestrom.config.actors import KafkaConfig  # noqa: E402
from kestrom.infrastructure.kafka import KafkaPubSub  # noqa: E402

RECORD_TOPICS = ("events.order", "states.order", "events.position", "states.position")
RELAY_BATCH = 5000
KAFKA_BATCH = 2000
CHECKPOINTS = 10


def rss_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


class CountingRelay(KafkaPubSub):
    """KafkaPubSub with the send left out: relay counts the item and drops it."""

    def __init__(self, config):
        super().__init__(config)
        self.relayed = 0

    def relay(self, obj):
        self.relayed += 1

    def connect(self):
        pass

    def disconnect(self):
        pass


class Node:
    """A message bus, cache and logger, and one cycle of three events whose
    order and position the cache holds."""

    def __init__(self, trader):
        self.clock = LiveClock()
        self.logger = Logger(clock=self.clock, level_stdout=LogLevel.WARNING)
        self.errors = []
        self.logger.register_sink(lambda record: record["level"] == "ERR" and self.errors.append(record["msg"]))
        self.trader_id = TraderId(trader)
        self.msgbus = MessageBus(trader_id=self.trader_id, clock=self.clock, logger=self.logger)
        self.cache = Cache(database=None, logger=self.logger)
        self.cycle, self.order = self._events()

    def _events(self):
        orders, venue = fo.factory(), fo.Venue()
        alone = orders.market(fo.FX.id, OrderSide.BUY, fo._qty("100000"))
        submitted = venue.submitted(alone)
        alone.apply(submitted)
        order = orders.market(fo.FX.id, OrderSide.BUY, fo._qty("100000"))
        self.cache.add_order(order, None)
        for event in (venue.submitted(order), venue.accepted(order, "V-SOAK-1")):
            order.apply(event)
        filled = venue.filled(order, fo._qty("100000"), fo._px("0.70010"))
        order.apply(filled)
        position, fill = fo.open_position(venue=venue)
        self.cache.add_position(position, OMSType.NETTING)
        changed = PositionChanged.create(position, fill, UUID4(), venue.now + 3)
        # (bus topic, event, the Kafka records it makes)
        cycle = [
            ("events.order.S-001", submitted, 1),
            ("events.order.S-001", filled, 2),
            ("events.position.S-001", changed, 2),
        ]
        return cycle, order

    def actor(self, kind, **config):
        actor = kind(KafkaConfig(topic_filters=["events.order*", "events.position*"], **config))
        actor.register_base(self.trader_id, self.msgbus, self.cache, self.clock, self.logger)
        return actor

    def publish(self, count, start):
        """Publishes `count` messages of the cycle from position `start`;
        returns the Kafka records they make."""
        publish, cycle, records = self.msgbus.publish, self.cycle, 0
        for i in range(start, start + count):
            topic, event, made = cycle[i % 3]
            publish(topic, event)
            records += made
        return records

    def references(self):
        """Reference counts of the filled event and of its cached order."""
        gc.collect()
        return sys.getrefcount(self.cycle[1][1]), sys.getrefcount(self.order)


class Samples:
    def __init__(self, name, total):
        self.name = name
        self.total = total
        self.rows = []  # (messages, seconds, RSS MB)
        self.started = time.perf_counter()

    def take(self, done):
        self.rows.append((done, time.perf_counter() - self.started, rss_mb()))


async def run_phase(name, total, batch, feed, settle, node, warmup):
    """Feeds `total` messages in batches after `warmup` of them; returns the
    samples and the references before and after."""
    done = 0
    while done < warmup:
        done += await feed(min(batch, warmup - done), done)
    await settle()
    gc.collect()
    references_before, objects_before = node.references(), len(gc.get_objects())
    samples = Samples(name, total)
    samples.take(0)
    step = total // CHECKPOINTS
    fed = 0
    while fed < total:
        fed += await feed(min(batch, total - fed), warmup + fed)
        if fed % step < batch or fed == total:
            samples.take(fed)
    await settle()
    gc.collect()
    return samples, references_before, node.references(), objects_before, len(gc.get_objects())


async def relay_phase(total):
    node = Node("SOAK-RELAY")
    actor = node.actor(CountingRelay)
    actor.start()
    await asyncio.sleep(0)

    async def feed(count, start):
        target = actor.relayed + count
        node.publish(count, start)
        while actor.relayed < target:
            await asyncio.sleep(0)
        return count

    async def settle():
        await asyncio.sleep(0)

    result = await run_phase("bus -> relay", total, RELAY_BATCH, feed, settle, node, warmup=RELAY_BATCH * 10)
    actor.stop()
    await asyncio.sleep(0)
    return result, node


class Broker:
    """The project's broker in a temporary folder, unless one is given."""

    def __init__(self, bootstrap):
        self.bootstrap = bootstrap
        self.folder = None

    def __enter__(self):
        if self.bootstrap is None:
            self.folder = tempfile.mkdtemp(prefix="kestrom-soak-")
            out = subprocess.run(
                [str(ROOT / "scripts" / "kafka-broker"), "start", self.folder],
                check=True, stdout=subprocess.PIPE, text=True,
            ).stdout
            self.bootstrap = out.strip().splitlines()[-1]
        return self

    def __exit__(self, *exc):
        if self.folder is not None:
            subprocess.run([str(ROOT / "scripts" / "kafka-broker"), "stop", self.folder], check=False)
            subprocess.run(["rm", "-rf", self.folder], check=False)


async def create_topics(bootstrap):
    admin = AIOKafkaAdminClient(bootstrap_servers=bootstrap)
    await admin.start()
    try:
        response = await admin.create_topics([NewTopic(t, 1, 1) for t in RECORD_TOPICS])
    finally:
        await admin.close()
    for topic, code, *_ in response.topic_errors:
        if code not in (0, TopicAlreadyExistsError.errno):
            raise RuntimeError(f"creating {topic} failed with error code {code}")


async def kafka_phase(total, bootstrap, registry):
    await create_topics(bootstrap)
    node = Node("SOAK-KAFKA")
    actor = node.actor(KafkaPubSub, schema_registry=registry, bootstrap_servers=bootstrap)
    consumer = AIOKafkaConsumer(bootstrap_servers=bootstrap, enable_auto_commit=False)
    await consumer.start()
    partitions = [TopicPartition(topic, 0) for topic in RECORD_TOPICS]

    async def stored():
        return sum((await consumer.end_offsets(partitions)).values())

    base = await stored()
    expected = base
    actor.start()
    # Sends made before the producer has started fail; let it start first.
    tasks = [t for t in asyncio.all_tasks() if getattr(t.get_coro(), "__qualname__", "") == "KafkaPubSub._run_producer"]
    await asyncio.wait_for(asyncio.gather(*tasks), 60)

    async def feed(count, start):
        nonlocal expected
        expected += node.publish(count, start)
        deadline = time.monotonic() + 120
        while await stored() < expected:
            if node.errors:
                raise RuntimeError(f"the relay logged an error: {node.errors[0]}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"{expected - await stored()} records not acknowledged within 120 s")
            await asyncio.sleep(0.02)
        return count

    async def settle():
        # The last send tasks end after their records were acknowledged.
        for _ in range(10):
            await asyncio.sleep(0.01)

    try:
        result = await run_phase("Kafka path", total, KAFKA_BATCH, feed, settle, node, warmup=KAFKA_BATCH * 5)
    finally:
        actor.stop()
        for _ in range(100):
            await asyncio.sleep(0.01)
        await consumer.stop()
    return result, node, expected - base


def report(result, node, records=None):
    samples, refs_before, refs_after, objects_before, objects_after = result
    start_rss = samples.rows[0][2]
    end_rss = samples.rows[-1][2]
    elapsed = samples.rows[-1][1]
    print(f"\n{samples.name}: {samples.total:,} messages in {elapsed:.1f} s "
          f"({samples.total / elapsed:,.0f} msg/s)" + (f", {records:,} records acknowledged (warm-up included)" if records else ""))
    print(f"  {'messages':>10} {'seconds':>8} {'RSS MB':>8}")
    for done, at, rss in samples.rows:
        print(f"  {done:>10,} {at:>8.1f} {rss:>8.1f}")
    print(f"  RSS after warm-up {start_rss:.1f} MB, at the end {end_rss:.1f} MB ({end_rss - start_rss:+.1f} MB)")
    print(f"  references of the filled event / its cached order: before {refs_before[0]} / {refs_before[1]}, "
          f"after {refs_after[0]} / {refs_after[1]}")
    print(f"  objects tracked by the collector: before {objects_before:,}, after {objects_after:,}")
    print(f"  error lines logged: {len(node.errors)}")
    return refs_before == refs_after and not node.errors


async def main(args):
    print(f"soak of the Kafka relay; RSS at start of the process {rss_mb():.1f} MB")
    ok = True
    if args.relay_messages:
        result, node = await relay_phase(args.relay_messages)
        ok &= report(result, node)
    if args.kafka_messages:
        registry = None if args.registry else RegistryServer().start()
        try:
            with Broker(args.bootstrap) as broker:
                url = args.registry or registry.url
                result, node, records = await kafka_phase(args.kafka_messages, broker.bootstrap, url)
                ok &= report(result, node, records)
        finally:
            if registry is not None:
                registry.stop()
    print("\nreferences unchanged and no error lines" if ok else "\nREFERENCES CHANGED OR ERRORS LOGGED")
    return 0 if ok else 1


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--relay-messages", type=int, default=1_000_000)
    parser.add_argument("--kafka-messages", type=int, default=100_000)
    parser.add_argument("--bootstrap", help="a running broker's HOST:PORT (default: start one)")
    parser.add_argument("--registry", help="a running schema registry's URL (default: the stand-in)")
    sys.exit(asyncio.run(main(parser.parse_args())))
