"""The two actors on the framework's live TradingNode, set up with the code of
the README's "On your own node" section as it is written there.

The node runs in a process of its own: importing the framework's live node
installs uvloop's event-loop policy, and the node takes over the process's
signal handling. The test reaches it as a user would: over HTTP, through the
broker and the registry, and with SIGINT.
"""
import asyncio
import json
import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import textwrap
import time
import urllib.request

import pytest
from aiokafka import AIOKafkaConsumer
from aiokafka.structs import TopicPartition
from schema_registry.client import AsyncSchemaRegistryClient
from schema_registry.serializers import AsyncAvroMessageSerializer

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"
# Slower runs (valgrind) stretch every wait.
TIMEOUT = 60.0 * float(os.environ.get("KESTROM_TIME_SCALE", "1"))

# What the README's code names, and what the test puts in its place.
README_BOOTSTRAP = '"127.0.0.1:9092"'
README_REGISTRY = '"http://127.0.0.1:8081"'
README_PORT = "port=8080"

# Runs before the README's code, in the same namespace: once the node runs,
# it publishes one order event on the node's message bus, the way the
# framework publishes its own, and says on which loop it ran.
PROBE = textwrap.dedent(
    """
    import asyncio
    import nautilus_trader.live.node  # as the README's code does: installs uvloop's policy

    namespace = globals()

    async def _publish_one_order_event():
        while "node" not in namespace or not namespace["node"].trader.is_running:
            await asyncio.sleep(0.05)
        from nautilus_trader.model.enums import OrderSide
        from nautilus_trader.model.identifiers import InstrumentId
        from nautilus_trader.model.objects import Quantity

        node, strategy = namespace["node"], namespace["strategy"]
        order = strategy.order_factory.market(
            InstrumentId.from_str("EUR/USD.SIM"), OrderSide.BUY, Quantity.from_int(100_000)
        )
        strategy.msgbus.publish(f"events.order.{strategy.id}", order.init_event)
        running = asyncio.get_running_loop()
        print("PROBE", type(running).__module__, running is node.get_event_loop(),
              order.client_order_id.value, flush=True)

    asyncio.get_event_loop().create_task(_publish_one_order_event())
    """
)


def readme_node_code():
    """The first Python block of the README's "On your own node" section."""
    text = README.read_text()
    section = text.split("\n## On your own node\n", 1)[1].split("\n## ", 1)[0]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def get(url):
    """(status, body) of GET `url`, retried while nothing listens yet."""
    deadline = time.monotonic() + TIMEOUT
    while True:
        try:
            with urllib.request.urlopen(url, timeout=10) as reply:
                return reply.status, reply.read().decode()
        except (ConnectionError, urllib.error.URLError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


async def read_order_record(bootstrap, registry_url, client_order_id):
    """(key, decoded value) of the "events.order" record of `client_order_id`."""
    consumer = AIOKafkaConsumer(bootstrap_servers=bootstrap, enable_auto_commit=False)
    client = AsyncSchemaRegistryClient(registry_url)
    decoder = AsyncAvroMessageSerializer(client)
    await consumer.start()
    try:
        partition = TopicPartition("events.order", 0)
        consumer.assign([partition])
        await consumer.seek_to_beginning(partition)
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            for records in (await consumer.getmany(timeout_ms=200)).values():
                for record in records:
                    # The topic also holds what earlier tests of the run wrote:
                    # the empty record that marks it, records encoded against
                    # another registry. The node's record decodes here.
                    try:
                        value = await decoder.decode_message(record.value)
                    except Exception:
                        continue
                    if value and value.get("client_order_id") == client_order_id:
                        return record.key, value
        raise AssertionError(f"no record of {client_order_id} on events.order")
    finally:
        await consumer.stop()
        await client.session.aclose()


class NodeProcess:
    """The README's node code, run by a fresh interpreter."""

    def __init__(self, code, workdir):
        self.output = workdir / "node.out"
        script = workdir / "node.py"
        script.write_text(PROBE + "\n" + code)
        self.process = subprocess.Popen(
            [sys.executable, str(script)], cwd=workdir,
            stdout=self.output.open("w"), stderr=subprocess.STDOUT,
        )

    def text(self):
        return self.output.read_text(errors="replace")

    def wait_for_line(self, prefix):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            for line in self.text().splitlines():
                if line.startswith(prefix):
                    return line
            if self.process.poll() is not None:
                break
            time.sleep(0.1)
        raise AssertionError(f"no {prefix!r} line; the node wrote:\n{self.text()[-5000:]}")

    def interrupt(self):
        """SIGINT, as a trader's Ctrl-C; the exit status."""
        self.process.send_signal(signal.SIGINT)
        # The node waits its residual-state delay (10 s by default) on a stop.
        return self.process.wait(timeout=TIMEOUT)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


@pytest.fixture
def node(tmp_path, kafka_bootstrap, schema_registry_url):
    code = readme_node_code()
    for placeholder in (README_BOOTSTRAP, README_REGISTRY, README_PORT):
        assert code.count(placeholder) == 1, placeholder
    port = free_port()
    code = (code.replace(README_BOOTSTRAP, repr(kafka_bootstrap))
                .replace(README_REGISTRY, repr(schema_registry_url))
                .replace(README_PORT, f"port={port}"))
    running = NodeProcess(code, tmp_path)
    running.base = f"http://127.0.0.1:{port}"
    yield running
    running.kill()


def test_the_readme_node_relays_serves_and_stops(node, kafka_bootstrap, schema_registry_url):
    _, loop_module, on_node_loop, client_order_id = node.wait_for_line("PROBE ").split()
    assert (loop_module, on_node_loop) == ("uvloop", "True")

    status, body = get(f"{node.base}/health")
    assert (status, json.loads(body)) == (200, {"status": "OK"})
    status, body = get(f"{node.base}/metrics")
    assert status == 200 and "# TYPE python_gc_objects_collected_total counter" in body

    key, record = asyncio.run(read_order_record(kafka_bootstrap, schema_registry_url, client_order_id))
    assert key == b"TRADER-001"
    assert {k: record[k] for k in ("type", "trader_id", "strategy_id", "instrument_id", "order_side", "quantity")} == {
        "type": "OrderInitialized", "trader_id": "TRADER-001", "strategy_id": "TradingStrategy-000",
        "instrument_id": "EUR/USD.SIM", "order_side": "BUY", "quantity": 100000.0,
    }

    assert node.interrupt() == 0, node.text()[-5000:]
    lines = node.text().splitlines()
    stopped = [i for i, line in enumerate(lines) if "Kafka pubsub stopped" in line or "HTTP server stopped" in line]
    assert len(stopped) == 2, "\n".join(lines[-60:])
    assert all("[INF]" in lines[i] for i in stopped)
    # Both before the node reports its own stop, and nothing went wrong.
    assert stopped[-1] < next(i for i, line in enumerate(lines) if "TradingNode: STOPPED." in line)
    problems = [line for line in lines if "[ERR]" in line or "Traceback" in line or "never retrieved" in line]
    assert problems == []
