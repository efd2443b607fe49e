"""Messages per second through a relay actor's bus handler and drain loop.

Each actor is registered with a real MessageBus, Cache and Logger, started
through the framework on a running asyncio loop, and fed batches of objects
through its handler `_handle_data` (and, in the second column, through
`MessageBus.publish`); a batch counts once its drain task has relayed every
object. Rows:

- native PubSub subclass: `kestrom_probes.pubsub_probe.RecordingPubSub`, whose
  `wrap_message` and `relay` are native table entries (as in KafkaPubSub);
- Python PubSub subclass: `wrap_message` and `relay` written in Python, run
  through PubSub's override look-up;
- plain-Python Actor: a Python subclass of the framework's Actor doing the
  same (handler, framework Queue, drain coroutine awaiting `get()`), the
  reference the ratios are taken against.

Then the cost of an idle actor: CPU time per wall-clock second while its
drain task waits on an empty queue.

Run: .venv/bin/python bench/bench_pubsub.py [--messages N] [--repeats R]
"""
import argparse
import asyncio
import collections
import time

from nautilus_trader.cache.cache import Cache
from nautilus_trader.common.actor import Actor
from nautilus_trader.common.clock import LiveClock
from nautilus_trader.common.logging import Logger
from nautilus_trader.common.logging import LogLevel
from nautilus_trader.common.queue import Queue
from nautilus_trader.model.identifiers import TraderId
from nautilus_trader.msgbus.bus import MessageBus

from kestrom.actors.pubsub import PubSub
from kestrom.config.actors import PubSubConfig
from kestrom_probes.pubsub_probe import RecordingPubSub

TOPIC = "events.order.BENCH"
BATCH = 5000  # below the queue's bound of 10000, so nothing overflows


class PythonPubSub(PubSub):
    def __init__(self, config):
        super().__init__(config)
        self.relay_count = 0

    def wrap_message(self, obj):
        return obj

    def relay(self, obj):
        self.relay_count += 1

    def connect(self):
        pass

    def disconnect(self):
        pass


class PlainActor(Actor):
    """What PubSub does, written as a plain-Python framework actor."""

    def __init__(self, config):
        super().__init__(config)
        self.topic_filters = config.topic_filters
        self._queue = Queue(maxsize=10000)
        self._loop = None
        self._run_queues_task = None
        self._relaying = False
        self.relay_count = 0

    def on_start(self):
        self._loop = asyncio.get_running_loop()
        self._relaying = True
        for topic in self.topic_filters:
            self.msgbus.subscribe(topic, self._handle_data, priority=1)
        self._run_queues_task = self._loop.create_task(self._run())
        self._log.debug(f"Scheduled {self._run_queues_task}")

    def on_stop(self):
        if self._relaying:
            self._relaying = False
            self._queue.put_nowait(None)

    def wrap_message(self, obj):
        return obj

    def relay(self, obj):
        self.relay_count += 1

    def _handle_data(self, obj):
        message = self.wrap_message(obj)
        try:
            self._queue.put_nowait(message)
        except asyncio.QueueFull:
            self._log.warning(f"Blocking on `_queue.put` as message_queue full at {self._queue.qsize()} items.")
            self._loop.create_task(self._queue.put(message))

    async def _run(self):
        self._log.debug(f"Message queue processing starting (qsize={self._queue.qsize()})...")
        try:
            while self._relaying:
                message = await self._queue.get()
                if message is not None:
                    self.relay(message)
        except asyncio.CancelledError:
            self._log.debug(f"Message queue processing stopped (qsize={self._queue.qsize()}).")
        self._log.debug(f"Message queue exit (qsize={self._queue.qsize()})...")


def make_native(config):
    actor = RecordingPubSub(config)
    actor.relayed = None  # count only, as the Python rows do
    return actor


ROWS = [
    ("native PubSub subclass", make_native),
    ("Python PubSub subclass", PythonPubSub),
    ("plain-Python Actor", PlainActor),
]


class Node:
    def __init__(self):
        self.clock = LiveClock()
        self.logger = Logger(clock=self.clock, level_stdout=LogLevel.ERROR)
        self.trader_id = TraderId("BENCH-001")
        self.msgbus = MessageBus(trader_id=self.trader_id, clock=self.clock, logger=self.logger)
        self.cache = Cache(database=None, logger=self.logger)

    def started(self, make):
        actor = make(PubSubConfig(topic_filters=[TOPIC]))
        actor.register_base(self.trader_id, self.msgbus, self.cache, self.clock, self.logger)
        actor.start()
        return actor


async def drained(actor, target):
    while actor.relay_count < target:
        await asyncio.sleep(0)


async def rate(node, make, messages, via_bus):
    """Messages per second for one actor, handler call to relay."""
    actor = node.started(make)
    await asyncio.sleep(0)  # let the drain task start
    batch = [object() for _ in range(BATCH)]
    if via_bus:
        publish = node.msgbus.publish
        feed = lambda: collections.deque(map(publish, [TOPIC] * BATCH, batch), 0)  # noqa: E731
    else:
        handler = actor._handle_data
        feed = lambda: collections.deque(map(handler, batch), 0)  # noqa: E731
    target = 0
    start = time.perf_counter()
    while target < messages:
        feed()
        target += BATCH
        await drained(actor, target)
    elapsed = time.perf_counter() - start
    actor.stop()
    await asyncio.sleep(0)
    # The bus keeps its subscriptions after a stop; a fresh bus per run keeps
    # the runs apart.
    node.msgbus = MessageBus(trader_id=node.trader_id, clock=node.clock, logger=node.logger)
    return target / elapsed


async def idle_cost(node, make, seconds):
    """CPU seconds per wall-clock second with one idle started actor."""
    actor = node.started(make) if make is not None else None
    cpu = time.process_time()
    wall = time.perf_counter()
    await asyncio.sleep(seconds)
    cost = (time.process_time() - cpu) / (time.perf_counter() - wall)
    if actor is not None:
        actor.stop()
        await asyncio.sleep(0.01)
    return cost


async def main(messages, repeats, idle_seconds):
    node = Node()
    best = {(name, via_bus): 0.0 for name, _ in ROWS for via_bus in (False, True)}
    for _ in range(repeats):  # interleaved, best of each
        for name, make in ROWS:
            for via_bus in (False, True):
                best[name, via_bus] = max(best[name, via_bus], await rate(node, make, messages, via_bus))
    reference = {via_bus: best["plain-Python Actor", via_bus] for via_bus in (False, True)}
    print(f"{messages} messages per run, best of {repeats} runs")
    print(f"{'actor':<26}{'_handle_data msg/s':>20}{'ratio':>8}{'bus.publish msg/s':>20}{'ratio':>8}")
    for name, _ in ROWS:
        direct, bus = best[name, False], best[name, True]
        print(f"{name:<26}{direct:>20,.0f}{direct / reference[False]:>8.2f}{bus:>20,.0f}{bus / reference[True]:>8.2f}")
    print()
    print(f"idle cost over {idle_seconds:.1f} s (CPU seconds per second)")
    print(f"{'no actor started':<26}{await idle_cost(node, None, idle_seconds):>8.2f}")
    for name, make in ROWS:
        print(f"{name:<26}{await idle_cost(node, make, idle_seconds):>8.2f}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--messages", type=int, default=500_000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--idle-seconds", type=float, default=2.0)
    arguments = parser.parse_args()
    asyncio.run(main(arguments.messages, arguments.repeats, arguments.idle_seconds))
