"""What a relay actor holds and lets go: references to relayed objects,
memory over long runs, the actor itself over restarts, and the cycle through
its drain task."""
import asyncio
import gc
import sys
import tracemalloc
import weakref

import pytest

from kestrom.config.actors import PubSubConfig
from kestrom_probes.pubsub_probe import RecordingPubSub
from pubsub_support import Node
from pubsub_support import PythonRelay
from pubsub_support import run_isolated
from pubsub_support import spin
from pubsub_support import until


class Counting(PythonRelay):
    """Relays without keeping anything."""

    def __init__(self, config):
        super().__init__(config)
        self.relay_count = 0

    def relay(self, obj):
        self.relay_count += 1


class Raising(Counting):
    def relay(self, obj):
        self.relay_count += 1
        raise ValueError("refused")


def make_native(config):
    actor = RecordingPubSub(config)
    actor.relayed = None
    return actor


@pytest.fixture()
def node():
    return Node()


async def feed(node, actor, obj, count, batch=5000):
    """Publishes `obj` `count` times in batches, each drained before the next."""
    done = actor.relay_count
    while count > 0:
        step = min(batch, count)
        for _ in range(step):
            node.publish(obj)
        done += step
        count -= step
        await until(lambda: actor.relay_count == done)


@pytest.mark.asyncio
@pytest.mark.parametrize("make", [make_native, Counting])
async def test_relayed_objects_are_released(node, make):
    actor = node.actor(make)
    actor.start()
    obj = object()
    before = sys.getrefcount(obj)
    await feed(node, actor, obj, 20_000)
    for _ in range(10_050):  # past the queue's bound: 50 waiting put tasks
        node.publish(obj)
    await until(lambda: actor.relay_count == 30_050)
    await spin()
    assert sys.getrefcount(obj) == before


@pytest.mark.asyncio
async def test_objects_whose_relay_failed_are_released(node):
    actor = node.actor(Raising)
    actor.start()
    obj = object()
    before = sys.getrefcount(obj)
    await feed(node, actor, obj, 200, batch=50)
    node.records.clear()  # the error lines hold text only, but many of them
    assert sys.getrefcount(obj) == before


@pytest.mark.asyncio
@pytest.mark.parametrize("make", [make_native, Counting])
async def test_memory_stays_flat_over_100000_messages(node, make):
    actor = node.actor(make)
    actor.start()
    obj = object()
    await feed(node, actor, obj, 10_000)  # warm up caches and the queue's blocks
    gc.collect()
    tracemalloc.start()
    try:
        start = tracemalloc.get_traced_memory()[0]
        await feed(node, actor, obj, 100_000)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()
    assert grown < 64 * 1024  # a leak of one small object per message is 3 MB or more


@pytest.mark.asyncio
async def test_restarts_do_not_accumulate_references_to_the_actor(node):
    actor = node.actor()

    async def cycle():
        actor.on_start()
        await spin()
        actor.on_stop()
        await until(actor.get_run_queue_task().done)

    await cycle()
    after_first = sys.getrefcount(actor)
    for _ in range(20):
        await cycle()
    assert sys.getrefcount(actor) == after_first


@pytest.mark.parametrize("ending", ["stopped", "pending", "killed"])
def test_an_actor_held_only_by_its_drain_task_is_collected(ending):
    # Not registered and without topic filters, so that nothing but the
    # test and the drain task refers to the actor.
    loop = asyncio.new_event_loop()
    actor = Counting(PubSubConfig(topic_filters=[]))

    async def run():
        actor.on_start()
        await spin()
        if ending == "stopped":
            actor.on_stop()
        elif ending == "killed":
            actor.get_run_queue_task().cancel()
        await spin()

    loop.run_until_complete(run())
    assert actor.get_run_queue_task().done() is (ending != "pending")
    loop.close()  # drops the loop's handle of a pending drain task
    alive = weakref.ref(actor)
    del actor
    gc.collect()
    assert alive() is None


def test_the_collector_sees_every_field_the_actor_holds():
    # A field the collector does not visit keeps a cycle through it alive.
    from nautilus_trader.common.queue import Queue

    loop = asyncio.new_event_loop()
    config = PubSubConfig(topic_filters=[])
    filters = config.topic_filters
    actor = Counting(config)

    async def start():
        actor.on_start()
        return asyncio.get_running_loop()

    running = loop.run_until_complete(start())
    referents = gc.get_referents(actor)
    held = [filters, running, actor.get_run_queue_task()]
    assert [any(r is obj for r in referents) for obj in held] == [True] * len(held)
    assert any(type(r) is Queue for r in referents)
    actor.on_stop()
    loop.run_until_complete(spin())
    loop.close()


RELEASED_WAITING_PUT = """
import asyncio, gc
from kestrom.config.actors import PubSubConfig
from kestrom_probes.pubsub_probe import RecordingPubSub

kept = []

class KeepingLoop(asyncio.SelectorEventLoop):
    # Keeps the waiting put's coroutine instead of running it.
    def create_task(self, coro, **kwargs):
        if coro.__qualname__ == "PubSub._handle_data.<locals>.put":
            kept.append(coro)
            return None
        return super().create_task(coro, **kwargs)

async def main():
    actor = RecordingPubSub(PubSubConfig(topic_filters=None))
    try:
        actor.on_start()  # takes the loop, then refuses the filters
    except TypeError:
        pass
    for item in range(10001):  # the last one waits for a place
        actor._handle_data(item)
    del actor
    gc.collect()
    kept.clear()  # the coroutine held the last reference to the actor

loop = KeepingLoop()
loop.run_until_complete(main())
loop.close()
print("released")
"""


def test_a_waiting_put_released_unrun_counts_down_before_it_lets_the_actor_go():
    # Run under valgrind (scripts/test-memcheck traces this process): the
    # count must not be written after the actor it counts for is freed.
    status, out, err = run_isolated(RELEASED_WAITING_PUT)
    assert status == 0, err
    assert out.splitlines()[-1] == "released"
