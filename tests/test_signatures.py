"""Introspection of the four native classes: inspect.signature shows each
constructor's and each method's declared argument names, as it does for the
interpreter's own built-in classes and methods, and a method bound to an
object shows them without `self`."""
import inspect

import pytest

from kestrom.actors.exposer import AccessLoggerAdapter
from kestrom.actors.exposer import Exposer
from kestrom.actors.pubsub import PubSub
from kestrom.infrastructure.kafka import KafkaPubSub
from kestrom.serialization.avro.serializer import AvroSerializer

SELF = ["self"]
OBJ = ["self", "obj"]
CONVERSION = ["self", "obj", "obj_dict"]

MEMBERS = [
    # (class, member, or None for the constructor, argument names)
    (PubSub, None, ["config"]),
    (PubSub, "get_run_queue_task", SELF),
    (PubSub, "qsize", SELF),
    (PubSub, "on_start", SELF),
    (PubSub, "on_stop", SELF),
    (PubSub, "connect", SELF),
    (PubSub, "disconnect", SELF),
    (PubSub, "kill", SELF),
    (PubSub, "wrap_message", OBJ),
    (PubSub, "_handle_data", OBJ),
    (PubSub, "_run", SELF),
    (PubSub, "relay", OBJ),
    (KafkaPubSub, None, ["config"]),
    (KafkaPubSub, "__init__", ["self", "config"]),
    (KafkaPubSub, "wrap_message", OBJ),
    (KafkaPubSub, "relay", OBJ),
    (KafkaPubSub, "detect_topic", OBJ),
    (KafkaPubSub, "_relay", OBJ),
    (KafkaPubSub, "_send", OBJ),
    (KafkaPubSub, "connect", SELF),
    (KafkaPubSub, "disconnect", SELF),
    (KafkaPubSub, "_run_producer", SELF),
    (KafkaPubSub, "_stop_producer", SELF),
    (AvroSerializer, None, ["schema_registry"]),
    (AvroSerializer, "serialize", OBJ),
    (AvroSerializer, "deserialize", ["self", "obj_bytes"]),
    (AvroSerializer, "stop", SELF),
    (AvroSerializer, "type_convert", CONVERSION),
    (AvroSerializer, "order_type_convert", CONVERSION),
    (AvroSerializer, "position_type_convert", CONVERSION),
    (AccessLoggerAdapter, "info", ["self", "msg", "color", "extra"]),
    (Exposer, None, ["config"]),
    (Exposer, "register_trader", ["self", "trader"]),
    (Exposer, "on_start", SELF),
    (Exposer, "on_stop", SELF),
    (Exposer, "_run_web_server", SELF),
    (Exposer, "_stop_server", SELF),
    (Exposer, "expose_health", ["self", "request"]),
]


def member_id(case):
    owner, name, _ = case
    return f"{owner.__name__}.{name or '__new__'}"


@pytest.mark.parametrize("owner, name, arguments", MEMBERS, ids=[member_id(case) for case in MEMBERS])
def test_introspection_shows_the_declared_argument_names(owner, name, arguments):
    member = owner if name is None else owner.__dict__[name]
    parameters = inspect.signature(member).parameters
    assert list(parameters) == arguments
    # Every argument but the object itself may be given by keyword.
    keyword_kinds = {parameters[argument].kind for argument in arguments if argument != "self"}
    assert keyword_kinds <= {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    if name is not None:
        bound = getattr(owner.__new__(owner), name)
        assert list(inspect.signature(bound).parameters) == arguments[1:]
