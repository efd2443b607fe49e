"""Faults around the Kafka relay on a real node: the schema registry out of
reach and back again, and a Kafka broker that goes away and comes back
within the producer's request time-out.

The relay is a KafkaPubSub registered with a real MessageBus, Cache and
Logger (whose records are captured), publishing to a real broker on
127.0.0.1. What reached the broker is read back with aiokafka's consumer from
the end offsets the topics had before the test; each node has a trader id of
its own, so its records are told apart by their key.
"""

import asyncio
import logging
import socket
import time
import uuid

import pytest
import pytest_asyncio
from aiohttp import web
from aiokafka import AIOKafkaConsumer
from aiokafka.admin import AIOKafkaAdminClient, NewTopic
from aiokafka.errors import TopicAlreadyExistsError
from aiokafka.structs import TopicPartition
from nautilus_trader.cache.cache import Cache
from nautilus_trader.common.clock import LiveClock
from nautilus_trader.common.logging import Logger, LogLevel
from nautilus_trader.core.uuid import UUID4
from nautilus_trader.model.enums import OMSType, OrderSide
from nautilus_trader.model.events.position import PositionChanged
from nautilus_trader.model.identifiers import TraderId
from nautilus_trader.msgbus.bus import MessageBus

from fixtures import framework_objects as fo
from fixtures.kafka import _broker
from fixtures.registry import RegistryServer
from kestrom.config.actors import KafkaConfig
from kestrom.infrastructure.kafka import KafkaPubSub

TIMEOUT = 60
RECORD_TOPICS = ("events.order", "states.order", "events.position", "states.position")
ERROR_LINE = "Error on sending object"


async def until(condition, timeout=TIMEOUT, what="condition"):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not reached within {timeout}s")
        await asyncio.sleep(0.01)


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class Node:
    """A relay actor on a message bus, cache and logger of its own, and the
    framework objects a strategy's orders and positions produce."""

    def __init__(self, bootstrap, registry_url):
        self.clock = LiveClock()
        self.records = []
        self.logger = Logger(clock=self.clock, level_stdout=LogLevel.CRITICAL)
        self.logger.register_sink(self.records.append)
        self.trader_id = TraderId(f"FAULT-{uuid.uuid4().hex[:10].upper()}")
        self.key = self.trader_id.value.encode()
        self.msgbus = MessageBus(trader_id=self.trader_id, clock=self.clock, logger=self.logger)
        self.cache = Cache(database=None, logger=self.logger)
        self.relay = KafkaPubSub(
            KafkaConfig(
                topic_filters=["events.order*", "events.position*"],
                schema_registry=registry_url,
                bootstrap_servers=bootstrap,
            )
        )
        self.relay.register_base(self.trader_id, self.msgbus, self.cache, self.clock, self.logger)
        self.orders = fo.factory()
        self.venue = fo.Venue()

    def lines(self, text):
        """The relay's log lines that begin with `text`."""
        component = str(self.relay.id)
        return [r["msg"] for r in self.records if r["component"] == component and r["msg"].startswith(text)]

    async def start(self):
        self.relay.start()
        await until(lambda: self.lines("Kafka pubsub started"), what="the producer's start")

    async def stop(self):
        self.relay.stop()
        await until(lambda: self.lines("Kafka pubsub stopped"), what="the producer's stop")

    def publish_steps(self):
        """Publishes what one round trip of a strategy produces: a submission
        (sent alone), a fill (sent with its order) and a position change
        (sent with its position). Returns the number of Kafka records."""
        order = self.orders.market(fo.FX.id, OrderSide.BUY, fo._qty("100000"))
        self.cache.add_order(order, None)
        submitted = self.venue.submitted(order)
        order.apply(submitted)
        self.msgbus.publish("events.order.S-001", submitted)
        order.apply(self.venue.accepted(order, f"V-{order.client_order_id.value[-8:]}"))
        filled = self.venue.filled(order, fo._qty("100000"), fo._px("0.70010"))
        order.apply(filled)
        self.msgbus.publish("events.order.S-001", filled)

        position, fill = fo.open_position(venue=self.venue)
        self.cache.add_position(position, OMSType.NETTING)
        changed = PositionChanged.create(position, fill, UUID4(), self.venue.now + 3)
        self.msgbus.publish("events.position.S-001", changed)
        return 5


class Reader:
    """The node's records that reach the topics after the reader opened."""

    def __init__(self, bootstrap, key):
        self.bootstrap = bootstrap
        self.key = key
        self.consumer = None
        self.records = []

    async def open(self):
        self.consumer = AIOKafkaConsumer(bootstrap_servers=self.bootstrap, enable_auto_commit=False)
        await self.consumer.start()
        partitions = [TopicPartition(topic, 0) for topic in RECORD_TOPICS]
        self.consumer.assign(partitions)
        for partition, offset in (await self.consumer.end_offsets(partitions)).items():
            self.consumer.seek(partition, offset)
        return self

    async def close(self):
        await self.consumer.stop()

    async def poll(self, timeout_ms=200):
        for batch in (await self.consumer.getmany(timeout_ms=timeout_ms)).values():
            self.records.extend(r for r in batch if r.key == self.key)
        return self.records

    async def read(self, count, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while len(self.records) < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"{len(self.records)} of {count} records arrived")
            await self.poll()
        await self.poll(500)  # anything beyond `count` shows too
        return self.records


async def create_topics(bootstrap):
    admin = AIOKafkaAdminClient(bootstrap_servers=bootstrap)
    await admin.start()
    try:
        response = await admin.create_topics([NewTopic(t, 1, 1) for t in RECORD_TOPICS])
    finally:
        await admin.close()
    for topic, code, *_ in response.topic_errors:
        assert code in (0, TopicAlreadyExistsError.errno), (topic, code)


@pytest_asyncio.fixture
async def topics(kafka_bootstrap):
    await create_topics(kafka_bootstrap)
    return kafka_bootstrap


# --- the schema registry out of reach -------------------------------------------


class Outage:
    """A registry address that fails every request one way, until `restore`
    puts the registry stand-in on that same address."""

    def __init__(self, kind):
        self.kind = kind
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self._runner = None
        self.registry = None

    async def begin(self):
        if self.kind == "unavailable":
            app = web.Application()
            app.router.add_route("*", "/{tail:.*}", self._unavailable)
            self._runner = web.AppRunner(app, access_log=None)
            await self._runner.setup()
            await web.TCPSite(self._runner, "127.0.0.1", self.port, reuse_address=True).start()
        return self

    @staticmethod
    async def _unavailable(request):
        return web.json_response({"error_code": 50301, "message": "down for maintenance"}, status=503)

    async def restore(self):
        if self._runner is not None:
            await self._runner.cleanup()
            self._runner = None
        self.registry = RegistryServer(port=self.port).start()

    async def end(self):
        if self._runner is not None:
            await self._runner.cleanup()
        if self.registry is not None:
            self.registry.stop()


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "kind, failure",
    [
        ("refused", "ConnectError"),  # nothing listens on the address
        ("unavailable", "ClientError"),  # a server answers 503 to everything
    ],
)
async def test_an_unreachable_registry_fails_each_object_alone_until_it_is_back(topics, kind, failure):
    outage = await Outage(kind).begin()
    node = Node(topics, outage.url)
    reader = await Reader(topics, node.key).open()
    try:
        await node.start()
        objects = node.publish_steps()
        await until(lambda: len(node.lines(ERROR_LINE)) >= objects, what="one error line per object")

        # One line per object, with the registry client's exception and its
        # traceback; nothing reached Kafka; the relay goes on running.
        errors = node.lines(ERROR_LINE)
        assert len(errors) == objects
        for error in errors:
            heading, exception, trace = error.split("\n", 2)
            assert heading == ERROR_LINE
            assert exception.startswith(f"{failure}("), exception
            assert trace.startswith("Traceback (most recent call last):")
        assert await reader.poll(1000) == []
        assert node.relay.is_running and node.relay.qsize() == 0

        # The registry is back on its address: what follows is sent whole.
        await outage.restore()
        records = await reader.read(node.publish_steps())
        assert sorted(r.topic for r in records) == sorted(
            ["events.order", "events.order", "states.order", "events.position", "states.position"]
        )
        assert len(node.lines(ERROR_LINE)) == objects
        await node.stop()
    finally:
        await reader.close()
        await outage.end()


# --- the broker away and back -----------------------------------------------------


@pytest.fixture
def own_broker(tmp_path):
    """A broker of the test's own, which the test stops and starts again in the
    same folder (same data, same port)."""
    folder = tmp_path / "broker"
    _broker("install", timeout=900)
    try:
        address = _broker("start", str(folder), timeout=300).strip().splitlines()[-1]
        yield address, str(folder)
    finally:
        _broker("stop", str(folder), timeout=120)


@pytest.mark.asyncio
async def test_a_broker_back_within_the_request_timeout_loses_nothing(own_broker, schema_registry_url, caplog):
    # The producer keeps what it could not deliver and retries it once the
    # broker is back, within its request time-out (aiokafka's 40 s; the relay
    # sets no other). The Kafka client logs the failed connections meanwhile.
    address, folder = own_broker
    loop = asyncio.get_running_loop()
    await create_topics(address)
    node = Node(address, schema_registry_url)
    await node.start()
    reader = await Reader(address, node.key).open()
    await reader.read(node.publish_steps())

    await reader.close()
    with caplog.at_level(logging.ERROR, logger="aiokafka"):
        await loop.run_in_executor(None, lambda: _broker("stop", folder, timeout=120))
        during = node.publish_steps()
        await asyncio.sleep(1)
        assert node.relay.is_running
        await loop.run_in_executor(None, lambda: _broker("start", folder, timeout=300))
    after = node.publish_steps()

    # A new reader from the start of the topics: every record of the three
    # rounds, none twice.
    reader = Reader(address, node.key)
    reader.consumer = AIOKafkaConsumer(bootstrap_servers=address, enable_auto_commit=False)
    await reader.consumer.start()
    try:
        partitions = [TopicPartition(topic, 0) for topic in RECORD_TOPICS]
        reader.consumer.assign(partitions)
        await reader.consumer.seek_to_beginning(*partitions)
        records = await reader.read(5 + during + after)
    finally:
        await reader.close()
    assert len(records) == 15
    assert any("Unable connect to node" in r.getMessage() for r in caplog.records)
    assert node.lines(ERROR_LINE) == []
    await node.stop()


# --- the broker away when the actor starts ------------------------------------------

NOT_STARTED = "RuntimeError(the Kafka producer is not started)"


def kafka_tasks():
    """The pending tasks that run aiokafka's code (its producers' sender and
    metadata tasks among them)."""
    found = []
    for task in asyncio.all_tasks():
        code = getattr(task.get_coro(), "cr_code", None)
        if not task.done() and code is not None and "/aiokafka/" in code.co_filename:
            found.append(task)
    return found


def kafka_lines(node):
    return [line for line in node.lines("") if line.startswith(("Kafka pubsub", "Error on sending"))]


@pytest.mark.asyncio
async def test_a_broker_away_at_start_is_waited_for_and_what_came_meanwhile_is_logged(own_broker, schema_registry_url):
    address, folder = own_broker
    loop = asyncio.get_running_loop()
    await create_topics(address)
    await loop.run_in_executor(None, lambda: _broker("stop", folder, timeout=120))
    node = Node(address, schema_registry_url)
    node.relay.start()
    await until(lambda: node.lines("Kafka pubsub failed to start its producer"), what="the first failed start")

    # While the start fails, each item fails at once, one line per item
    # (the pair's line counts the object sent with it); nothing waits.
    node.publish_steps()
    await until(lambda: len(node.lines(ERROR_LINE)) == 3, timeout=10, what="one line per item")
    lines = node.lines(ERROR_LINE)
    assert [line.split("\n")[:2] for line in lines] == [
        ["Error on sending object to Kafka topic events.order", NOT_STARTED],
        ["Error on sending object to Kafka topic events.order; 1 later object of the item not sent", NOT_STARTED],
        ["Error on sending object to Kafka topic events.position; 1 later object of the item not sent", NOT_STARTED],
    ]

    # The broker is back on the same address: a retry starts the producer,
    # and the actor, never restarted, sends again.
    await loop.run_in_executor(None, lambda: _broker("start", folder, timeout=300))
    await until(lambda: node.lines("Kafka pubsub started"), what="a retried start")
    failed_starts = node.lines("Kafka pubsub failed to start its producer")
    assert all(line.split("\n")[1].startswith("KafkaConnectionError(") for line in failed_starts)
    reader = await Reader(address, node.key).open()
    try:
        records = await reader.read(node.publish_steps())
    finally:
        await reader.close()
    assert sorted(r.topic for r in records) == sorted(
        ["events.order", "events.order", "states.order", "events.position", "states.position"]
    )
    assert len(node.lines(ERROR_LINE)) == 3 and len(node.lines("Kafka pubsub started")) == 1
    await node.stop()
    assert kafka_lines(node)[-1] == "Kafka pubsub stopped"
    assert len(node.lines("Kafka pubsub failed to start its producer")) == len(failed_starts)


@pytest.mark.asyncio
async def test_a_stop_ends_the_retries_of_a_start_that_keeps_failing(schema_registry_url):
    node = Node(f"127.0.0.1:{free_port()}", schema_registry_url)
    node.relay.start()
    await until(lambda: len(node.lines("Kafka pubsub failed to start its producer")) == 2, what="a retry")
    await node.stop()
    failed = len(node.lines("Kafka pubsub failed to start its producer"))
    await asyncio.sleep(2.5)  # past the next pause: no attempt follows the stop
    assert len(node.lines("Kafka pubsub failed to start its producer")) == failed
    assert kafka_lines(node)[-1] == "Kafka pubsub stopped" and node.lines("Kafka pubsub started") == []
    assert kafka_tasks() == []


# --- a stop in the same turn as the start ----------------------------------------------


@pytest.mark.asyncio
async def test_a_stop_in_the_turn_of_its_start_stops_the_producer_that_start_builds(topics, schema_registry_url):
    before = set(kafka_tasks())
    node = Node(topics, schema_registry_url)
    for _ in range(3):
        node.relay.start()
        node.relay.stop()
        node.relay.reset()
    await until(lambda: len(node.lines("Kafka pubsub stopped")) == 3, what="three stops")
    await asyncio.sleep(0.5)  # anything that would still come
    lines = kafka_lines(node)
    assert sorted(lines) == ["Kafka pubsub started"] * 3 + ["Kafka pubsub stopped"] * 3
    assert lines[-1] == "Kafka pubsub stopped"
    assert set(kafka_tasks()) - before == set()


# --- a registry that accepts and never answers ----------------------------------------


@pytest.mark.asyncio
async def test_a_hung_registry_holds_back_only_the_objects_whose_schema_it_must_give(topics):
    port = free_port()
    registry = RegistryServer(port=port).start()
    node = Node(topics, registry.url)
    reader = await Reader(topics, node.key).open()
    hung = None
    try:
        await node.start()
        submitted = lambda: node.venue.submitted(node.orders.market(fo.FX.id, OrderSide.BUY, fo._qty("1000")))
        node.msgbus.publish("events.order.S-001", submitted())
        await reader.read(1)  # the registry gave OrderSubmitted's schema id

        # The registry now accepts connections and never answers.
        registry.stop()
        hung = socket.socket()
        hung.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        hung.bind(("127.0.0.1", port))
        hung.listen(512)
        for _ in range(110):  # more than the window: each needs OrderAccepted's schema
            order = node.orders.market(fo.FX.id, OrderSide.BUY, fo._qty("1000"))
            node.msgbus.publish("events.order.S-001", node.venue.accepted(order))
        await asyncio.sleep(0.2)
        began = time.monotonic()
        for _ in range(5):
            node.msgbus.publish("events.order.S-001", submitted())
        # Before, each waited behind the others' registry time-outs (5 s each).
        records = await reader.read(6, timeout=8)
        assert time.monotonic() - began < 8
        assert [r.topic for r in records] == ["events.order"] * 6
        node.relay.stop()
    finally:
        await reader.close()
        registry.stop()
        if hung is not None:
            hung.close()
