"""Native operations that reach each other again through a Python-level
override made of one of our own method objects (no Python frame in between)
stop at the recursion limit with RecursionError, as the interpreter's own
built-in methods do, instead of overflowing the C stack. Each case runs in a
fresh interpreter, since the fault this guards against kills the process."""
import textwrap
from pathlib import Path

import pytest

from pubsub_support import run_isolated

TESTS_DIR = Path(__file__).parent

CASES = {
    "pubsub-handle-data-as-wrap-message": """
        from kestrom.actors.pubsub import PubSub
        from kestrom.config.actors import PubSubConfig

        class Loop(PubSub):
            wrap_message = PubSub._handle_data

        actor = Loop(PubSubConfig(topic_filters=["events.order*"]))
        call = lambda: actor._handle_data(1)
    """,
    "kafka-handle-data-as-wrap-message": """
        from kestrom.config.actors import KafkaConfig
        from kestrom.infrastructure.kafka import KafkaPubSub

        class Loop(KafkaPubSub):
            wrap_message = KafkaPubSub._handle_data

        actor = Loop(KafkaConfig(topic_filters=["events.order*"], bootstrap_servers="127.0.0.1:1",
                                 schema_registry="http://127.0.0.1:1"))
        call = lambda: actor._handle_data(1)
    """,
    "serializer-type-convert-as-order-type-convert": """
        from fixtures.framework_objects import order_cases
        from kestrom.serialization.avro.serializer import AvroSerializer

        class Loop(AvroSerializer):
            order_type_convert = AvroSerializer.type_convert

        serializer = Loop("http://127.0.0.1:1")
        order = order_cases()[0][1]
        call = lambda: serializer.type_convert(order, {})
    """,
}

PROBE = """
    import sys
    sys.path.insert(0, {tests!r})
{setup}
    for _ in range(3):  # the limit holds every time, and the state recovers
        try:
            call()
        except RecursionError:
            pass
        else:
            raise SystemExit("no RecursionError")
    print("ok")
"""


@pytest.mark.parametrize("setup", CASES.values(), ids=CASES.keys())
def test_native_recursion_through_an_override_raises_recursion_error(setup):
    indented = textwrap.indent(textwrap.dedent(setup), "    ")
    status, out, err = run_isolated(PROBE.format(tests=str(TESTS_DIR), setup=indented))
    assert (status, out.strip()) == (0, "ok"), err
