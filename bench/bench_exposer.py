#!/usr/bin/env python3
"""Load figure of the HTTP exposer: requests per second on "/health" with the
access log on, and how responsive the node's event loop stays under that load.

The node side runs in this process: a framework Trader with a LiveLogger (the
live node's logger; with the default `--stdout-level DEBUG` the access lines
are formatted and written to stdout, which is sent to /dev/null; with INFO
they are filed but not printed; a sink counts the records), and a registered
Exposer on 127.0.0.1. A periodic callback on the node's loop measures how late it
runs (loop lag), first idle, then while a client process keeps
`--concurrency` requests in flight on keep-alive connections for
`--duration` seconds.

    .venv/bin/python bench/bench_exposer.py [--duration 10] [--concurrency 32]
                                            [--stdout-level DEBUG|INFO]

Run it against the modules scripts/setup installed.
"""
import argparse
import asyncio
import contextlib
import json
import os
import socket
import statistics
import sys
import time

PROBE_INTERVAL = 0.005  # seconds between loop-lag probes


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


# -- client process ------------------------------------------------------------


async def run_client(url, duration, concurrency):
    import aiohttp

    latencies = []
    errors = 0
    deadline = time.perf_counter() + duration

    async def worker(session):
        nonlocal errors
        while time.perf_counter() < deadline:
            started = time.perf_counter()
            try:
                async with session.get(url) as response:
                    await response.read()
                    if response.status != 200:
                        errors += 1
                        continue
            except aiohttp.ClientError:
                errors += 1
                continue
            latencies.append(time.perf_counter() - started)

    connector = aiohttp.TCPConnector(limit=concurrency)
    async with aiohttp.ClientSession(connector=connector) as session:
        began = time.perf_counter()
        await asyncio.gather(*(worker(session) for _ in range(concurrency)))
        elapsed = time.perf_counter() - began
    latencies.sort()
    return {
        "requests": len(latencies),
        "errors": errors,
        "seconds": elapsed,
        "latency_p50_ms": 1000 * latencies[len(latencies) // 2] if latencies else None,
        "latency_p99_ms": 1000 * latencies[int(len(latencies) * 0.99)] if latencies else None,
    }


# -- node side -------------------------------------------------------------------


class LagProbe:
    """Schedules itself every PROBE_INTERVAL and records how late it ran."""

    def __init__(self, loop):
        self.loop = loop
        self.lags = []
        self.handle = None
        self.expected = None

    def start(self):
        self.expected = self.loop.time() + PROBE_INTERVAL
        self.handle = self.loop.call_at(self.expected, self.tick)

    def tick(self):
        now = self.loop.time()
        self.lags.append(max(0.0, now - self.expected))
        self.expected = now + PROBE_INTERVAL
        self.handle = self.loop.call_at(self.expected, self.tick)

    def take(self):
        lags, self.lags = self.lags, []
        return lags

    def stop(self):
        if self.handle is not None:
            self.handle.cancel()


def lag_summary(lags):
    lags = sorted(lags)
    if not lags:
        return {"samples": 0}
    return {
        "samples": len(lags),
        "mean_ms": 1000 * statistics.fmean(lags),
        "p99_ms": 1000 * lags[int(len(lags) * 0.99)],
        "max_ms": 1000 * lags[-1],
    }


def build_node(loop, port, sink, stdout_level):
    from nautilus_trader.cache.cache import Cache
    from nautilus_trader.common.clock import LiveClock
    from nautilus_trader.common.logging import LiveLogger
    from nautilus_trader.common.logging import LogLevel
    from nautilus_trader.data.engine import DataEngine
    from nautilus_trader.execution.engine import ExecutionEngine
    from nautilus_trader.model.identifiers import TraderId
    from nautilus_trader.msgbus.bus import MessageBus
    from nautilus_trader.portfolio.portfolio import Portfolio
    from nautilus_trader.risk.engine import RiskEngine
    from nautilus_trader.trading.trader import Trader

    from kestrom.actors.exposer import Exposer
    from kestrom.config.actors import ExposerConfig

    clock = LiveClock()
    logger = LiveLogger(loop=loop, clock=clock, level_stdout=getattr(LogLevel, stdout_level))
    logger.register_sink(sink)
    trader_id = TraderId("BENCH-001")
    msgbus = MessageBus(trader_id=trader_id, clock=clock, logger=logger)
    cache = Cache(database=None, logger=logger)
    portfolio = Portfolio(msgbus=msgbus, cache=cache, clock=clock, logger=logger)
    trader = Trader(
        trader_id=trader_id,
        msgbus=msgbus,
        cache=cache,
        portfolio=portfolio,
        data_engine=DataEngine(msgbus=msgbus, cache=cache, clock=clock, logger=logger),
        risk_engine=RiskEngine(portfolio=portfolio, msgbus=msgbus, cache=cache, clock=clock, logger=logger),
        exec_engine=ExecutionEngine(msgbus=msgbus, cache=cache, clock=clock, logger=logger),
        clock=clock,
        logger=logger,
    )
    exposer = Exposer(ExposerConfig(host="127.0.0.1", port=port))
    trader.add_actor(exposer)
    exposer.register_trader(trader)
    return logger, exposer


async def wait_for_message(sink, text, timeout=10.0):
    deadline = time.monotonic() + timeout
    while text not in sink.messages:
        if time.monotonic() > deadline:
            raise RuntimeError(f"{text!r} was not logged")
        await asyncio.sleep(0.01)


class CountingSink:
    def __init__(self):
        self.access_records = 0
        self.messages = []

    def __call__(self, record):
        if "first_request_line" in record:
            self.access_records += 1
        elif record["component"] == "Exposer":
            self.messages.append(record["msg"])


async def run_node(duration, concurrency, stdout_level):
    loop = asyncio.get_running_loop()
    port = free_port()
    sink = CountingSink()
    logger, exposer = build_node(loop, port, sink, stdout_level)
    logger.start()
    exposer.start()
    await wait_for_message(sink, "HTTP server started")

    probe = LagProbe(loop)
    probe.start()
    await asyncio.sleep(1.0)
    idle = lag_summary(probe.take())

    client = await asyncio.create_subprocess_exec(
        sys.executable, os.path.abspath(__file__), "--client", f"http://127.0.0.1:{port}/health",
        "--duration", str(duration), "--concurrency", str(concurrency),
        stdout=asyncio.subprocess.PIPE,
    )
    output, _ = await client.communicate()
    loaded = lag_summary(probe.take())
    probe.stop()
    result = json.loads(output)

    exposer.stop()
    await wait_for_message(sink, "HTTP server stopped")
    await asyncio.sleep(0.2)  # let the live logger drain its queue
    logger.stop()
    return result, idle, loaded, sink.access_records


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--duration", type=float, default=10.0)
    parser.add_argument("--concurrency", type=int, default=32)
    parser.add_argument("--stdout-level", choices=["DEBUG", "INFO"], default="DEBUG",
                        help="level from which the node's logger writes lines to stdout (/dev/null)")
    parser.add_argument("--client", metavar="URL", help=argparse.SUPPRESS)
    options = parser.parse_args()

    if options.client:
        print(json.dumps(asyncio.run(run_client(options.client, options.duration, options.concurrency))))
        return

    os.chdir("/")
    with open(os.devnull, "w") as devnull, contextlib.redirect_stdout(devnull):
        result, idle, loaded, filed = asyncio.run(
            run_node(options.duration, options.concurrency, options.stdout_level)
        )
    rate = result["requests"] / result["seconds"]
    print(f"GET /health, {options.concurrency} in flight, {result['seconds']:.1f} s, access log on "
          f"(LiveLogger, stdout from {options.stdout_level})")
    print(f"  requests: {result['requests']}  errors: {result['errors']}  access records filed: {filed}")
    print(f"  throughput: {rate:.0f} requests/s")
    print(f"  client latency: p50 {result['latency_p50_ms']:.2f} ms, p99 {result['latency_p99_ms']:.2f} ms")
    for name, lag in (("idle", idle), ("under load", loaded)):
        print(
            f"  node loop lag {name}: mean {lag['mean_ms']:.2f} ms, p99 {lag['p99_ms']:.2f} ms, "
            f"max {lag['max_ms']:.2f} ms ({lag['samples']} probes every {PROBE_INTERVAL * 1000:.0f} ms)"
        )


if __name__ == "__main__":
    main()
