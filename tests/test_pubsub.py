"""PubSub's lifecycle and message path on a real framework node: MessageBus,
Cache, clock and captured Logger, the actor registered with register_base
and run on the test's asyncio loop."""
import asyncio
from pathlib import Path
from typing import Any

import pytest
from nautilus_trader.common.config import ActorConfig
from nautilus_trader.common.enums import ComponentState

from kestrom.actors.pubsub import PubSub
from kestrom.config.actors import PubSubConfig
from kestrom_probes.pubsub_probe import RecordingPubSub
from pubsub_support import TOPIC
from pubsub_support import Node
from pubsub_support import PythonRelay
from pubsub_support import connects
from pubsub_support import disconnects
from pubsub_support import relayed
from pubsub_support import run_isolated
from pubsub_support import spin
from pubsub_support import until

pytestmark = pytest.mark.asyncio

KINDS = [RecordingPubSub, PythonRelay]
FULL = "Blocking on `_queue.put` as message_queue full at 10000 items."


@pytest.fixture()
def node():
    return Node()


def scheduled(task):
    return ("DBG", f"Scheduled {task}")


def handlers_on(node, actor):
    return [sub for sub in node.msgbus.subscriptions() if sub.handler == actor._handle_data]


# --- start and stop through the framework ------------------------------------


@pytest.mark.parametrize("kind", KINDS)
async def test_framework_start_and_stop_reach_the_hooks(node, kind):
    actor = node.actor(kind)
    actor.start()
    task = actor.get_run_queue_task()
    scheduled_line = scheduled(task)
    assert actor.is_running is True and connects(actor) == 1
    assert [(sub.topic, sub.priority) for sub in handlers_on(node, actor)] == [("events.order*", 1)]
    node.publish(1, 2, 3)
    await until(lambda: relayed(actor) == [1, 2, 3])
    actor.stop()
    assert actor.is_running is False and disconnects(actor) == 1
    await until(task.done)
    assert task.result() is None and actor.get_run_queue_task() is task
    assert actor.state == ComponentState.STOPPED
    assert node.lines(actor) == [
        scheduled_line,
        ("DBG", "Message queue processing starting (qsize=3)..."),
        ("DBG", "Sentinel message placed on message queue."),
        ("DBG", "Message queue exit (qsize=0)..."),
    ]


class Overrides(PythonRelay):
    """Each lifecycle operation recorded, then PubSub's own through super()."""

    def on_start(self):
        self.calls.append("on_start")
        super().on_start()

    def on_stop(self):
        self.calls.append("on_stop")
        super().on_stop()

    def kill(self):
        self.calls.append("kill")
        super().kill()

    def qsize(self):
        self.calls.append("qsize")
        return super().qsize() + 100

    def wrap_message(self, obj):
        return ("wrapped", obj)


async def test_python_overrides_run_in_place_of_ours_and_super_runs_ours_once(node):
    actor = node.actor(Overrides)
    actor.start()
    assert actor.calls == ["on_start", "connect"]
    assert len(handlers_on(node, actor)) == 1
    node.publish(1, 2)
    await until(lambda: len(actor.relayed) == 2)
    assert actor.relayed == [("wrapped", 1), ("wrapped", 2)]
    actor.kill()
    await until(actor.get_run_queue_task().done)
    assert actor.calls == ["on_start", "connect", "qsize", "kill", "on_stop", "disconnect", "qsize", "qsize"]
    # The drain task's lines count with the override; the stop found the
    # flag cleared by kill and queued no sentinel.
    assert node.lines(actor)[1:] == [
        ("DBG", "Message queue processing starting (qsize=102)..."),
        ("WRN", "Killing pusub..."),
        ("DBG", "Canceling run_queues_task..."),
        ("DBG", "Message queue processing stopped (qsize=100)."),
        ("DBG", "Message queue exit (qsize=100)..."),
    ]


async def test_queue_full_warning_counts_with_the_queue_not_the_override(node):
    actor = node.actor(Overrides)
    actor.on_start()
    node.publish(*range(10001))
    assert node.lines(actor)[-1] == ("WRN", FULL)
    assert actor.qsize() == 10100


async def test_super_of_an_abstract_hook_fails_as_ours_does(node):
    class Hooks(PubSub):
        def connect(self):
            pass

    class SuperRelay(Hooks):
        def wrap_message(self, obj):
            return obj

        def relay(self, obj):
            super().relay(obj)

    class SuperWrap(Hooks):
        def wrap_message(self, obj):
            return super().wrap_message(obj)

    wrapping = node.actor(SuperWrap)
    wrapping.start()
    with pytest.raises(NotImplementedError, match="^method must be implemented in the subclass$"):
        node.publish(1)
    assert wrapping.qsize() == 0

    relaying = node.actor(SuperRelay, topic_filters=[])
    relaying.start()
    relaying._handle_data(1)
    await spin()
    errors = [text for level, text in node.lines(relaying) if level == "ERR"]
    assert len(errors) == 1
    assert errors[0].startswith("Error on relaying message, message skipped\nNotImplementedError(")


# --- the message path ----------------------------------------------------------


@pytest.mark.parametrize("kind", KINDS)
async def test_objects_are_queued_and_relayed_in_order_none_skipped(node, kind):
    actor = node.actor(kind)
    actor.start()
    node.publish(1)
    node.publish("not subscribed", topic="events.position.S-001")
    for item in [None, "a", None, (2, 3), None]:  # the bus refuses None; its handler takes it
        actor._handle_data(item)
    node.publish(4)
    assert actor.qsize() == 7
    await until(lambda: actor.qsize() == 0)
    assert relayed(actor) == [1, "a", (2, 3), 4]
    assert actor.is_running is True


async def test_a_none_from_wrap_message_takes_a_place_and_is_never_relayed(node):
    class DropOdd(PythonRelay):
        def wrap_message(self, obj):
            return None if obj % 2 else obj

    actor = node.actor(DropOdd)
    actor.start()
    node.publish(*range(6))
    assert actor.qsize() == 6
    await until(lambda: actor.qsize() == 0)
    assert actor.relayed == [0, 2, 4]


async def test_an_exception_from_wrap_message_reaches_the_publisher_and_queues_nothing(node):
    class Refusing(PythonRelay):
        def wrap_message(self, obj):
            raise LookupError(obj)

    actor = node.actor(Refusing)
    actor.start()
    with pytest.raises(LookupError):
        node.publish(1)
    assert actor.qsize() == 0


@pytest.mark.parametrize("kind", KINDS)
async def test_a_full_queue_warns_and_loses_nothing(node, kind):
    actor = node.actor(kind)
    actor.start()
    node.publish(*range(10003))  # the drain task has not run yet
    assert actor.qsize() == 10000
    assert node.lines(actor)[-3:] == [("WRN", FULL)] * 3
    await until(lambda: len(relayed(actor)) == 10003)
    assert relayed(actor)[:10000] == list(range(10000))
    assert sorted(relayed(actor)) == list(range(10003))
    assert actor.qsize() == 0


class FailingRelay(PythonRelay):
    def relay(self, obj):
        if isinstance(obj, BaseException):
            raise obj
        super().relay(obj)


class Unprintable(Exception):
    """An exception whose text cannot be made."""

    def __str__(self):
        raise ValueError("no text")

    __repr__ = __str__


class TextOnce(Exception):
    """An exception whose text can be made once, then no more."""

    made = 0

    def __str__(self):
        TextOnce.made += 1
        if TextOnce.made > 1:
            raise ValueError("no text")
        return "first time"


class Unformattable(Exception):
    """An exception whose str() works but whose format() does not."""

    def __format__(self, spec):
        raise ValueError("no format")


@pytest.mark.parametrize("error, text", [
    (ValueError("bad item"), "ValueError(bad item)"),
    (Unformattable("has text"), "Unformattable"),
    # Its type name stands in for the text.
    (Unprintable(), "Unprintable"),
    # Its text is made once, by the log call.
    (TextOnce(), "TextOnce(first time)"),
])
async def test_a_failing_relay_is_logged_and_the_drain_goes_on(node, error, text):
    actor = node.actor(FailingRelay)
    actor.start()
    node.publish(1, error, 2)
    await until(lambda: actor.relayed == [1, 2])
    errors = [line for level, line in node.lines(actor) if level == "ERR"]
    assert len(errors) == 1
    assert errors[0].startswith(f"Error on relaying message, message skipped\n{text}\nTraceback")
    assert "in relay" in errors[0]
    assert not actor.get_run_queue_task().done()
    node.publish(3)
    await until(lambda: actor.relayed == [1, 2, 3])


class Fatal(BaseException):
    """Outside the Exception family: not skipped like a failing item."""


@pytest.mark.parametrize("error", [Fatal("stop"), RecursionError("too deep")], ids=["BaseException", "RecursionError"])
async def test_a_drain_ended_by_an_exception_says_what_it_leaves_unrelayed(node, error):
    # The actor still runs, but nothing drains its queue until a new start.
    actor = node.actor(FailingRelay)
    actor.start()
    node.publish(1, error, 2, 3)
    task = actor.get_run_queue_task()
    await until(task.done)
    assert task.exception() is error and actor.relayed == [1] and actor.is_running is True
    assert node.lines(actor)[-1] == (
        "WRN",
        f"Message queue processing ended by {type(error).__name__} with 2 message(s) not relayed "
        "(2 queued, 0 waiting to be queued); nothing is relayed until the actor is started again.",
    )


NESTED_DRAINS = """
    import asyncio
    import sys
    sys.path.insert(0, {tests!r})
    from pubsub_support import Node, PythonRelay, until

    class Nested(PythonRelay):
        # Each relay drives a drain of its own, which relays the next item.
        def relay(self, obj):
            super().relay(obj)
            self._run().send(None)

    async def main():
        node = Node()
        actor = node.actor(Nested)
        actor.start()
        node.publish(*range(5000))
        task = actor.get_run_queue_task()
        await until(task.done)
        errors = [text for level, text in node.lines(actor) if level == "ERR"]
        print(type(task.exception()).__name__, len(errors), 0 < len(actor.relayed) < 5000)

    asyncio.run(main())
"""


async def test_a_recursion_error_from_relay_ends_the_drain_task():
    # Were it logged and skipped, every nested drain would relay again at the
    # depth of the limit, until the interpreter aborts.
    status, out, err = run_isolated(NESTED_DRAINS.format(tests=str(Path(__file__).parent)))
    assert (status, out) == (0, "RecursionError 0 True\n"), err


class CountsBelowZero(PythonRelay):
    def qsize(self):
        return super().qsize() - 1


async def test_a_negative_count_from_a_qsize_override_is_logged_as_it_is(node):
    actor = node.actor(CountsBelowZero)
    actor.start()
    await spin()
    node.publish(1, 2)
    await until(lambda: actor.relayed == [1, 2])
    assert node.lines(actor)[1] == ("DBG", "Message queue processing starting (qsize=-1)...")
    assert not actor.get_run_queue_task().done()


async def test_a_cancellation_raised_by_relay_ends_the_drain_as_a_cancellation(node):
    actor = node.actor(FailingRelay)
    actor.start()
    node.publish(asyncio.CancelledError(), 1)
    task = actor.get_run_queue_task()
    await until(task.done)
    assert not task.cancelled() and task.result() is None
    assert node.lines(actor)[-2:] == [
        ("WRN", "Running canceled with 1 message(s) on queue."),
        ("DBG", "Message queue exit (qsize=1)..."),
    ]
    assert actor.relayed == [] and actor.is_running is True


async def test_a_pubsub_without_subclass_fails_in_its_hooks(node):
    actor = node.actor(PubSub, topic_filters=[])
    with pytest.raises(NotImplementedError, match="^method must be implemented in the subclass$"):
        actor.on_start()
    task = actor.get_run_queue_task()
    assert isinstance(task, asyncio.Task) and actor.is_running is True
    assert node.lines(actor) == [scheduled(task)]
    with pytest.raises(NotImplementedError):
        actor._handle_data(1)
    assert actor.qsize() == 0
    with pytest.raises(NotImplementedError):
        actor.on_stop()
    assert actor.is_running is False


# --- lifecycle edges -------------------------------------------------------------


async def test_start_stop_start_drains_what_was_queued_meanwhile(node):
    actor = node.actor()
    actor.on_start()
    first = actor.get_run_queue_task()
    await spin()
    actor.on_stop()
    await until(first.done)
    node.publish(1, 2, 3)  # the subscriptions stay after a stop
    assert actor.qsize() == 3 and relayed(actor) == []
    actor.on_start()
    second = actor.get_run_queue_task()
    assert second is not first
    await until(lambda: relayed(actor) == [1, 2, 3])
    node.publish(4)  # the bus keeps one subscription of the handler
    await until(lambda: actor.qsize() == 0)
    assert relayed(actor) == [1, 2, 3, 4]
    assert (connects(actor), disconnects(actor), len(handlers_on(node, actor))) == (2, 1, 1)


async def test_stop_before_any_start_only_disconnects(node):
    actor = node.actor()
    actor.on_stop()
    actor.on_stop()
    assert disconnects(actor) == 2 and actor.sentinel_calls == 0
    assert node.lines(actor) == [] and actor.get_run_queue_task() is None


async def test_kill_before_any_start_only_warns(node):
    actor = node.actor()
    actor.kill()
    assert node.lines(actor) == [("WRN", "Killing pusub...")]
    assert disconnects(actor) == 0 and actor.state == ComponentState.INITIALIZED


async def test_stop_with_items_queued_relays_the_oldest_and_leaves_the_rest(node):
    actor = node.actor()
    actor.start()
    await spin()  # the drain task waits on the empty queue
    node.publish(1, 2, 3)
    actor.stop()
    await until(actor.get_run_queue_task().done)
    assert relayed(actor) == [1]
    assert actor.qsize() == 3  # 2, 3 and the sentinel
    assert node.lines(actor)[-3:] == [
        ("DBG", "Sentinel message placed on message queue."),
        ("WRN", "Message queue processing ended with 2 message(s) not relayed (2 queued, 0 waiting to be queued)."),
        ("DBG", "Message queue exit (qsize=3)..."),
    ]
    assert actor.sentinel_calls == 1


async def test_stop_before_the_drain_task_ran_leaves_the_sentinel_queued(node):
    actor = node.actor()
    actor.start()
    task = actor.get_run_queue_task()
    scheduled_line = scheduled(task)
    actor.stop()
    await until(task.done)
    assert actor.qsize() == 1
    assert node.lines(actor) == [
        scheduled_line,
        ("DBG", "Sentinel message placed on message queue."),
        ("DBG", "Message queue processing starting (qsize=1)..."),
        ("DBG", "Message queue exit (qsize=1)..."),
    ]


async def test_stop_with_a_full_queue_disconnects_and_keeps_every_item(node):
    actor = node.actor()
    actor.start()
    node.publish(*range(10000))
    actor.stop()  # no sentinel fits, and none is needed
    assert disconnects(actor) == 1 and actor.state == ComponentState.STOPPED
    assert actor.sentinel_calls == 0 and actor.qsize() == 10000
    assert node.lines(actor)[-1] == ("DBG", "Message queue full (qsize=10000): no sentinel placed.")
    await until(actor.get_run_queue_task().done)
    assert relayed(actor) == []
    actor.on_start()
    await until(lambda: actor.qsize() == 0)
    assert relayed(actor) == list(range(10000))


async def test_a_stop_during_an_overflow_counts_what_it_leaves_unrelayed(node):
    # The queue's 10000 items and 5 objects in waiting put tasks, of which
    # the drain task relays none: the count says so, and a later start
    # relays them all.
    actor = node.actor()
    actor.start()
    node.publish(*range(10005))
    actor.stop()
    await until(actor.get_run_queue_task().done)
    assert relayed(actor) == []
    assert (
        "WRN",
        "Message queue processing ended with 10005 message(s) not relayed (10000 queued, 5 waiting to be queued).",
    ) in node.lines(actor)
    actor.on_start()
    await until(lambda: len(relayed(actor)) == 10005)
    assert sorted(relayed(actor)) == list(range(10005))
    actor.on_stop()
    await until(actor.get_run_queue_task().done)
    assert [line for line in node.lines(actor) if "not relayed" in line[1]] == [
        ("WRN", "Message queue processing ended with 10005 message(s) not relayed (10000 queued, 5 waiting to be queued)."),
    ]


async def test_a_stop_after_the_waiting_puts_ran_counts_each_item_once(node):
    # The drain task relays 10001 items; the 5 waiting puts have queued
    # theirs by the time it ends, 4 of which are left: no longer waiting.
    actor = node.actor()
    actor.start()
    node.publish(*range(10005))
    asyncio.get_running_loop().call_soon(actor.stop)
    await until(actor.get_run_queue_task().done)
    left = actor.qsize() - 1  # the sentinel
    assert len(relayed(actor)) + left == 10005
    assert [line for line in node.lines(actor) if "not relayed" in line[1]] == [
        ("WRN", f"Message queue processing ended with {left} message(s) not relayed ({left} queued, 0 waiting to be queued)."),
    ]


@pytest.mark.parametrize("queued, lines", [
    (0, [("DBG", "Message queue processing stopped (qsize=0)."), ("DBG", "Message queue exit (qsize=0)...")]),
    (3, [
        ("WRN", "Running canceled with 3 message(s) on queue."),
        ("WRN", "Message queue processing ended with 3 message(s) not relayed (3 queued, 0 waiting to be queued)."),
        ("DBG", "Message queue exit (qsize=3)..."),
    ]),
])
async def test_kill_while_the_drain_task_waits(node, queued, lines):
    actor = node.actor()
    actor.start()
    await spin()
    for item in range(queued):
        actor._handle_data(item)  # not yet taken: the drain task is suspended
    actor.kill()
    task = actor.get_run_queue_task()
    await until(task.done)
    assert not task.cancelled() and task.result() is None
    assert node.lines(actor)[-2 - len(lines):] == [
        ("WRN", "Killing pusub..."),
        ("DBG", "Canceling run_queues_task..."),
    ] + lines
    assert actor.is_running is False and actor.state == ComponentState.STOPPED
    assert (disconnects(actor), actor.sentinel_calls, relayed(actor)) == (1, 0, [])


async def test_kill_right_after_start_cancels_the_drain_task_before_it_runs(node):
    actor = node.actor()
    actor.start()
    task = actor.get_run_queue_task()
    scheduled_line = scheduled(task)
    actor.kill()
    await spin()
    assert task.cancelled()
    assert node.lines(actor) == [
        scheduled_line, ("WRN", "Killing pusub..."), ("DBG", "Canceling run_queues_task..."),
    ]


async def test_kill_after_a_stop_only_warns_and_cancels_the_ended_task(node):
    actor = node.actor()
    actor.start()
    await spin()
    actor.stop()
    await until(actor.get_run_queue_task().done)
    actor.kill()
    assert node.lines(actor)[-2:] == [("WRN", "Killing pusub..."), ("DBG", "Canceling run_queues_task...")]
    assert disconnects(actor) == 1


# --- construction and start-up errors --------------------------------------------


class LooseConfig(ActorConfig):
    topic_filters: Any = None


class Topics(list):
    pass


class Topic(str):
    pass


@pytest.mark.parametrize("filters, message", [
    ("events.order*", "Expected list, got str"),
    (("events.order*",), "Expected list, got tuple"),
    (Topics(["events.order*"]), "Expected list, got Topics"),
])
async def test_constructor_takes_exactly_a_list_or_none(filters, message):
    with pytest.raises(TypeError, match=f"^{message}$"):
        RecordingPubSub(LooseConfig(topic_filters=filters))


async def test_constructor_errors_of_the_framework_and_the_configuration():
    with pytest.raises(TypeError, match="config"):
        PubSub({"topic_filters": []})
    with pytest.raises(AttributeError, match="topic_filters"):
        PubSub(ActorConfig())


async def test_the_configured_list_itself_is_held(node):
    filters = []
    actor = node.register(RecordingPubSub(config=LooseConfig(topic_filters=filters)))
    filters.append("events.position*")
    actor.on_start()
    assert [sub.topic for sub in handlers_on(node, actor)] == ["events.position*"]


@pytest.mark.parametrize("filters, error, message, subscribed", [
    ([1], TypeError, "^Expected str, got int$", []),
    (["events.order*", b"events"], TypeError, "^Expected str, got bytes$", ["events.order*"]),
    ([Topic("events.order*")], TypeError, "^Expected str, got Topic$", []),
    (None, TypeError, "^'NoneType' object is not iterable$", []),
])
async def test_bad_topic_filters_fail_the_start_where_they_stand(node, filters, error, message, subscribed):
    actor = node.register(RecordingPubSub(LooseConfig(topic_filters=filters)))
    with pytest.raises(error, match=message):
        actor.on_start()
    assert [sub.topic for sub in handlers_on(node, actor)] == subscribed
    assert actor.is_running is True
    assert actor.get_run_queue_task() is None and actor.connects == 0


async def test_a_none_topic_goes_to_the_bus(node):
    actor = node.register(RecordingPubSub(LooseConfig(topic_filters=[None])))
    with pytest.raises(TypeError, match="topic"):  # the bus refuses it
        actor.on_start()
    assert actor.get_run_queue_task() is None


async def test_no_topic_filters_still_start_the_drain(node):
    actor = node.actor(topic_filters=[])
    actor.on_start()
    task = actor.get_run_queue_task()
    assert handlers_on(node, actor) == [] and actor.connects == 1
    assert node.lines(actor) == [scheduled(task)]


async def test_an_unregistered_actor_cannot_subscribe(node):
    actor = RecordingPubSub(PubSubConfig())
    with pytest.raises(AttributeError, match="^'_msgbus' is None: cannot call 'subscribe'$"):
        actor.on_start()
    assert actor.get_run_queue_task() is None
