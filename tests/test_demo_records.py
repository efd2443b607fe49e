"""How demo/run.py prints a decoded record: a summary line, then the record."""
import importlib.util
import json
import pathlib
import textwrap

import pytest

_RUN = pathlib.Path(__file__).resolve().parents[1] / "demo" / "run.py"


@pytest.fixture(scope="module")
def demo():
    spec = importlib.util.spec_from_file_location("kestrom_demo_run", _RUN)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("topic, value, line", [
    (
        "events.order",
        {"type": "OrderFilled", "client_order_id": "O-1", "instrument_id": "EUR/USD.SIM",
         "order_side": "BUY", "order_type": "LIMIT", "last_qty": 100000.0, "last_px": 1.10032,
         "venue_order_id": "SIM-1-001", "reason": None},
        "events.order[3] key=T-1 OrderFilled client_order_id=O-1 instrument_id=EUR/USD.SIM "
        "order_side=BUY order_type=LIMIT last_qty=100000 last_px=1.10032",
    ),
    (
        "states.order",
        {"type": "TRAILING_STOP_LIMIT", "client_order_id": "O-2", "side": "SELL", "quantity": 5.0,
         "price": None, "trigger_price": 1.2, "filled_qty": 0.0, "status": "ACCEPTED"},
        "states.order[3] key=T-1 TrailingStopLimitOrder client_order_id=O-2 side=SELL quantity=5 "
        "trigger_price=1.2 filled_qty=0 status=ACCEPTED",
    ),
    (
        "states.order",
        {"type": "MARKET", "client_order_id": "O-3"},
        "states.order[3] key=T-1 MarketOrder client_order_id=O-3",
    ),
    (
        "states.position",
        {"position_id": "P-1", "side": "LONG", "net_qty": 150000.0,
         "avg_px_open": 1.1003866666666666, "avg_px_close": None, "realized_pnl": "-3.30 USD"},
        "states.position[3] key=T-1 Position position_id=P-1 side=LONG net_qty=150000 "
        "avg_px_open=1.100386667 realized_pnl=-3.30 USD",
    ),
    ("general", {"ts_init": 1}, "general[3] key=T-1 ?"),
])
def test_summary_line_names_topic_key_kind_and_the_fields_present(demo, topic, value, line):
    assert demo.record_summary(topic, 3, "T-1", value) == line


def test_full_record_follows_its_summary_indented(demo):
    value = {"type": "PositionOpened", "position_id": "P-1", "net_qty": 1.0, "info": {"a": [1, None]}}
    first, *body = demo.format_record("events.position", 0, None, value).split("\n")
    assert first == "events.position[0] key=None PositionOpened position_id=P-1 net_qty=1"
    assert len(body) > 1 and all(line.startswith("    ") for line in body)
    assert json.loads(textwrap.dedent("\n".join(body))) == value
