"""The override look-up on the per-message paths allocates nothing.

A Python subclass's hooks are found and called by the native entries on
every message: PubSub's wrap_message (from the bus handler `_handle_data`)
and relay (from the drain loop), AvroSerializer's conversions (from
`serialize`). Each case runs the same sequence of calls on Python-subclass
instances and on native instances, whose entries run no look-up at all, and
counts the allocation requests of each call with the probe allocator hook:
the typical (median) count must be the same on both sides. (The median, as
the interpreter's free lists and caches now and then make one call on either
side allocate more; a look-up that allocates does so on every call.) Each case is one of the look-up's
remembered states being disturbed between calls: an instance attribute
written, two instances with attribute dictionaries, two subclasses.
"""
import asyncio
import statistics

import pytest

import kestrom.serialization.avro.serializer as serializer_module
from fixtures.framework_objects import event_cases
from fixtures.framework_objects import order_cases
from fixtures.framework_objects import position_cases
from kestrom.actors.pubsub import PubSub
from kestrom.config.actors import PubSubConfig
from kestrom.serialization.avro.serializer import AvroSerializer
from kestrom_probes.binding_probe import count_allocations
from kestrom_probes.pubsub_probe import RecordingPubSub
from pubsub_support import Node

CALLS = 100  # the framework queue grows its deque at the same calls on either side


def typical(counts):
    return statistics.median_low(counts)


# --- the Python subclasses ------------------------------------------------------


class Relay(PubSub):
    """wrap_message and relay written in Python, allocating nothing themselves."""

    def wrap_message(self, obj):
        return obj

    def relay(self, obj):
        self.last = obj

    def connect(self):
        pass

    def disconnect(self):
        pass


class OtherRelay(Relay):
    pass


class PlainSerializer(AvroSerializer):
    """Overrides nothing: every conversion runs the class's own body."""


class OtherPlainSerializer(AvroSerializer):
    pass


# --- the three disturbances ----------------------------------------------------------
#
# Each yields, per call, the object to call on; `between` runs before each
# call, outside the count. Storing the value a dictionary already holds leaves
# its version as it is, so the written case writes two values in turn.


def attribute_written(make):
    instance = make(0)
    values = [object(), object()]
    for index in range(CALLS):
        yield instance, lambda index=index: setattr_if_possible(instance, values[index % 2])


def two_instances(make):
    first, second = make(0), make(0)
    for index in range(CALLS):
        yield (first, second)[index % 2], None


def two_subclasses(make):
    first, second = make(0), make(1)
    for index in range(CALLS):
        yield (first, second)[index % 2], None


def setattr_if_possible(instance, value):
    if hasattr(instance, "__dict__"):
        instance.value = value


CASES = {"instance attribute written": attribute_written, "two instances": two_instances,
         "two subclasses": two_subclasses}


def prepared(case, make):
    """The case's calls, with every instance given an attribute dictionary that holds something."""
    calls = list(case(make))
    for instance, _ in calls:
        setattr_if_possible(instance, None)
    return calls


# --- PubSub ----------------------------------------------------------------------------


@pytest.fixture
def node():
    return Node()


def relay_maker(node, python):
    def make(variant):
        kind = (Relay, OtherRelay)[variant] if python else RecordingPubSub
        actor = node.register(kind(PubSubConfig(topic_filters=["events.order*"])))
        if not python:
            actor.relayed = None  # count only: the Python relay keeps nothing either
        return actor
    return make


def handler_counts(calls, obj):
    counts = []
    for actor, between in calls:
        if between is not None:
            between()
        counts.append(count_allocations(actor._handle_data, obj))
    return counts


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_wrap_message_from_the_bus_handler(node, case):
    obj = object()
    python = handler_counts(prepared(case, relay_maker(node, True)), obj)
    native = handler_counts(prepared(case, relay_maker(node, False)), obj)
    assert typical(python) == typical(native), (python, native)


async def settled(actors):
    while any(actor.qsize() for actor in actors):
        await asyncio.sleep(0)


def drain_counts(loop, calls, obj):
    """One item per call through the bus handler, then the loop runs until every
    drain task has relayed it; the count covers the loop's run."""
    actors = list({id(actor): actor for actor, _ in calls}.values())
    loop.run_until_complete(start(actors))
    loop.run_until_complete(settled(actors))
    counts = []
    for actor, between in calls:
        if between is not None:
            between()
        actor._handle_data(obj)
        counts.append(count_allocations(loop.run_until_complete, settled([actor])))
    for actor in actors:
        actor.stop()
    loop.run_until_complete(asyncio.sleep(0))
    return counts


async def start(actors):
    for actor in actors:
        actor.start()
    await asyncio.sleep(0)  # the drain tasks begin waiting


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_relay_from_the_drain_loop(node, case):
    obj = object()
    loop = asyncio.new_event_loop()
    try:
        python = drain_counts(loop, prepared(case, relay_maker(node, True)), obj)
        native = drain_counts(loop, prepared(case, relay_maker(node, False)), obj)
    finally:
        loop.close()
    assert typical(python) == typical(native), (python, native)


# --- AvroSerializer -----------------------------------------------------------------


class Client:
    def __init__(self, address):
        self.address = address


class Encoder:
    """Stands in for the registry client's message serializer: answers at once."""

    def __init__(self, client):
        pass

    async def encode_record_with_schema(self, subject, schema, record):
        return b"\x00\x00\x00\x00\x01"


@pytest.fixture
def stand_ins(monkeypatch):
    monkeypatch.setattr(serializer_module, "AsyncSchemaRegistryClient", Client)
    monkeypatch.setattr(serializer_module, "AsyncAvroMessageSerializer", Encoder)


def serializer_maker(python):
    def make(variant):
        kind = (PlainSerializer, OtherPlainSerializer)[variant] if python else AvroSerializer
        return kind("http://127.0.0.1:1")
    return make


def run_to_end(coroutine):
    try:
        coroutine.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("serialize suspended")


def serialize_counts(calls, obj):
    counts = []
    for serializer, between in calls:
        if between is not None:
            between()
        coroutine = serializer.serialize(obj)
        counts.append(count_allocations(run_to_end, coroutine))
    return counts


OBJECTS = {
    "order": dict(order_cases())["LimitOrder-initialized"],
    "event": dict(event_cases())["OrderFilled"],
    "position": dict(position_cases())["Position-open"],
}


@pytest.mark.asyncio
@pytest.mark.parametrize("obj", OBJECTS.values(), ids=OBJECTS.keys())
@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
async def test_conversions_from_serialize(stand_ins, case, obj):
    python = serialize_counts(prepared(case, serializer_maker(True)), obj)
    native = serialize_counts(prepared(case, serializer_maker(False)), obj)
    assert typical(python) == typical(native), (python, native)
