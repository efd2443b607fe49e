"""KafkaPubSub: the Kafka relay actor, on a real node and a real broker.

The actor is registered with a real MessageBus, Cache and clock and a Logger
whose records are captured; it publishes to the session's Kafka broker
(tests/fixtures/kafka.py) through the loopback schema registry
(tests/fixtures/registry.py). What reached the broker is read back with
aiokafka's consumer and decoded with fastavro and the schema the registry
holds for the record's schema id. Each node has a trader id of its own, so the
records of one test are told from the others' by their key.

The producer class is aiokafka's own; where a test needs to see the calls
made to it, a subclass that notes them (and then does the real work) is put
into the module namespace, as the module allows.
"""

import asyncio
import collections
import gc
import io
import json
import os
import struct
import subprocess
import sys
import textwrap
import time
import urllib.request
import uuid
import weakref

import aiokafka.errors
import fastavro
import pytest
import pytest_asyncio
from aiokafka import AIOKafkaConsumer
from aiokafka import AIOKafkaProducer
from aiokafka.errors import KafkaError
from aiokafka.structs import TopicPartition
from nautilus_trader.cache.cache import Cache
from nautilus_trader.common.clock import LiveClock
from nautilus_trader.common.logging import Logger
from nautilus_trader.common.logging import LogLevel
from nautilus_trader.core.uuid import UUID4
from nautilus_trader.model.enums import OMSType
from nautilus_trader.model.enums import OrderSide
from nautilus_trader.model.events.order import OrderAccepted
from nautilus_trader.model.events.position import PositionChanged
from nautilus_trader.model.events.position import PositionOpened
from nautilus_trader.model.identifiers import ClientOrderId
from nautilus_trader.model.identifiers import TraderId
from nautilus_trader.msgbus.bus import MessageBus

import kestrom.infrastructure.kafka as kafka_module
import kestrom.serialization.avro.serializer as serializer_module
from fixtures import framework_objects as fo
from fixtures.kafka import _broker
from kestrom.actors.pubsub import PubSub
from kestrom.config.actors import KafkaConfig
from kestrom.config.actors import PubSubConfig
from kestrom.infrastructure.kafka import KafkaPubSub
from kestrom.serialization.avro.serializer import AvroSerializer

TOPICS = ("events.order", "events.position", "states.order", "states.position", "general")
ORDER_TOPIC = "events.order.S-001"
POSITION_TOPIC = "events.position.S-001"
TIMEOUT = 60
# Waits for the broker stretch under valgrind, which runs the relay many
# times slower (scripts/test-memcheck sets the factor).
TIME_SCALE = float(os.environ.get("KESTROM_TIME_SCALE", "1"))

# Framework lines about a component's state, left out of the actor's lines.
_STATE_LINES = {"INITIALIZED.", "READY.", "STARTING...", "RUNNING.", "STOPPING...", "STOPPED."}


# --- the node ----------------------------------------------------------------


class Node:
    """The parts of a trading node a relay actor registers with."""

    def __init__(self, bootstrap, registry_url, trader=None):
        self.bootstrap = bootstrap
        self.registry_url = registry_url
        self.clock = LiveClock()
        self.logger = Logger(clock=self.clock, level_stdout=LogLevel.CRITICAL)
        self.records = []
        self.logger.register_sink(self.records.append)
        self.trader_id = TraderId(trader or f"KAFKA-{uuid.uuid4().hex[:10].upper()}")
        self.key = self.trader_id.value.encode()
        self.msgbus = MessageBus(trader_id=self.trader_id, clock=self.clock, logger=self.logger)
        self.cache = Cache(database=None, logger=self.logger)
        self.actors = []

    def config(self, **fields):
        fields.setdefault("schema_registry", self.registry_url)
        fields.setdefault("bootstrap_servers", self.bootstrap)
        return KafkaConfig(**fields)

    def actor(self, kind=KafkaPubSub, **fields):
        actor = kind(self.config(**fields))
        actor.register_base(self.trader_id, self.msgbus, self.cache, self.clock, self.logger)
        self.actors.append(actor)
        return actor

    def lines(self, level=None):
        """(level, text) of the relay actors' own log lines."""
        components = {str(actor.id) for actor in self.actors}
        return [
            (record["level"], record["msg"])
            for record in self.records
            if record["component"] in components
            if record["msg"] not in _STATE_LINES and (level is None or record["level"] == level)
        ]

    def errors(self):
        return [text for _, text in self.lines("ERR")]

    def count(self, text):
        return sum(1 for _, line in self.lines() if line == text)

    async def started(self, actor, times=1):
        actor.start()
        await until(lambda: self.count("Kafka pubsub started") >= times)

    async def stopped(self, actor, times=1):
        actor.stop()
        await until(lambda: self.count("Kafka pubsub stopped") >= times)

    def publish(self, *objects, topic=ORDER_TOPIC):
        for obj in objects:
            self.msgbus.publish(topic, obj)

    async def close(self):
        for actor in self.actors:
            if actor.is_running:
                actor.stop()
        # Let the stop tasks close the producers and the registry clients.
        for _ in range(50):
            await asyncio.sleep(0.02)


async def until(condition, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached in time")
        await asyncio.sleep(0.005)


@pytest_asyncio.fixture
async def node(kafka_bootstrap, kafka_topics, schema_registry_url):
    node = Node(kafka_bootstrap, schema_registry_url)
    yield node
    await node.close()


@pytest.fixture(scope="session")
def kafka_topics(kafka_bootstrap):
    """The five topics exist (created on first use by the broker), so that a
    reader can mark where they end before a test."""

    async def create():
        producer = AIOKafkaProducer(bootstrap_servers=kafka_bootstrap)
        await producer.start()
        try:
            for topic in TOPICS:
                await producer.send_and_wait(topic, b"", key=b"kestrom-test-setup")
        finally:
            await producer.stop()

    asyncio.run(asyncio.wait_for(create(), TIMEOUT))
    return TOPICS


class ProducerLog:
    def __init__(self):
        self.built = []  # keyword names and values each producer was built with
        self.instances = []
        self.calls = []  # ("send" | "ack", topic, key), in the order they happened
        self.extra = {}  # keywords added to every producer built (test settings)

    def acked(self, key=None):
        return [(topic, k) for what, topic, k in self.calls if what == "ack" and (key is None or k == key)]


@pytest.fixture
def producers(monkeypatch):
    """aiokafka's producer, noting what it is built with and every send."""
    log = ProducerLog()

    class NotingProducer(AIOKafkaProducer):
        def __init__(self, *args, **kwargs):
            log.built.append((args, list(kwargs.items())))
            super().__init__(*args, **kwargs, **log.extra)
            log.instances.append(self)

        async def send_and_wait(self, topic, *args, **kwargs):
            log.calls.append(("send", topic, kwargs.get("key")))
            result = await super().send_and_wait(topic, *args, **kwargs)
            log.calls.append(("ack", topic, kwargs.get("key")))
            return result

    monkeypatch.setattr(kafka_module, "AIOKafkaProducer", NotingProducer)
    return log


# --- reading the broker back -------------------------------------------------


class Wire:
    """What reaches the broker's topics from the moment the reader opens."""

    def __init__(self, node, topics=TOPICS):
        self.node = node
        self.topics = topics
        self.consumer = None
        self.seen = []  # (topic, key, value) in the order read, per topic in offset order
        self._schemas = {}

    async def __aenter__(self):
        self.consumer = AIOKafkaConsumer(bootstrap_servers=self.node.bootstrap, enable_auto_commit=False)
        await self.consumer.start()
        parts = [TopicPartition(topic, 0) for topic in self.topics]
        self.consumer.assign(parts)
        for part, offset in (await self.consumer.end_offsets(parts)).items():
            self.consumer.seek(part, offset)
        return self

    async def __aexit__(self, *exc):
        await self.consumer.stop()

    async def read(self, count, timeout=TIMEOUT):
        """The node's records, once at least `count` of them have arrived."""
        deadline = time.monotonic() + timeout * TIME_SCALE
        while len(self.mine()) < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"{len(self.mine())} of {count} records arrived")
            batches = await self.consumer.getmany(timeout_ms=200)
            for part, messages in batches.items():
                self.seen.extend((part.topic, m.key, m.value) for m in messages)
        return self.mine()

    async def drain(self):
        """Everything that arrived by now (after the sends were acknowledged)."""
        batches = await self.consumer.getmany(timeout_ms=500)
        for part, messages in batches.items():
            self.seen.extend((part.topic, m.key, m.value) for m in messages)
        return self.mine()

    def mine(self):
        return [(topic, value) for topic, key, value in self.seen if key == self.node.key]

    def decode(self, value):
        magic, schema_id = struct.unpack(">bI", value[:5])
        assert magic == 0
        if schema_id not in self._schemas:
            url = f"{self.node.registry_url}/schemas/ids/{schema_id}"
            with urllib.request.urlopen(url, timeout=10) as reply:
                text = json.load(reply)["schema"]
            self._schemas[schema_id] = fastavro.parse_schema(json.loads(text))
        return fastavro.schemaless_reader(io.BytesIO(value[5:]), self._schemas[schema_id])


@pytest_asyncio.fixture
async def wire(node):
    async with Wire(node) as reader:
        yield reader


# --- framework objects -------------------------------------------------------


class Trading:
    """Orders and positions of one strategy, as the execution engine would
    leave them in the node's cache."""

    def __init__(self, node):
        self.node = node
        self.orders = fo.factory()
        self.venue = fo.Venue()

    def order(self, cached=True):
        order = self.orders.market(fo.FX.id, OrderSide.BUY, fo._qty("100000"))
        if cached:
            self.node.cache.add_order(order, None)
        return order

    def submitted(self, order):
        event = self.venue.submitted(order)
        order.apply(event)
        return event

    def accepted(self, order):
        event = self.venue.accepted(order, f"V-{order.client_order_id.value[-6:]}")
        order.apply(event)
        return event

    def filled(self, order):
        event = self.venue.filled(order, fo._qty("100000"), fo._px("0.70010"))
        order.apply(event)
        return event

    def position(self, cached=True):
        position, fill = fo.open_position(venue=self.venue)
        if cached:
            self.node.cache.add_position(position, OMSType.NETTING)
        return position, fill

    def position_changed(self, position, fill):
        return PositionChanged.create(position, fill, UUID4(), self.venue.now + 3)


@pytest.fixture
def trading(node):
    return Trading(node)


def ms(nanos):
    return nanos // 1_000_000


# --- module and class ---------------------------------------------------------

MEMBERS = [
    # (name, documentation, coroutine function)
    ("wrap_message", "KafkaPubSub.wrap_message(self, obj)", False),
    ("relay", "KafkaPubSub.relay(self, obj) -> void", False),
    ("detect_topic", "KafkaPubSub.detect_topic(self, obj) -> unicode", False),
    ("_relay", "KafkaPubSub._relay(self, obj)", True),
    ("_send", "KafkaPubSub._send(self, obj)", True),
    ("connect", "KafkaPubSub.connect(self)", False),
    ("disconnect", "KafkaPubSub.disconnect(self)", False),
    ("_run_producer", "KafkaPubSub._run_producer(self)", True),
    ("_stop_producer", "KafkaPubSub._stop_producer(self)", True),
]


@pytest.mark.parametrize("name, doc, coroutine", MEMBERS)
def test_members(name, doc, coroutine):
    member = KafkaPubSub.__dict__[name]
    assert (member.__qualname__, member.__module__, member.__doc__) == (
        f"KafkaPubSub.{name}",
        "kestrom.infrastructure.kafka",
        doc,
    )
    assert member.__annotations__ == {}
    assert asyncio.iscoroutinefunction(member) is coroutine
    if coroutine:
        # Calling only makes the coroutine; nothing runs until it is awaited.
        bare = KafkaPubSub.__new__(KafkaPubSub)
        made = member(bare, None) if name in ("_relay", "_send") else member(bare)
        assert (made.__name__, made.__qualname__) == (name, f"KafkaPubSub.{name}")
        made.close()


def test_module_and_class():
    assert kafka_module.AIOKafkaProducer is AIOKafkaProducer
    assert kafka_module.KafkaConfig is KafkaConfig
    assert kafka_module.__doc__ is None
    assert KafkaPubSub.__mro__[1] is PubSub
    assert KafkaPubSub.__doc__ == KafkaPubSub.__init__.__doc__ == "KafkaPubSub(config: KafkaConfig)"
    assert KafkaPubSub.__module__ == "kestrom.infrastructure.kafka"
    # No own attribute exposes a field; the class is closed to host code.
    assert KafkaPubSub.__dictoffset__ == 0 and KafkaPubSub.__weakrefoffset__ == 0
    with pytest.raises(TypeError):
        KafkaPubSub.detect_topic = None
    # The table reaches our operations on an object the constructor never saw.
    bare = KafkaPubSub.__new__(KafkaPubSub)
    assert bare.wrap_message(42) == 42 and bare.detect_topic(42) == "general"


# A fresh interpreter, run outside the checkout.
_OUTSIDE = "/"


def run_isolated(code):
    """Runs `code` in a fresh interpreter; returns (status, stdout, stderr)."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120, cwd=_OUTSIDE
    )
    return result.returncode, result.stdout, result.stderr


# What stands in sys.modules before the import; `None` makes an import fail.
_PUBSUB_SMALLER = """
import sys, types
fake = types.ModuleType("kestrom.actors.pubsub")
class PubSub: __slots__ = ("a",)
fake.PubSub = PubSub
sys.modules["kestrom.actors.pubsub"] = fake
"""
# KafkaPubSub's fields follow PubSub's layout: a larger PubSub would overlap
# them, so it fails like a smaller one.
_PUBSUB_LARGER = """
import sys, types
import kestrom.actors.pubsub as real
fake = types.ModuleType("kestrom.actors.pubsub")
fake.PubSub = type("PubSub", (real.PubSub,), {"__slots__": ("extra",)})
sys.modules["kestrom.actors.pubsub"] = fake
"""
_PUBSUB_WITHOUT_TABLE = """
import sys, types
import kestrom.actors.pubsub as real
fake = types.ModuleType("kestrom.actors.pubsub")
fake.PubSub = type("PubSub", (real.PubSub,), {"__slots__": ()})  # no table of its own
sys.modules["kestrom.actors.pubsub"] = fake
"""
_SERIALIZER_SIZED = """
import sys, types
fake = types.ModuleType("kestrom.serialization.avro.serializer")
fake.AvroSerializer = type("AvroSerializer", (), {{"__slots__": tuple("s%d" % i for i in range({slots})),
                                                  "__pyx_vtable__": {table}}})
sys.modules["kestrom.serialization.avro.serializer"] = fake
"""
_TABLE = "__import__('kestrom_probes.binding_probe', fromlist=['x']).make_capsule(None)"
_NO_AIOKAFKA = "import sys; sys.modules['aiokafka'] = None"
_NO_KAFKA_CONFIG = "import kestrom.config.actors as c; del c.KafkaConfig"


@pytest.mark.parametrize(
    "prelude, flags, outcome",
    [
        (_PUBSUB_SMALLER, [], "ValueError: kestrom.actors.pubsub.PubSub size changed"),
        (_PUBSUB_LARGER, [], "ValueError: kestrom.actors.pubsub.PubSub size changed"),
        (_PUBSUB_WITHOUT_TABLE, [], "KeyError: '__pyx_vtable__'"),
        # AvroSerializer is only held: 5 slots is its size, 6 is larger.
        (_SERIALIZER_SIZED.format(slots=5, table=_TABLE), [], "imported"),
        (_SERIALIZER_SIZED.format(slots=6, table=_TABLE), [], "RuntimeWarning"),
        (_SERIALIZER_SIZED.format(slots=6, table=_TABLE), ["-W", "error"], "RuntimeWarning: kestrom.serialization"),
        (_SERIALIZER_SIZED.format(slots=4, table=_TABLE), [], "ValueError"),
        (_SERIALIZER_SIZED.format(slots=5, table="None"), [], "ValueError"),
        (_NO_AIOKAFKA, [], "import of aiokafka halted"),
        (_NO_KAFKA_CONFIG, [], "ImportError: cannot import name 'KafkaConfig' from 'kestrom.config.actors'"),
    ],
    ids=[
        "pubsub-smaller",
        "pubsub-larger",
        "pubsub-without-table",
        "serializer-same-size",
        "serializer-larger-warns",
        "serializer-larger-warning-as-error",
        "serializer-smaller",
        "serializer-table-not-capsule",
        "no-aiokafka",
        "no-kafka-config",
    ],
)
def test_binding_at_import(prelude, flags, outcome):
    code = prelude + textwrap.dedent(
        """
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always" if not sys.warnoptions else "error", RuntimeWarning)
            try:
                import kestrom.infrastructure.kafka
            except BaseException as exc:
                print(f"{type(exc).__name__}: {exc}")
                raise SystemExit(1)
        print(*[f"{w.category.__name__}: {w.message}" for w in caught], sep="\\n")
        print("imported")
        """
    )
    code = "import sys\n" + code
    result = subprocess.run(
        [sys.executable, *flags, "-c", code], capture_output=True, text=True, timeout=120, cwd=_OUTSIDE
    )
    assert outcome in result.stdout, result.stdout + result.stderr
    assert (result.returncode == 0) == ("imported" in result.stdout)


# --- construction and lifecycle without a broker -----------------------------


def test_constructor_checks_the_config_class_first():
    with pytest.raises(TypeError, match="The 'config' argument was not of type .*KafkaConfig"):
        KafkaPubSub(PubSubConfig())
    with pytest.raises(TypeError, match=r"__init__\(\) takes exactly 1 positional argument \(0 given\)"):
        KafkaPubSub()
    with pytest.raises(TypeError, match="unexpected keyword argument 'cfg'"):
        KafkaPubSub(cfg=KafkaConfig())
    assert KafkaPubSub(config=KafkaConfig()).is_running is False


def test_constructor_uses_the_config_class_of_the_module_namespace(monkeypatch):
    monkeypatch.setattr(kafka_module, "KafkaConfig", PubSubConfig)
    KafkaPubSub(KafkaConfig())  # a PubSubConfig subclass, so accepted
    with pytest.raises(TypeError, match="PubSubConfig"):
        KafkaPubSub(object())
    monkeypatch.delattr(kafka_module, "KafkaConfig")
    with pytest.raises(NameError, match="name 'KafkaConfig' is not defined"):
        KafkaPubSub(KafkaConfig())


def test_constructor_hands_the_registry_address_to_the_serializer():
    # The serializer takes exactly a str or None, and its refusal leaves the
    # constructor; None is handed on to the registry client, which refuses it.
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'get'"):
        KafkaPubSub(KafkaConfig(schema_registry=None))
    with pytest.raises(TypeError, match="schema_registry"):
        KafkaPubSub(KafkaConfig.construct(schema_registry=b"http://127.0.0.1:1", topic_filters=[]))


@pytest.mark.parametrize(
    "call",
    ["connect(1)", "connect(x=1)", "disconnect(1)", "disconnect(x=1)", "_run_producer(1)", "_stop_producer(x=1)"],
)
def test_hooks_take_no_arguments(call):
    actor = KafkaPubSub(KafkaConfig())
    with pytest.raises(TypeError, match=call.split("(")[0]):
        eval(f"actor.{call}")


@pytest.mark.parametrize(
    "call, outcome",
    [
        ("wrap_message()", "takes exactly 1 positional argument"),
        ("wrap_message(1, 2)", "takes exactly 1 positional argument"),
        ("relay(o=1)", "unexpected keyword argument 'o'"),
        ("detect_topic(obj=1)", None),
        ("_send(obj=1, x=2)", "unexpected keyword argument 'x'"),
        ("_relay()", "takes exactly 1 positional argument"),
    ],
)
def test_relay_operations_take_one_object(call, outcome):
    actor = KafkaPubSub(KafkaConfig())
    if outcome is None:
        assert eval(f"actor.{call}") == "general"
        return
    with pytest.raises(TypeError, match=outcome):
        eval(f"actor.{call}")


def test_hooks_without_a_loop_raise_before_anything_is_made():
    actor = KafkaPubSub(KafkaConfig())
    for hook in (actor.connect, actor.disconnect):
        with pytest.raises(AttributeError, match="create_task"):
            hook()
    with pytest.raises(AttributeError, match="create_task"):
        actor.relay(1)


@pytest.mark.asyncio
@pytest.mark.parametrize("trader", ["TRADER-001", "TRÄDER-ÅØ1"])
async def test_connect_schedules_the_producer_and_sets_the_key(trader, monkeypatch, schema_registry_url):
    built = []
    sends = []

    class Producer:
        def __init__(self, *args, **kwargs):
            built.append((args, list(kwargs)))

        async def start(self):
            pass

        async def send_and_wait(self, *args, **kwargs):
            sends.append((args, kwargs))

    monkeypatch.setattr(kafka_module, "AIOKafkaProducer", Producer)
    node = Node("127.0.0.1:1", schema_registry_url, trader=trader)
    actor = node.actor()
    actor.start()
    assert built == []  # only scheduled
    await until(lambda: built)
    assert built == [((), ["acks", "loop", "bootstrap_servers", "security_protocol", "client_id"])]
    trading = Trading(node)
    await actor._send(trading.submitted(trading.order()))
    ((topic,), kwargs), = sends
    assert (topic, kwargs["key"]) == ("events.order", trader.encode("utf-8"))
    assert list(kwargs) == ["value", "key"] and kwargs["value"][:1] == b"\x00"
    await node.close()


@pytest.mark.asyncio
async def test_producer_keywords(node, producers):
    actor = node.actor(security_protocol="PLAINTEXT")
    await node.started(actor)
    ((args, keywords),) = producers.built
    assert args == ()
    assert keywords == [
        ("acks", 1),
        ("loop", asyncio.get_running_loop()),
        ("bootstrap_servers", node.bootstrap),
        ("security_protocol", "PLAINTEXT"),
        ("client_id", node.trader_id.value),
    ]


# --- the relay path end to end -------------------------------------------------


def pair_of_order(trading, kind):
    order = trading.order()
    trading.submitted(order)
    event = trading.accepted(order) if kind == "accepted" else trading.filled(order)
    return event, order, ORDER_TOPIC, ("events.order", "states.order")


def pair_of_position(trading, kind):
    position, fill = trading.position()
    if kind == "opened":
        event = PositionOpened.create(position, fill, UUID4(), trading.venue.now + 3)
    else:
        event = trading.position_changed(position, fill)
    return event, position, POSITION_TOPIC, ("events.position", "states.position")


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "make, kind",
    [(pair_of_order, "filled"), (pair_of_order, "accepted"), (pair_of_position, "changed"), (pair_of_position, "opened")],
    ids=["OrderFilled", "OrderAccepted", "PositionChanged", "PositionOpened"],
)
async def test_an_event_is_followed_by_its_cached_state(node, wire, producers, trading, make, kind):
    actor = node.actor()
    await node.started(actor)
    event, state, bus_topic, topics = make(trading, kind)
    node.publish(event, topic=bus_topic)

    records = await wire.read(2)
    # The consumer reads the two topics in whichever order its fetches come
    # back; the order on the wire is what the producer was asked, below.
    assert sorted(topic for topic, _ in records) == sorted(topics)
    # The state's send began only once the event's was acknowledged.
    assert producers.calls == [
        ("send", topics[0], node.key),
        ("ack", topics[0], node.key),
        ("send", topics[1], node.key),
        ("ack", topics[1], node.key),
    ]
    by_topic = dict(records)
    event_record, state_record = (wire.decode(by_topic[topic]) for topic in topics)
    assert event_record["type"] == type(event).__name__
    assert event_record["ts_init"] == ms(event.ts_init)
    if topics[1] == "states.order":
        assert event_record["client_order_id"] == state_record["client_order_id"] == state.client_order_id.value
        assert state_record["status"] == state.to_dict()["status"]
        assert state_record["quantity"] == float(state.quantity)
    else:
        assert event_record["position_id"] == state_record["position_id"] == state.id.value
        assert state_record["quantity"] == float(state.quantity)
    assert node.errors() == []


@pytest.mark.asyncio
@pytest.mark.parametrize("which", ["submitted", "initialized", "not-cached"])
async def test_an_event_travels_alone(node, wire, trading, which):
    actor = node.actor()
    await node.started(actor)
    order = trading.order(cached=which != "not-cached")
    if which == "initialized":
        event = order.init_event
    elif which == "submitted":
        event = trading.submitted(order)
    else:
        trading.submitted(order)
        event = trading.accepted(order)
    node.publish(event)
    # A marker sent after it shows that nothing else is on its way.
    marker = trading.submitted(trading.order())
    node.publish(marker)
    records = await wire.read(2)
    await node.stopped(actor)
    records = await wire.drain()
    decoded = [(topic, wire.decode(value)["client_order_id"]) for topic, value in records]
    assert decoded == [
        ("events.order", order.client_order_id.value),
        ("events.order", marker.client_order_id.value),
    ]


@pytest.mark.asyncio
async def test_an_object_without_a_schema_is_logged_with_its_traceback(node, wire, trading):
    actor = node.actor()
    await node.started(actor)
    node.publish(object(), ClientOrderId("O-1"))
    marker = trading.submitted(trading.order())
    node.publish(marker)
    await wire.read(1)
    await until(lambda: len(node.errors()) == 2)
    await node.stopped(actor)
    assert [topic for topic, _ in await wire.drain()] == ["events.order"]
    for error, name in zip(node.errors(), ["object", "ClientOrderId"]):
        heading, exception, trace = error.split("\n", 2)
        assert heading == "Error on sending object"
        assert exception == f"TypeError(Cannot serialize object `{name}`.)"
        assert trace.startswith("Traceback (most recent call last):\n")
        assert "in KafkaPubSub._send" in trace


class Unprintable(Exception):
    """An exception whose text cannot be made."""

    def __str__(self):
        raise ValueError("no text")


@pytest.mark.asyncio
async def test_a_serialization_failure_without_a_text_is_logged_under_its_type_name(
    node, producers, trading, monkeypatch
):
    def to_dict(obj):
        raise Unprintable()

    event, order, _, _ = pair_of_order(trading, "filled")
    monkeypatch.setitem(serializer_module._AVRO_TO_DICT_MAP, type(order).__name__, to_dict)
    actor = node.actor()
    await node.started(actor)
    node.publish(event)
    await until(lambda: len(node.errors()) == 1)
    (error,) = node.errors()
    assert error.startswith("Error on sending object\nUnprintable\nTraceback (most recent call last):\n")
    # The event went out; the order, which failed, is skipped, and the send
    # task goes on to the next item.
    marker = trading.submitted(trading.order())
    node.publish(marker)
    await until(lambda: len(producers.acked()) == 2)
    assert [topic for topic, _ in producers.acked()] == ["events.order", "events.order"]


@pytest.mark.asyncio
async def test_an_unsubscribed_topic_sends_nothing(node, wire, trading):
    actor = node.actor()
    await node.started(actor)
    node.publish(trading.submitted(trading.order()), topic="data.quotes.SIM")
    assert actor.qsize() == 0
    marker = trading.submitted(trading.order())
    node.publish(marker)
    await wire.read(1)
    await node.stopped(actor)
    records = await wire.drain()
    assert [wire.decode(value)["client_order_id"] for _, value in records] == [marker.client_order_id.value]


@pytest.mark.asyncio
async def test_a_tuple_is_sent_element_by_element(node, wire, trading):
    actor = node.actor()
    await node.started(actor)
    first, second = (trading.submitted(trading.order()) for _ in range(2))
    position, _ = trading.position(cached=False)

    class Items(tuple):
        pass

    node.publish((first, position), Items((second,)), (), [first])
    await wire.read(3)
    await until(lambda: node.errors())
    await node.stopped(actor)
    records = await wire.drain()
    assert sorted(topic for topic, _ in records) == ["events.order", "events.order", "states.position"]
    assert node.errors()[0].startswith("Error on sending object\nTypeError(Cannot serialize object `list`.)")


@pytest.mark.asyncio
async def test_a_failing_event_leaves_its_state_to_be_sent(node, wire, trading, monkeypatch):
    subjects = dict(serializer_module._AVRO_TO_SUBJECT_MAP)
    del subjects["OrderFilled"]
    monkeypatch.setattr(serializer_module, "_AVRO_TO_SUBJECT_MAP", subjects)
    actor = node.actor()
    await node.started(actor)
    event, order, _, _ = pair_of_order(trading, "filled")
    node.publish(event)
    records = await wire.read(1)
    assert [topic for topic, _ in records] == ["states.order"]
    assert node.errors()[0].startswith("Error on sending object\nTypeError(Cannot get subject for class `OrderFilled`)")


class PlainSubclass(KafkaPubSub):
    """A host-language subclass that overrides nothing."""


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", [KafkaPubSub, PlainSubclass])
async def test_a_send_without_a_producer_is_logged_and_ends_the_pair(node, producers, trading, kind):
    # Never started: no producer. The send fails at once, and its line counts
    # what of the item was not sent with it, for a subclass too.
    actor = node.actor(kind)
    event, order, _, _ = pair_of_order(trading, "filled")
    with pytest.raises(RuntimeError, match="^the Kafka producer is not started$"):
        await asyncio.wait_for(actor._relay((event, order)), 5)
    (error,) = node.errors()
    assert error.startswith(
        "Error on sending object to Kafka topic events.order; 1 later object of the item not sent\n"
        "RuntimeError(the Kafka producer is not started)\n"
        "Traceback (most recent call last):\n"
    )
    assert producers.calls == []  # the order was not sent


@pytest.mark.asyncio
async def test_detect_topic_override_is_used_as_the_topic(node, producers, trading):
    topic = f"kestrom-test-custom-{uuid.uuid4().hex[:8]}"

    class Routed(KafkaPubSub):
        def detect_topic(self, obj):
            return topic if isinstance(obj, type(order)) else super().detect_topic(obj)

    actor = node.actor(Routed)
    await node.started(actor)
    event, order, _, _ = pair_of_order(trading, "filled")
    node.publish(event)
    await until(lambda: len(producers.acked()) == 2)
    assert producers.acked() == [("events.order", node.key), (topic, node.key)]


@pytest.mark.asyncio
async def test_a_detect_topic_override_of_another_type_ends_the_send_silently(node, producers, trading):
    class Numbered(KafkaPubSub):
        def detect_topic(self, obj):
            return 7

    actor = node.actor(Numbered)
    await node.started(actor)
    with pytest.raises(TypeError, match="Expected str, got int"):
        await actor._send(trading.submitted(trading.order()))
    assert producers.calls == [] and node.errors() == []


# --- detect_topic and pairing as tables ---------------------------------------


def _objects():
    node = Node("127.0.0.1:1", "http://127.0.0.1:1")
    trading = Trading(node)
    order = trading.order()
    position, fill = trading.position()
    return [
        ("OrderInitialized", order.init_event, "events.order"),
        ("OrderFilled", trading.venue.filled(order, fo._qty("1"), fo._px("0.7")), "events.order"),
        ("PositionChanged", trading.position_changed(position, fill), "events.position"),
        ("MarketOrder", order, "states.order"),
        ("Position", position, "states.position"),
        ("object", object(), "general"),
        ("None", None, "general"),
        ("ClientOrderId", ClientOrderId("O-1"), "general"),
    ]


OBJECTS = _objects()


@pytest.mark.parametrize("label, obj, topic", OBJECTS, ids=[case[0] for case in OBJECTS])
def test_detect_topic(label, obj, topic):
    assert KafkaPubSub(KafkaConfig()).detect_topic(obj) == topic


@pytest.mark.parametrize(
    "which, cached, paired",
    [
        ("initialized", True, False),
        ("submitted", True, False),
        ("accepted", True, True),
        ("accepted", False, False),
        ("filled", True, True),
        ("position-changed", True, True),
        ("position-changed", False, False),
        ("order", True, False),
        ("position", True, False),
        ("other", True, False),
    ],
)
def test_wrap_message_pairs_events_with_the_cached_state(which, cached, paired):
    node = Node("127.0.0.1:1", "http://127.0.0.1:1")
    trading = Trading(node)
    actor = node.actor()
    order = trading.order(cached=cached)
    position, fill = trading.position(cached=cached)
    obj, state = {
        "initialized": (order.init_event, order),
        "submitted": (trading.venue.submitted(order), order),
        "accepted": (trading.venue.accepted(order), order),
        "filled": (trading.venue.filled(order, fo._qty("1"), fo._px("0.7")), order),
        "position-changed": (trading.position_changed(position, fill), position),
        "order": (order, None),
        "position": (position, None),
        "other": (object(), None),
    }[which]
    item = actor.wrap_message(obj)
    if paired:
        assert type(item) is tuple and item[0] is obj and item[1] is state
    else:
        assert item is obj
    assert actor.wrap_message(None) is None


@pytest.mark.parametrize(
    "found, error",
    [("O-1", "Cannot convert str to nautilus_trader.model.identifiers.ClientOrderId"), (None, "client_order_id")],
)
def test_wrap_message_checks_the_id_it_asks_the_cache_with(found, error):
    node = Node("127.0.0.1:1", "http://127.0.0.1:1")
    actor = node.actor()

    class Odd(OrderAccepted):
        client_order_id = found

    # None goes to the cache, which refuses it.
    with pytest.raises(TypeError, match=error):
        actor.wrap_message(Odd.__new__(Odd))


@pytest.mark.asyncio
async def test_python_overrides_are_reached_from_the_bus_the_drain_and_the_send(node, producers, trading):
    calls = []

    class Python(KafkaPubSub):
        def wrap_message(self, obj):
            calls.append("wrap_message")
            return super().wrap_message(obj)

        def relay(self, obj):
            calls.append("relay")
            super().relay(obj)

        def detect_topic(self, obj):
            calls.append("detect_topic")
            return super().detect_topic(obj)

    actor = node.actor(Python)
    await node.started(actor)
    node.publish(trading.submitted(trading.order()))
    await until(lambda: producers.acked())
    assert calls == ["wrap_message", "relay", "detect_topic"]


@pytest.mark.asyncio
async def test_relay_schedules_one_task_and_returns(node):
    actor = node.actor()
    await node.started(actor)
    before = asyncio.all_tasks()
    assert actor.relay(object()) is None
    (task,) = asyncio.all_tasks() - before
    assert task.get_coro().__qualname__ == "KafkaPubSub._relay" and not task.done()
    assert node.errors() == []  # nothing serialized yet
    await until(task.done)
    assert task.result() is None and len(node.errors()) == 1


# --- lifecycle ------------------------------------------------------------------


@pytest.mark.asyncio
async def test_restart_builds_a_new_producer(node, wire, producers, trading):
    actor = node.actor()
    await node.started(actor)
    node.publish(trading.submitted(trading.order()))
    await wire.read(1)
    await node.stopped(actor)
    first = producers.instances[0]
    assert first._closed
    actor.reset()
    await node.started(actor, times=2)
    node.publish(trading.submitted(trading.order()))
    await wire.read(2)
    assert len(producers.instances) == 2 and producers.instances[1] is not first
    assert not producers.instances[1]._closed
    assert [key for _, key in producers.acked()] == [node.key, node.key]


@pytest.mark.asyncio
async def test_a_producer_that_cannot_start_is_logged_and_the_actor_still_stops(schema_registry_url):
    dead = Node(_closed_port(), schema_registry_url)
    actor = dead.actor()
    actor.start()
    await until(lambda: dead.errors(), timeout=TIMEOUT)
    (error,) = dead.errors()
    assert error.startswith("Kafka pubsub failed to start its producer\nKafkaConnectionError(")
    assert "Traceback (most recent call last):" in error
    assert dead.count("Kafka pubsub started") == 0
    await dead.stopped(actor)
    assert dead.count("Kafka pubsub stopped") == 1


@pytest.mark.asyncio
async def test_a_producer_that_cannot_be_built_fails_sends_at_once_and_the_actor_still_stops(node, trading):
    # aiokafka refuses "SSL" without an SSL context (the configuration would
    # refuse it too; construct() skips the check).
    config = KafkaConfig.construct(
        schema_registry=node.registry_url, bootstrap_servers=node.bootstrap, security_protocol="SSL"
    )
    actor = KafkaPubSub(config)
    actor.register_base(node.trader_id, node.msgbus, node.cache, node.clock, node.logger)
    node.actors.append(actor)
    actor.start()
    await until(lambda: node.errors())
    assert node.errors()[0].startswith("Kafka pubsub failed to start its producer\nValueError(")
    node.publish(trading.submitted(trading.order()))
    await until(lambda: len(node.errors()) == 2, timeout=5)
    assert node.errors()[1].startswith(
        "Error on sending object to Kafka topic events.order\nRuntimeError(the Kafka producer is not started)\n"
    )
    await node.stopped(actor)
    assert node.lines()[-1] == ("INF", "Kafka pubsub stopped")


@pytest.mark.asyncio
@pytest.mark.parametrize("start_takes", [0.5, 3.0])
async def test_sends_wait_for_the_first_start_up_to_the_request_timeout(
    node, wire, producers, trading, monkeypatch, start_takes
):
    # Published in the turn of the start: the send waits for the producer's
    # start, up to the producer's request time-out (1 s here), then fails.
    producers.extra = {"request_timeout_ms": 1000}

    class SlowStart(kafka_module.AIOKafkaProducer):
        async def start(self):
            await asyncio.sleep(start_takes)
            await super().start()

    monkeypatch.setattr(kafka_module, "AIOKafkaProducer", SlowStart)
    actor = node.actor()
    actor.start()
    began = time.monotonic()
    node.publish(trading.submitted(trading.order()))
    if start_takes < 1:
        await wire.read(1)
        assert node.errors() == []
    else:
        await until(lambda: node.errors())
        assert 0.9 < time.monotonic() - began < start_takes
        (error,) = node.errors()
        assert error.startswith(
            "Error on sending object to Kafka topic events.order\nRuntimeError(the Kafka producer is not started)\n"
        )
        await until(lambda: node.count("Kafka pubsub started") == 1)
        node.publish(trading.submitted(trading.order()))
        await wire.read(1)
    assert len(await wire.drain()) == 1
    await node.stopped(actor)


def _closed_port():
    import socket

    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return f"127.0.0.1:{sock.getsockname()[1]}"


@pytest.fixture
def private_broker(tmp_path):
    """A broker of the test's own, which the test may stop and start again."""
    directory = tmp_path / "broker"
    _broker("install", timeout=900)
    address = _broker("start", str(directory), timeout=300).strip().splitlines()[-1]
    state = {"address": address, "directory": str(directory)}
    yield state
    _broker("stop", str(directory), timeout=120)


@pytest.mark.asyncio
async def test_a_broker_that_stops_mid_run_fails_sends_loudly_and_the_node_goes_on(
    private_broker, producers, schema_registry_url
):
    node = Node(private_broker["address"], schema_registry_url)
    producers.extra = {"request_timeout_ms": 3000}
    trading = Trading(node)
    actor = node.actor()
    await node.started(actor)
    node.publish(trading.submitted(trading.order()))
    await until(lambda: len(producers.acked()) == 1)

    await asyncio.get_running_loop().run_in_executor(
        None, lambda: _broker("stop", private_broker["directory"], timeout=120)
    )
    event, order, _, _ = pair_of_order(trading, "filled")
    node.publish(event)
    await until(lambda: node.errors(), timeout=TIMEOUT)
    (error,) = node.errors()
    heading, exception, trace = error.split("\n", 2)
    assert heading == "Error on sending object to Kafka topic events.order; 1 later object of the item not sent"
    assert issubclass(getattr(aiokafka.errors, exception.split("(")[0]), KafkaError)  # the client's own
    assert trace.startswith("Traceback (most recent call last):\n")
    # The pair ended there: its order was never handed to the producer.
    assert [call[:2] for call in producers.calls[2:]] == [("send", "events.order")]

    await asyncio.get_running_loop().run_in_executor(
        None, lambda: _broker("start", private_broker["directory"], timeout=300)
    )
    node.publish(trading.submitted(trading.order()))
    await until(lambda: len(producers.acked()) == 2, timeout=TIMEOUT)
    assert producers.acked()[1] == ("events.order", node.key)

    # A stop while the broker is away still completes.
    await asyncio.get_running_loop().run_in_executor(
        None, lambda: _broker("stop", private_broker["directory"], timeout=120)
    )
    await node.stopped(actor)
    assert producers.instances[0]._closed


# --- bursts -----------------------------------------------------------------------


@pytest.mark.asyncio
async def test_a_burst_of_20000_events_is_delivered_whole(node, wire, trading):
    actor = node.actor()
    await node.started(actor)
    events = [trading.submitted(trading.order(cached=False)) for _ in range(20_000)]
    node.publish(*events)  # one go: the queue overflows into waiting puts
    records = await wire.read(len(events), timeout=180)
    assert node.errors() == []
    assert len(records) == len(events)
    sent = {wire.decode(value)["client_order_id"] for _, value in records}
    assert sent == {event.client_order_id.value for event in events}


@pytest.mark.asyncio
async def test_records_of_a_burst_keep_their_order(node, wire, trading):
    # Once the registry client knows the schema (the first record), nothing
    # but the window makes a send task wait before it reaches the producer:
    # the tasks must then reach it in the order the bus delivered.
    actor = node.actor()
    await node.started(actor)
    events = [trading.submitted(trading.order(cached=False)) for _ in range(3_001)]
    node.publish(events[0])
    await wire.read(1)
    # The burst comes in pieces, as the loop runs between them: send tasks
    # arrive while others are waiting for the window.
    for start in range(1, len(events), 50):
        node.publish(*events[start : start + 50])
        await asyncio.sleep(0)
    records = await wire.read(len(events), timeout=120)
    sent = [wire.decode(value)["client_order_id"] for _, value in records]
    assert sent == [event.client_order_id.value for event in events]


# --- references ---------------------------------------------------------------------


@pytest.mark.asyncio
async def test_sending_keeps_no_reference_to_what_it_sent(node, producers, trading):
    actor = node.actor()
    await node.started(actor)
    event, order, _, _ = pair_of_order(trading, "filled")
    gc.collect()
    before = sys.getrefcount(event), sys.getrefcount(order)
    for _ in range(50):
        node.publish(event)
    await until(lambda: len(producers.acked()) == 100)
    await asyncio.sleep(0.05)
    gc.collect()
    assert (sys.getrefcount(event), sys.getrefcount(order)) == before


@pytest.mark.asyncio
async def test_the_collector_sees_what_the_window_and_the_start_hold(monkeypatch, schema_registry_url):
    # The futures a started actor's window and producer start hold lead back,
    # through their callbacks, to the tasks that hold the actor: each must
    # show the collector all it holds, or such a cycle is never collected.
    built = []

    class Producer:
        def __init__(self, *args, **kwargs):
            built.append(self)

        async def start(self):
            pass

        async def stop(self):
            pass

    monkeypatch.setattr(kafka_module, "AIOKafkaProducer", Producer)
    node = Node("127.0.0.1:1", schema_registry_url)
    actor = node.actor()
    actor.start()
    await until(lambda: built)
    held = {
        type(referent).__name__: [type(field) for field in gc.get_referents(referent)]
        for referent in gc.get_referents(actor)
        if type(referent).__module__ == "kestrom.infrastructure.kafka"
    }
    assert held == {
        "SendWindow": [collections.deque],
        "ProducerStart": [Producer, asyncio.Future, asyncio.Future],
    }
    await node.close()


def test_actors_in_reference_cycles_are_collected():
    # In a fresh interpreter: a release or clear that goes wrong crashes it.
    status, out, err = run_isolated(
        """
        import gc, weakref
        from kestrom.config.actors import KafkaConfig
        from kestrom.infrastructure.kafka import KafkaPubSub
        class Cyclic(KafkaPubSub):
            pass
        gone = []
        for _ in range(200):
            actor = Cyclic(KafkaConfig())
            actor.me = actor
            gone.append(weakref.ref(actor))
            del actor
        gc.collect()
        for _ in range(200):
            KafkaPubSub(KafkaConfig())
            KafkaPubSub.__new__(KafkaPubSub)
        print(sum(ref() is not None for ref in gone))
        """
    )
    assert (status, out.strip()) == (0, "0"), err
