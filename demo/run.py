"""The kestrom demo: a short trading node whose orders, positions and their
events go to Kafka as schema-registry-encoded Avro records.

scripts/demo sets the project up, starts a local Kafka broker and the
schema-registry stand-in, and runs this program against them:

    .venv/bin/python demo/run.py --bootstrap 127.0.0.1:PORT --registry http://127.0.0.1:PORT [--http-port PORT]

The node is nautilus_trader's own BacktestEngine with a simulated FX venue:
its message bus, cache, risk engine, execution engine and simulated exchange
take a strategy's orders through their whole life offline (a live
TradingNode does that only with a venue's execution client, and every one
of them reaches the network). A KafkaPubSub relays the order and position
events, each order event after the submission and each position event
followed by the order or position the cache holds for it, and an Exposer
serves /health and /metrics on 127.0.0.1. The program then reads the topics back, fetches /health and
/metrics, stops the node and exits 0; it exits 1 when a record is missing or
an endpoint does not answer as expected.

What it prints, in this order:
- the address the Exposer serves /health and /metrics on, once the node is
  built, and how many events the node put on the bus;
- every record read back, topic by topic: one line with its topic, offset,
  key, what it holds (the event's class, the order's class, Position) and its
  main fields, then the whole decoded record as indented JSON;
- the answers of GET /health (status and body) and GET /metrics (status and
  the first samples);
- the framework's log of the run: what the framework wrote to stdout while
  the node ran (its start banner, the engine's run and post-run statistics,
  the components' INFO lines, among them the relay's "Kafka pubsub started"
  and the exposer's "HTTP server started"), held back until here so that it
  does not bury the records. The framework writes errors to stderr; those
  show at once.

The engine runs inside a coroutine, so that the actors find the running event
loop when they start, and through run_streaming(): run() would stop every
actor at its end, before the loop had run any of the relay's tasks.
end_streaming() stops the actors once the records are back.
"""

import argparse
import asyncio
import contextlib
import io
import json
import socket
import sys
import time
import warnings

import aiohttp
import pandas as pd
from aiokafka import AIOKafkaConsumer
from aiokafka.admin import AIOKafkaAdminClient, NewTopic
from aiokafka.errors import TopicAlreadyExistsError
from aiokafka.structs import TopicPartition
from nautilus_trader.backtest.config import BacktestEngineConfig
from nautilus_trader.backtest.data.providers import TestInstrumentProvider
from nautilus_trader.backtest.engine import BacktestEngine
from nautilus_trader.model.currencies import USD
from nautilus_trader.model.data.tick import QuoteTick
from nautilus_trader.model.enums import AccountType, OMSType, OrderSide
from nautilus_trader.model.events.order import OrderEvent, OrderInitialized, OrderSubmitted
from nautilus_trader.model.events.position import PositionEvent
from nautilus_trader.model.identifiers import Venue
from nautilus_trader.model.objects import Money, Price, Quantity
from nautilus_trader.trading.strategy import TradingStrategy
from schema_registry.client import AsyncSchemaRegistryClient
from schema_registry.serializers import AsyncAvroMessageSerializer

from kestrom.actors.exposer import Exposer
from kestrom.config.actors import ExposerConfig, KafkaConfig
from kestrom.infrastructure.kafka import KafkaPubSub

TRADER_ID = "DEMO-001"
VENUE = Venue("SIM")
TOPICS = ("events.order", "states.order", "events.position", "states.position")
EVENT_TOPICS = ["events.order*", "events.position*"]
QUOTES = 10
STEP_PAUSE = 0.25
READ_BACK_TIMEOUT = 60.0
HTTP_TIMEOUT = 30.0


class DemoStrategy(TradingStrategy):
    """Opens a EUR/USD position, adds to it and closes it, in three steps:

    - 4th quote: a limit buy at the ask (initialised, submitted, accepted,
      filled at once: position opened). The simulated exchange of this
      framework release fills a market order without accepting it first, so
      a marketable limit order is what shows the accepted step;
    - 6th quote: a market buy (initialised, submitted, filled: position changed);
    - 8th quote: flatten the position with a market sell (position closed).
    """

    def __init__(self, instrument):
        super().__init__()
        self.instrument = instrument
        self.quotes_seen = 0

    def on_start(self):
        self.subscribe_quote_ticks(self.instrument.id)

    def on_quote_tick(self, tick):
        self.quotes_seen += 1
        if self.quotes_seen == 4:
            order = self.order_factory.limit(
                self.instrument.id,
                OrderSide.BUY,
                Quantity.from_int(100_000),
                tick.ask,
            )
            self.submit_order(order)
        elif self.quotes_seen == 6:
            order = self.order_factory.market(
                self.instrument.id,
                OrderSide.BUY,
                Quantity.from_int(50_000),
            )
            self.submit_order(order)
        elif self.quotes_seen == 8:
            self.flatten_all_positions(self.instrument.id)

    def on_stop(self):
        pass


class RecordTally:
    """Counts, from its own subscription to the relay's topics, how many Kafka
    records the relay should produce: one per event, and one more for an
    event that travels with its cached order or position (every order event
    after submission and every position event)."""

    def __init__(self, cache):
        self.cache = cache
        self.events = 0
        self.records = 0

    def on_event(self, event):
        self.events += 1
        self.records += 1 + self._has_state(event)

    def _has_state(self, event):
        if isinstance(event, (OrderInitialized, OrderSubmitted)):
            return False
        if isinstance(event, OrderEvent):
            return self.cache.order(event.client_order_id) is not None
        if isinstance(event, PositionEvent):
            return self.cache.position(event.position_id) is not None
        return False


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def quotes(instrument, count):
    """`count` one-second EUR/USD quotes, the price stepping up a pip each."""
    start = pd.Timestamp("2022-03-01T09:00:00Z").value
    ticks = []
    for i in range(count):
        bid = 1.10000 + i * 0.0001
        ts = start + i * 1_000_000_000
        ticks.append(
            QuoteTick(
                instrument.id,
                Price(bid, 5),
                Price(bid + 0.00002, 5),
                Quantity.from_int(1_000_000),
                Quantity.from_int(1_000_000),
                ts,
                ts,
            )
        )
    return ticks


def build_engine(bootstrap, registry, http_port):
    engine = BacktestEngine(BacktestEngineConfig(trader_id=TRADER_ID, log_level="INFO"))
    instrument = TestInstrumentProvider.default_fx_ccy("EUR/USD", VENUE)
    engine.add_instrument(instrument)
    engine.add_venue(
        VENUE,
        OMSType.NETTING,
        AccountType.MARGIN,
        USD,
        [Money(1_000_000, USD)],
    )
    strategy = DemoStrategy(instrument)
    engine.add_strategy(strategy)

    relay = KafkaPubSub(
        KafkaConfig(
            topic_filters=list(EVENT_TOPICS),
            schema_registry=registry,
            bootstrap_servers=bootstrap,
            security_protocol="PLAINTEXT",
        )
    )
    exposer = Exposer(ExposerConfig(host="127.0.0.1", port=http_port))
    engine.add_actors([relay, exposer])
    exposer.register_trader(engine.trader)

    tally = RecordTally(strategy.cache)
    for topic in EVENT_TOPICS:
        strategy.msgbus.subscribe(topic, tally.on_event)
    return engine, tally, quotes(instrument, QUOTES)


async def run_node(engine, ticks):
    """Feeds the quotes to the engine two at a time, each pair through
    run_streaming(), and lets the event loop run between the pairs, as it runs
    between market events on a live node: the relay sends each step's
    records, with the order or position as they stand at that step, while
    the node goes on.

    The first run_streaming() starts the trader and with it the actors, on
    the running loop. The relay does not hold its sends back until its Kafka
    producer has started, and a send that reaches the producer before then
    fails; so the strategy trades only from the second pair on, once the
    relay's producer task has finished."""
    for i in range(0, len(ticks), 2):
        engine.add_ticks(ticks[i : i + 2])
        engine.run_streaming()
        engine.clear_data()
        if i == 0:
            await wait_for_task("KafkaPubSub._run_producer", HTTP_TIMEOUT)
        await asyncio.sleep(STEP_PAUSE)


async def wait_for_task(qualname, timeout):
    """Waits for the tasks on the loop that run the coroutine `qualname`."""
    tasks = [t for t in asyncio.all_tasks() if getattr(t.get_coro(), "__qualname__", None) == qualname]
    if not tasks:
        raise RuntimeError(f"no task runs {qualname}")
    await asyncio.wait_for(asyncio.gather(*tasks), timeout)


async def create_topics(bootstrap):
    """Creates the relay's topics, one partition each, unless they exist, as
    they would on a production cluster."""
    admin = AIOKafkaAdminClient(bootstrap_servers=bootstrap)
    await admin.start()
    try:
        response = await admin.create_topics([NewTopic(t, 1, 1) for t in TOPICS])
    finally:
        await admin.close()
    for topic, code, *_ in response.topic_errors:
        if code not in (0, TopicAlreadyExistsError.errno):
            raise RuntimeError(f"creating the Kafka topic {topic} failed with error code {code}")


class ReadBack:
    """Reads the records that reach the relay's topics after it was started."""

    def __init__(self, bootstrap):
        self.consumer = AIOKafkaConsumer(bootstrap_servers=bootstrap, enable_auto_commit=False)
        self.marks = {}

    async def start(self):
        await self.consumer.start()
        await self.consumer.topics()
        partitions = [
            TopicPartition(topic, p)
            for topic in TOPICS
            for p in sorted(self.consumer.partitions_for_topic(topic) or ())
        ]
        self.consumer.assign(partitions)
        self.marks = await self.consumer.end_offsets(partitions)

    async def records(self, expected, timeout):
        """The records after the marks, read until `expected` have arrived or
        `timeout` seconds have passed."""
        for partition, offset in self.marks.items():
            self.consumer.seek(partition, offset)
        records = []
        deadline = time.monotonic() + timeout
        while len(records) < expected and time.monotonic() < deadline:
            for batch in (await self.consumer.getmany(timeout_ms=200)).values():
                records.extend(batch)
        # One more poll, so that a record beyond the expected ones shows.
        for batch in (await self.consumer.getmany(timeout_ms=500)).values():
            records.extend(batch)
        return records

    async def stop(self):
        await self.consumer.stop()


async def decode_all(registry, records):
    client = AsyncSchemaRegistryClient(registry)
    try:
        decoder = AsyncAvroMessageSerializer(client)
        return [await decoder.decode_message(record.value) for record in records]
    finally:
        await client.session.aclose()


async def fetch(session, url, timeout):
    """(status, body) of GET `url`, retried until the server answers."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            async with session.get(url) as response:
                return response.status, await response.text()
        except aiohttp.ClientConnectionError:
            if time.monotonic() >= deadline:
                raise
            await asyncio.sleep(0.1)


async def drain_loop(timeout):
    """Waits for every other task on the loop (the actors' stop tasks, the
    relay's last sends) to finish; returns those still pending."""
    others = asyncio.all_tasks() - {asyncio.current_task()}
    if not others:
        return set()
    _, pending = await asyncio.wait(others, timeout=timeout)
    return pending


# The fields a record's summary line shows, for each topic, when the record
# holds them (and they are not null), in this order.
SUMMARY_FIELDS = {
    "events.order": (
        "client_order_id", "instrument_id", "order_side", "order_type", "quantity", "price",
        "trigger_price", "last_qty", "last_px", "reason",
    ),
    "states.order": (
        "client_order_id", "instrument_id", "side", "quantity", "price", "trigger_price",
        "filled_qty", "avg_px", "status",
    ),
    "events.position": (
        "position_id", "instrument_id", "side", "net_qty", "avg_px_open", "avg_px_close",
        "realized_pnl", "unrealized_pnl",
    ),
    "states.position": (
        "position_id", "instrument_id", "side", "net_qty", "avg_px_open", "avg_px_close",
        "realized_pnl",
    ),
}


def record_kind(topic, value):
    """What a decoded record holds: the event's class (event records carry
    it in `type`), the order's class (an order record's `type` is the order
    type: LIMIT -> LimitOrder, STOP_MARKET -> StopMarketOrder) or Position."""
    if topic == "states.position":
        return "Position"
    kind = value.get("type")
    if kind is None:
        return "?"
    if topic == "states.order":
        return "".join(word.capitalize() for word in kind.split("_")) + "Order"
    return kind


def summary_value(value):
    """A field's value for the summary line: numbers to ten significant
    digits (100000.0 -> 100000), anything else as its text."""
    if isinstance(value, float):
        return f"{value:.10g}"
    return str(value)


def record_summary(topic, offset, key, value):
    """The one line that stands for a record: topic and offset, key, what it
    holds and its main fields."""
    fields = " ".join(
        f"{name}={summary_value(value[name])}"
        for name in SUMMARY_FIELDS.get(topic, ())
        if value.get(name) is not None
    )
    line = f"{topic}[{offset}] key={key} {record_kind(topic, value)}"
    return f"{line} {fields}" if fields else line


def format_record(topic, offset, key, value):
    """The summary line, then the whole decoded record as JSON indented below it."""
    body = json.dumps(value, indent=2, default=str)
    return "\n".join([record_summary(topic, offset, key, value)] + [f"    {line}" for line in body.splitlines()])


def print_records(records, decoded):
    rows = sorted(zip(records, decoded), key=lambda row: (TOPICS.index(row[0].topic), row[0].offset))
    print(f"\n=== {len(rows)} records read back from Kafka, decoded through the schema registry ===")
    topic = None
    for record, value in rows:
        if record.topic != topic:
            topic = record.topic
            print(f"\n--- {topic}")
        key = record.key.decode() if record.key is not None else None
        print(format_record(record.topic, record.offset, key, value))


def print_http(health, metrics):
    status, body = health
    print(f"\n=== GET /health: {status} {body}")
    status, body = metrics
    samples = [line for line in body.splitlines() if line and not line.startswith("#")]
    print(f"=== GET /metrics: {status}, {len(samples)} samples, the first ones:")
    for line in samples[:5]:
        print(f"    {line}")


def check(records, expected, health, metrics):
    problems = []
    if len(records) != expected:
        problems.append(f"{len(records)} records read back, {expected} expected")
    missing = [t for t in TOPICS if not any(r.topic == t for r in records)]
    if missing:
        problems.append(f"no record on {', '.join(missing)}")
    if health[0] != 200 or json.loads(health[1]) != {"status": "OK"}:
        problems.append(f"/health answered {health[0]} {health[1]!r}")
    if metrics[0] != 200 or "# TYPE" not in metrics[1]:
        problems.append(f"/metrics answered {metrics[0]}")
    return problems


def print_framework_log(text):
    print("\n=== the framework's log of the run (what it wrote to stdout while the node ran) ===")
    print(text, end="" if text.endswith("\n") else "\n")


async def run_demo(args, http_port, out):
    """Runs the node and reads its records back; returns what main() prints
    and checks. The framework's stdout is redirected by the caller, so the
    lines of this program's own go to `out`."""
    await create_topics(args.bootstrap)
    read_back = ReadBack(args.bootstrap)
    await read_back.start()
    base = f"http://127.0.0.1:{http_port}"
    try:
        engine, tally, ticks = build_engine(args.bootstrap, args.registry, http_port)
        print(f"=== the node is built; its Exposer serves {base}/health and {base}/metrics", file=out)
        await run_node(engine, ticks)
        print(
            f"=== the node ran: {tally.events} order and position events on the bus, "
            f"{tally.records} Kafka records expected",
            file=out,
        )
        records = await read_back.records(tally.records, READ_BACK_TIMEOUT)
    finally:
        await read_back.stop()
    decoded = await decode_all(args.registry, records)

    async with aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=HTTP_TIMEOUT)) as session:
        health = await fetch(session, f"{base}/health", HTTP_TIMEOUT)
        metrics = await fetch(session, f"{base}/metrics", HTTP_TIMEOUT)

    engine.end_streaming()
    pending = await drain_loop(HTTP_TIMEOUT)
    engine.dispose()
    return tally, records, decoded, health, metrics, pending


async def main(args):
    http_port = args.http_port or free_port()
    # The framework's logger writes each line to whatever sys.stdout is at
    # that moment (errors to sys.stderr); what it writes during the run is
    # held here and printed after the records.
    out = sys.stdout
    framework_log = io.StringIO()
    try:
        with contextlib.redirect_stdout(framework_log):
            tally, records, decoded, health, metrics, pending = await run_demo(args, http_port, out)
    except BaseException:
        print_framework_log(framework_log.getvalue())
        raise

    print_records(records, decoded)
    print_http(health, metrics)
    print_framework_log(framework_log.getvalue())
    problems = check(records, tally.records, health, metrics)
    if pending:
        problems.append(f"{len(pending)} tasks still running after the stop")
    if problems:
        for problem in problems:
            print(f"demo: {problem}", file=sys.stderr)
        return 1
    print("\n=== done: every record of the run read back; node stopped")
    return 0


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bootstrap", required=True, help="Kafka bootstrap address, HOST:PORT")
    parser.add_argument("--registry", required=True, help="schema registry URL")
    parser.add_argument("--http-port", type=int, default=0, help="the Exposer's port (default: a free one)")
    return parser.parse_args(argv)


if __name__ == "__main__":
    # The engine's post-run statistics divide by zero on a run this short,
    # and the framework warns at disposal about actors without on_dispose.
    warnings.filterwarnings("ignore", category=RuntimeWarning, module="quantstats")
    warnings.filterwarnings("ignore", message="on_dispose was called when not overridden")
    sys.exit(asyncio.run(main(parse_args(sys.argv[1:]))))
