"""Avro schemas of the nautilus_trader (1.140.0) objects kestrom publishes.

``NAUTILUS_OBJECT_AVRO_SCHEMA`` maps a class name to the
``schema_registry.client.schema.AvroSchema`` its records are encoded with;
``NAUTILUS_OBJECT_SUBJECT`` maps it to the registry subject they go under.

A record is the object's ``to_dict()`` after the serializer's conversions:
timestamps (ts_event, ts_init, ts_last, ts_opened, ts_closed) in integer
milliseconds, quantities and prices as floats, avg_px_close "None" -> None,
an order price given as the text "None" -> None, identifier objects as their
text, and ``reduce_only`` also copied to ``is_reduce_only``. Every other value
keeps the type ``to_dict()`` gives it.

Design
------
All classes of one subject share one record name and namespace:

    subject                 record                         classes
    states.order-value      kestrom.states.Order           6 order types
    events.order-value      kestrom.events.OrderEvent      14 order events
    events.position-value   kestrom.events.PositionEvent   3 position events
    states.position-value   kestrom.states.Position        Position

Each class has a schema of its own fields only, in the order its to_dict()
writes them (``is_reduce_only``, which the serializer adds, last). Within a
subject a field name always has the same Avro type, and every field is
``["null", T]`` with default null except the few that every class of the
subject always carries (the ``_*_REQUIRED`` sets below). So any schema of a
subject reads data written with any other (missing fields read as null), and
registering them in any order passes the registry's default BACKWARD check.
Event records keep the ``type`` field to_dict() writes (the event's class
name); for orders ``type`` is the order type (LIMIT, ...). Position records
have no ``type``, no ``trader_id`` and no ``ts_init``/``ts_last``: its
to_dict() writes none of them.

Field sources
-------------
Confirmed against the to_dict() output of the installed 1.140.0 build for
every class in the states it reaches (fresh, submitted, accepted, updated,
triggered, part and fully filled, canceled, bracket members; events with and
without a venue order id, position id or price; positions open, increased,
reduced and closed): tests/test_serializer_records.py builds those objects and checks
that each schema names exactly the keys of its records.

    class                    to_dict in                               fields beyond the order group
    MarketOrder              model/orders/market.pyx                  reduce_only (+ is_reduce_only)
    LimitOrder               model/orders/limit.pyx                   price expire_time_ns liquidity_side
                                                                      is_post_only is_reduce_only display_qty
    StopMarketOrder          model/orders/stop_market.pyx             trigger_price trigger_type expire_time_ns
                                                                      liquidity_side is_reduce_only
    StopLimitOrder           model/orders/stop_limit.pyx              LimitOrder's + trigger_price trigger_type
    TrailingStopMarketOrder  model/orders/trailing_stop_market.pyx    StopMarketOrder's + trailing_offset
                                                                      offset_type
    TrailingStopLimitOrder   model/orders/trailing_stop_limit.pyx     StopLimitOrder's + limit_offset
                                                                      trailing_offset offset_type
    Order* events            model/events/order.pyx  Cls.to_dict(obj) see _ORDER_EVENT_FIELDS
                             (serialization/base.pyx _OBJECT_TO_DICT_MAP)
    Position* events         model/events/position.pyx                see _POSITION_EVENT_FIELDS
    Position                 model/position.pyx Position.to_dict      see _POSITION_FIELDS

Order group (every order's to_dict): trader_id strategy_id instrument_id
client_order_id venue_order_id position_id account_id last_trade_id type side
quantity time_in_force filled_qty avg_px slippage status order_list_id
contingency_type linked_order_ids parent_order_id tags ts_last ts_init.

Types worth knowing (to_dict, before conversion): expire_time_ns int or None;
is_post_only / is_reduce_only / reduce_only / post_only / reconciliation
bool; duration_ns int; linked_order_ids one comma-joined text or None;
limit_offset / trailing_offset the text of a Decimal; options
(OrderInitialized) and info (OrderFilled) JSON text; commission /
realized_pnl / unrealized_pnl the text of a Money ("0.20 USD");
realized_return the text of a Decimal; Position's commissions the text of a
list of Money texts ("['0.20 USD']"); Position's ts_closed 0 while open. The
framework leaves identifier objects (not text) in some order dicts
(venue_order_id of stop-market and trailing-stop-market orders, position_id
of stop-limit and trailing-stop-limit orders, order_list_id and
parent_order_id of every order), writes the text "None" for the price of an
OrderUpdated without one and for a Position's avg_px_close before it
reduces; the serializer mends all three. The events of a position on an
instrument without a base currency are fine, but the framework's
Position.to_dict cannot be called for such a position: the serializer
refuses it.
"""

from schema_registry.client.schema import AvroSchema

STRING = "string"
LONG = "long"
INT = "int"
DOUBLE = "double"
BOOLEAN = "boolean"

ORDER_STATE_SUBJECT = "states.order-value"
ORDER_EVENT_SUBJECT = "events.order-value"
POSITION_EVENT_SUBJECT = "events.position-value"
POSITION_STATE_SUBJECT = "states.position-value"

# --- states.order-value ------------------------------------------------------

_ORDER_TYPES = {
    "trader_id": STRING,
    "strategy_id": STRING,
    "instrument_id": STRING,
    "client_order_id": STRING,
    "venue_order_id": STRING,
    "position_id": STRING,
    "account_id": STRING,
    "last_trade_id": STRING,
    "type": STRING,
    "side": STRING,
    "quantity": DOUBLE,
    "price": DOUBLE,
    "trigger_price": DOUBLE,
    "trigger_type": STRING,
    "limit_offset": STRING,
    "trailing_offset": STRING,
    "offset_type": STRING,
    "time_in_force": STRING,
    "expire_time_ns": LONG,
    "filled_qty": DOUBLE,
    "liquidity_side": STRING,
    "avg_px": DOUBLE,
    "slippage": DOUBLE,
    "status": STRING,
    "is_post_only": BOOLEAN,
    "reduce_only": BOOLEAN,
    "is_reduce_only": BOOLEAN,
    "display_qty": DOUBLE,
    "order_list_id": STRING,
    "contingency_type": STRING,
    "linked_order_ids": STRING,
    "parent_order_id": STRING,
    "tags": STRING,
    "ts_last": LONG,
    "ts_init": LONG,
}

_ORDER_REQUIRED = {
    "trader_id",
    "strategy_id",
    "instrument_id",
    "client_order_id",
    "type",
    "side",
    "quantity",
    "time_in_force",
    "filled_qty",
    "slippage",
    "status",
    "contingency_type",
    "ts_last",
    "ts_init",
}

_ORDER_HEAD = (
    "trader_id",
    "strategy_id",
    "instrument_id",
    "client_order_id",
    "venue_order_id",
    "position_id",
    "account_id",
    "last_trade_id",
    "type",
    "side",
    "quantity",
)
_ORDER_TAIL = (
    "order_list_id",
    "contingency_type",
    "linked_order_ids",
    "parent_order_id",
    "tags",
    "ts_last",
    "ts_init",
)
_FILL_STATE = ("filled_qty", "liquidity_side", "avg_px", "slippage", "status")
_EXPIRY = ("expire_time_ns", "time_in_force")

_ORDER_FIELDS = {
    "MarketOrder": _ORDER_HEAD
    + ("time_in_force", "reduce_only", "filled_qty", "avg_px", "slippage", "status")
    + _ORDER_TAIL
    + ("is_reduce_only",),
    "LimitOrder": _ORDER_HEAD
    + ("price", "time_in_force", "expire_time_ns")
    + _FILL_STATE
    + ("is_post_only", "is_reduce_only", "display_qty")
    + _ORDER_TAIL,
    "StopMarketOrder": _ORDER_HEAD
    + ("trigger_price", "trigger_type")
    + _EXPIRY
    + _FILL_STATE
    + ("is_reduce_only",)
    + _ORDER_TAIL,
    "StopLimitOrder": _ORDER_HEAD
    + ("price", "trigger_price", "trigger_type")
    + _EXPIRY
    + _FILL_STATE
    + ("is_post_only", "is_reduce_only", "display_qty")
    + _ORDER_TAIL,
    "TrailingStopMarketOrder": _ORDER_HEAD
    + ("trigger_price", "trigger_type", "trailing_offset", "offset_type")
    + _EXPIRY
    + _FILL_STATE
    + ("is_reduce_only",)
    + _ORDER_TAIL,
    "TrailingStopLimitOrder": _ORDER_HEAD
    + ("price", "trigger_price", "trigger_type", "limit_offset", "trailing_offset", "offset_type")
    + _EXPIRY
    + _FILL_STATE
    + ("is_post_only", "is_reduce_only", "display_qty")
    + _ORDER_TAIL,
}

# --- events.order-value ------------------------------------------------------

_ORDER_EVENT_TYPES = {
    "type": STRING,
    "trader_id": STRING,
    "strategy_id": STRING,
    "account_id": STRING,
    "instrument_id": STRING,
    "client_order_id": STRING,
    "venue_order_id": STRING,
    "order_side": STRING,
    "order_type": STRING,
    "quantity": DOUBLE,
    "time_in_force": STRING,
    "post_only": BOOLEAN,
    "reduce_only": BOOLEAN,
    "is_reduce_only": BOOLEAN,
    "options": STRING,
    "order_list_id": STRING,
    "contingency_type": STRING,
    "linked_order_ids": STRING,
    "parent_order_id": STRING,
    "tags": STRING,
    "reason": STRING,
    "price": DOUBLE,
    "trigger_price": DOUBLE,
    "trade_id": STRING,
    "position_id": STRING,
    "last_qty": DOUBLE,
    "last_px": DOUBLE,
    "currency": STRING,
    "commission": STRING,
    "liquidity_side": STRING,
    "event_id": STRING,
    "ts_event": LONG,
    "ts_init": LONG,
    "info": STRING,
    "reconciliation": BOOLEAN,
}

_ORDER_EVENT_REQUIRED = {
    "type",
    "trader_id",
    "strategy_id",
    "instrument_id",
    "client_order_id",
    "event_id",
    "ts_init",
}

_IDS = ("type", "trader_id", "strategy_id")
_AT_VENUE = ("account_id", "instrument_id", "client_order_id", "venue_order_id")
_STAMPS = ("event_id", "ts_event", "ts_init")
_RECONCILED = ("reconciliation",)

_ORDER_EVENT_FIELDS = {
    "OrderInitialized": _IDS
    + ("instrument_id", "client_order_id", "order_side", "order_type", "quantity")
    + ("time_in_force", "post_only", "reduce_only", "options")
    + ("order_list_id", "contingency_type", "linked_order_ids", "parent_order_id", "tags")
    + ("event_id", "ts_init")
    + _RECONCILED
    + ("is_reduce_only",),
    "OrderDenied": _IDS + ("instrument_id", "client_order_id", "reason", "event_id", "ts_init"),
    "OrderSubmitted": _IDS + ("account_id", "instrument_id", "client_order_id") + _STAMPS,
    "OrderRejected": _IDS
    + ("account_id", "instrument_id", "client_order_id", "reason")
    + _STAMPS
    + _RECONCILED,
    "OrderAccepted": _IDS + _AT_VENUE + _STAMPS + _RECONCILED,
    "OrderCanceled": _IDS + _AT_VENUE + _STAMPS + _RECONCILED,
    "OrderExpired": _IDS + _AT_VENUE + _STAMPS + _RECONCILED,
    "OrderTriggered": _IDS + _AT_VENUE + _STAMPS + _RECONCILED,
    "OrderPendingUpdate": _IDS + _AT_VENUE + _STAMPS + _RECONCILED,
    "OrderPendingCancel": _IDS + _AT_VENUE + _STAMPS + _RECONCILED,
    "OrderModifyRejected": ("type", "trader_id", "account_id", "strategy_id")
    + ("instrument_id", "client_order_id", "venue_order_id", "reason")
    + _STAMPS
    + _RECONCILED,
    "OrderCancelRejected": _IDS + _AT_VENUE + ("reason",) + _STAMPS + _RECONCILED,
    "OrderUpdated": _IDS
    + _AT_VENUE
    + ("quantity", "price", "trigger_price")
    + _STAMPS
    + _RECONCILED,
    "OrderFilled": _IDS
    + _AT_VENUE
    + ("trade_id", "position_id", "order_side", "order_type", "last_qty", "last_px")
    + ("currency", "commission", "liquidity_side")
    + _STAMPS
    + ("info",)
    + _RECONCILED,
}

# --- events.position-value ---------------------------------------------------

_POSITION_EVENT_TYPES = {
    "type": STRING,
    "trader_id": STRING,
    "strategy_id": STRING,
    "instrument_id": STRING,
    "position_id": STRING,
    "account_id": STRING,
    "from_order": STRING,
    "entry": STRING,
    "side": STRING,
    "net_qty": DOUBLE,
    "quantity": DOUBLE,
    "peak_qty": DOUBLE,
    "last_qty": DOUBLE,
    "last_px": DOUBLE,
    "currency": STRING,
    "avg_px_open": DOUBLE,
    "avg_px_close": DOUBLE,
    "realized_points": DOUBLE,
    "realized_return": STRING,
    "realized_pnl": STRING,
    "unrealized_pnl": STRING,
    "duration_ns": LONG,
    "event_id": STRING,
    "ts_opened": LONG,
    "ts_closed": LONG,
    "ts_event": LONG,
    "ts_init": LONG,
}

_POSITION_EVENT_REQUIRED = {
    "type",
    "trader_id",
    "strategy_id",
    "instrument_id",
    "position_id",
    "event_id",
    "ts_init",
}

_POSITION_HEAD = (
    "type",
    "trader_id",
    "strategy_id",
    "instrument_id",
    "position_id",
    "account_id",
    "from_order",
    "entry",
    "side",
    "net_qty",
    "quantity",
    "peak_qty",
    "last_qty",
    "last_px",
    "currency",
    "avg_px_open",
)

# PositionClosed's to_dict writes no ts_event.
_POSITION_EVENT_FIELDS = {
    "PositionOpened": _POSITION_HEAD
    + ("realized_pnl", "duration_ns", "event_id", "ts_event", "ts_init"),
    "PositionChanged": _POSITION_HEAD
    + ("avg_px_close", "realized_points", "realized_return", "realized_pnl", "unrealized_pnl")
    + ("event_id", "ts_opened", "ts_event", "ts_init"),
    "PositionClosed": _POSITION_HEAD
    + ("avg_px_close", "realized_points", "realized_return", "realized_pnl")
    + ("event_id", "ts_opened", "ts_closed", "duration_ns", "ts_init"),
}

# --- states.position-value ---------------------------------------------------

_POSITION_TYPES = {
    "position_id": STRING,
    "account_id": STRING,
    "from_order": STRING,
    "strategy_id": STRING,
    "instrument_id": STRING,
    "entry": STRING,
    "side": STRING,
    "net_qty": DOUBLE,
    "quantity": DOUBLE,
    "peak_qty": DOUBLE,
    "ts_opened": LONG,
    "ts_closed": LONG,
    "duration_ns": LONG,
    "avg_px_open": DOUBLE,
    "avg_px_close": DOUBLE,
    "quote_currency": STRING,
    "base_currency": STRING,
    "cost_currency": STRING,
    "realized_points": DOUBLE,
    "realized_return": STRING,
    "realized_pnl": STRING,
    "commissions": STRING,
}

_POSITION_REQUIRED = {"position_id", "strategy_id", "instrument_id", "side"}

_POSITION_FIELDS = {"Position": tuple(_POSITION_TYPES)}

# --- assembly ----------------------------------------------------------------

# subject -> (namespace, record name, field types, required fields, class -> fields)
_SUBJECTS = {
    ORDER_STATE_SUBJECT: ("kestrom.states", "Order", _ORDER_TYPES, _ORDER_REQUIRED, _ORDER_FIELDS),
    ORDER_EVENT_SUBJECT: (
        "kestrom.events",
        "OrderEvent",
        _ORDER_EVENT_TYPES,
        _ORDER_EVENT_REQUIRED,
        _ORDER_EVENT_FIELDS,
    ),
    POSITION_EVENT_SUBJECT: (
        "kestrom.events",
        "PositionEvent",
        _POSITION_EVENT_TYPES,
        _POSITION_EVENT_REQUIRED,
        _POSITION_EVENT_FIELDS,
    ),
    POSITION_STATE_SUBJECT: (
        "kestrom.states",
        "Position",
        _POSITION_TYPES,
        _POSITION_REQUIRED,
        _POSITION_FIELDS,
    ),
}


def _field(name, avro_type, required):
    if required:
        return {"name": name, "type": avro_type}
    return {"name": name, "type": ["null", avro_type], "default": None}


def _record(namespace, name, types, required, fields):
    return {
        "type": "record",
        "name": name,
        "namespace": namespace,
        "fields": [_field(f, types[f], f in required) for f in fields],
    }


NAUTILUS_OBJECT_SUBJECT = {
    cls: subject for subject, (*_, by_class) in _SUBJECTS.items() for cls in by_class
}

NAUTILUS_OBJECT_AVRO_SCHEMA = {
    cls: AvroSchema(_record(namespace, name, types, required, fields))
    for namespace, name, types, required, by_class in _SUBJECTS.values()
    for cls, fields in by_class.items()
}
