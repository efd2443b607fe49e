"""A small trading node for the relay actor tests: a real MessageBus, Cache,
clock and Logger whose records are captured, and relay actors registered
with it the way a trader registers its actors."""
import asyncio
import subprocess
import sys
import textwrap

from nautilus_trader.cache.cache import Cache
from nautilus_trader.common.clock import LiveClock
from nautilus_trader.common.logging import Logger
from nautilus_trader.common.logging import LogLevel
from nautilus_trader.model.identifiers import TraderId
from nautilus_trader.msgbus.bus import MessageBus

from kestrom.actors.pubsub import PubSub
from kestrom.config.actors import PubSubConfig
from kestrom_probes.pubsub_probe import RecordingPubSub

TOPIC = "events.order.S-001"
FILTERS = ["events.order*"]

# The framework's own lines about a component's state, left out of the
# lines the relay core logs.
_STATE_LINES = {"INITIALIZED.", "READY.", "STARTING...", "RUNNING.", "STOPPING...", "STOPPED."}


class Node:
    def __init__(self):
        self.clock = LiveClock()
        self.logger = Logger(clock=self.clock, level_stdout=LogLevel.CRITICAL)
        self.records = []
        self.logger.register_sink(self.records.append)
        self.trader_id = TraderId("TESTER-001")
        self.msgbus = MessageBus(trader_id=self.trader_id, clock=self.clock, logger=self.logger)
        self.cache = Cache(database=None, logger=self.logger)

    def register(self, actor):
        actor.register_base(self.trader_id, self.msgbus, self.cache, self.clock, self.logger)
        return actor

    def actor(self, kind=RecordingPubSub, topic_filters=FILTERS):
        return self.register(kind(PubSubConfig(topic_filters=topic_filters)))

    def lines(self, actor):
        """(level, text) of every line the actor logged, framework state lines left out."""
        return [
            (record["level"], record["msg"])
            for record in self.records
            if record["component"] == str(actor.id) and record["msg"] not in _STATE_LINES
        ]

    def publish(self, *objects, topic=TOPIC):
        for obj in objects:
            self.msgbus.publish(topic, obj)


class PythonRelay(PubSub):
    """A host-language relay actor: every hook written in Python."""

    def __init__(self, config):
        super().__init__(config)
        self.relayed = []
        self.calls = []

    def wrap_message(self, obj):
        return obj

    def relay(self, obj):
        self.relayed.append(obj)

    def connect(self):
        self.calls.append("connect")

    def disconnect(self):
        self.calls.append("disconnect")


def relayed(actor):
    return list(actor.relayed)


def connects(actor):
    return actor.connects if isinstance(actor, RecordingPubSub) else actor.calls.count("connect")


def disconnects(actor):
    return actor.disconnects if isinstance(actor, RecordingPubSub) else actor.calls.count("disconnect")


async def spin(turns=5):
    """Lets the loop run a few rounds (the drain task takes a step in each)."""
    for _ in range(turns):
        await asyncio.sleep(0)


async def until(condition, turns=100_000):
    for _ in range(turns):
        if condition():
            return
        await asyncio.sleep(0)
    raise AssertionError("condition not reached")


def run_isolated(code):
    """Runs `code` in a fresh interpreter (for what may crash or must import
    afresh), outside the checkout;
    returns (exit status, stdout, stderr)."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120, cwd="/"
    )
    return result.returncode, result.stdout, result.stderr
