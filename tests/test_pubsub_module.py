"""kestrom.actors.pubsub as a module: what it binds and exposes, the class's
registration, its members, its published table and native subclassing, and
the guard against table calls on None fields."""
import asyncio
import importlib
import sys
import weakref

import pytest
from nautilus_trader.common.actor import Actor

import kestrom.actors.pubsub as pubsub_module
from kestrom.actors.pubsub import PubSub
from kestrom.config.actors import PubSubConfig
from kestrom_probes.pubsub_probe import RecordingPubSub
from pubsub_support import Node
from pubsub_support import run_isolated

METHODS = [
    # (name, documentation)
    ("get_run_queue_task", "PubSub.get_run_queue_task(self) -> asyncio.Task"),
    ("qsize", "PubSub.qsize(self) -> int"),
    ("on_start", "PubSub.on_start(self) -> void"),
    ("on_stop", "PubSub.on_stop(self) -> void"),
    ("connect", "PubSub.connect(self)"),
    ("disconnect", "PubSub.disconnect(self)"),
    ("kill", "PubSub.kill(self) -> void"),
    ("wrap_message", "PubSub.wrap_message(self, obj)"),
    ("_handle_data", "PubSub._handle_data(self, obj)"),
    ("_run", "PubSub._run(self)"),
    ("relay", "PubSub.relay(self, obj) -> void\nAbstract method (implement in subclass)."),
]


def test_module_attributes_in_binding_order():
    names = [name for name in vars(pubsub_module) if not name.startswith("__")]
    assert names == ["PubSub", "asyncio", "PubSubConfig"]
    assert pubsub_module.asyncio is asyncio
    assert pubsub_module.PubSubConfig is PubSubConfig
    assert pubsub_module.__doc__ is None
    assert pubsub_module.__name__ == "kestrom.actors.pubsub"


def test_import_again_gives_the_same_module(monkeypatch):
    monkeypatch.delitem(sys.modules, "kestrom.actors.pubsub")
    again = importlib.import_module("kestrom.actors.pubsub")
    assert again is pubsub_module
    assert importlib.reload(pubsub_module) is pubsub_module
    assert again.PubSub is PubSub


def test_class_registration():
    assert PubSub.__bases__ == (Actor,)
    assert PubSub.__module__ == "kestrom.actors.pubsub"
    assert PubSub.__qualname__ == "PubSub"
    assert PubSub.__doc__ == "PubSub(config: PubSubConfig)"
    assert PubSub._sentinel is None
    assert "__pyx_vtable__" in PubSub.__dict__
    assert type(PubSub.__dict__["is_running"]).__name__ == "getset_descriptor"
    assert PubSub.__dict__["is_running"].__doc__ is None


@pytest.mark.parametrize("name, doc", METHODS)
def test_method_objects(name, doc):
    method = PubSub.__dict__[name]
    assert method.__doc__ == doc
    assert method.__qualname__ == f"PubSub.{name}"
    assert method.__module__ == "kestrom.actors.pubsub"
    assert method.__annotations__ == ({"return": "asyncio.Task"} if name == "get_run_queue_task" else {})
    assert asyncio.iscoroutinefunction(method) is (name == "_run")
    bound = getattr(PubSub.__new__(PubSub), name)
    assert bound.__func__ is method


@pytest.mark.parametrize("change", [
    lambda: setattr(PubSub, "_sentinel", 1),
    lambda: setattr(PubSub, "relay", lambda self, obj: None),
    lambda: setattr(PubSub, "anything", 1),
    lambda: delattr(PubSub, "_sentinel"),
])
def test_class_attributes_cannot_be_changed(change):
    with pytest.raises(TypeError):
        change()
    assert PubSub._sentinel is None


def test_instances_have_no_dict_and_no_weak_references():
    actor = PubSub.__new__(PubSub)
    with pytest.raises(AttributeError):
        actor.__dict__
    with pytest.raises(TypeError):
        weakref.ref(actor)
    with pytest.raises(AttributeError):
        actor.is_running = True
    with pytest.raises(AttributeError):
        actor.topic_filters


def test_state_after_allocation():
    actor = PubSub.__new__(PubSub)
    assert actor.is_running is False
    assert actor.get_run_queue_task() is None


@pytest.mark.parametrize("call, message", [
    (lambda a: a.qsize(1), r"qsize\(\) takes exactly 0 positional arguments \(1 given\)"),
    (lambda a: a.on_start(now=True), r"on_start\(\) got an unexpected keyword argument 'now'"),
    (lambda a: a.relay(), r"relay\(\) takes exactly 1 positional argument \(0 given\)"),
    (lambda a: a.relay(1, 2), r"relay\(\) takes exactly 1 positional argument \(2 given\)"),
    (lambda a: a.wrap_message(1, obj=2), r"wrap_message\(\) got multiple values for keyword argument 'obj'"),
    (lambda a: a._handle_data(message=1), r"_handle_data\(\) got an unexpected keyword argument 'message'"),
    (lambda a: a._run(1), r"_run\(\) takes exactly 0 positional arguments \(1 given\)"),
    (lambda a: PubSub(), r"PubSub\(\) missing required argument 'config'"),
    (lambda a: PubSub(PubSubConfig(), PubSubConfig()), r"PubSub\(\) takes at most 1 argument \(2 given\)"),
])
def test_argument_errors_name_the_operation(call, message):
    with pytest.raises(TypeError, match=message):
        call(PubSub.__new__(PubSub))


@pytest.mark.parametrize("name", ["wrap_message", "relay"])
def test_hooks_take_their_argument_by_keyword(name):
    with pytest.raises(NotImplementedError, match="^method must be implemented in the subclass$"):
        getattr(PubSub.__new__(PubSub), name)(obj=1)


def test_native_subclass_extends_the_published_table():
    assert RecordingPubSub.__bases__ == (PubSub,)
    assert RecordingPubSub.__dict__["__pyx_vtable__"] is not PubSub.__dict__["__pyx_vtable__"]
    actor = RecordingPubSub(PubSubConfig())
    assert actor.wrap_message(5) == 5
    assert actor.qsize() == 0 and actor.is_running is False


def test_start_without_a_running_loop_changes_nothing():
    node = Node()
    actor = node.actor()
    with pytest.raises(RuntimeError, match="no running event loop"):
        actor.on_start()
    assert actor.is_running is False and actor.get_run_queue_task() is None and actor.connects == 0


# Table calls on framework fields that are None must raise, not crash: each
# case runs in its own interpreter so that a crash is reported as a failure.
NONE_FIELD_CASES = [
    ("PubSub.__new__(PubSub).qsize()", "AttributeError: '_queue' is None: cannot call 'qsize'"),
    ("PubSub.__new__(PubSub).kill()", "AttributeError: '_log' is None: cannot call 'warning'"),
    ("Relay.__new__(Relay)._handle_data(1)", "AttributeError: '_queue' is None: cannot call 'put_nowait'"),
    ("asyncio.run(PubSub.__new__(PubSub)._run())", "AttributeError: '_queue' is None: cannot call 'qsize'"),
    ("asyncio.run(start(Relay(PubSubConfig())))", "AttributeError: '_msgbus' is None: cannot call 'subscribe'"),
]


@pytest.mark.parametrize("statement, expected", NONE_FIELD_CASES)
def test_table_call_on_a_none_field_raises(statement, expected):
    status, out, err = run_isolated(f"""
        import asyncio
        from kestrom.actors.pubsub import PubSub
        from kestrom.config.actors import PubSubConfig

        class Relay(PubSub):
            def wrap_message(self, obj):
                return obj

        async def start(actor):
            actor.on_start()

        try:
            {statement}
        except Exception as error:
            print(f"{{type(error).__name__}}: {{error}}")
    """)
    assert (status, out.strip()) == (0, expected), err


# A framework Actor that is not the one the module was built against makes
# the import fail; nothing is derived from it.
FOREIGN_ACTOR_CASES = [
    # (replacement for nautilus_trader.common.actor.Actor, error)
    ("object", "ValueError: nautilus_trader.common.actor.Actor size changed"),
    ("type('Larger', (real.Actor,), {})", "ValueError: nautilus_trader.common.actor.Actor size changed"),
    ("type('Unpublished', (real.Actor,), {'__slots__': ()})", "KeyError: '__pyx_vtable__'"),
    ("42", "TypeError: nautilus_trader.common.actor.Actor is not a type object"),
]


@pytest.mark.parametrize("replacement, expected", FOREIGN_ACTOR_CASES)
def test_import_fails_on_a_foreign_actor(replacement, expected):
    status, out, err = run_isolated(f"""
        import sys, types
        import nautilus_trader.common.actor as real
        foreign = types.ModuleType("nautilus_trader.common.actor")
        foreign.Actor = {replacement}
        sys.modules["nautilus_trader.common.actor"] = foreign
        try:
            import kestrom.actors.pubsub
        except Exception as error:
            print(f"{{type(error).__name__}}: {{error}}")
        print("kestrom.actors.pubsub" in sys.modules)
    """)
    assert status == 0, err
    message, registered = out.strip().splitlines()
    assert message.startswith(expected)
    assert registered == "False"


def test_import_fails_without_the_configuration_class():
    status, out, err = run_isolated("""
        import kestrom.config.actors as actors
        del actors.PubSubConfig
        try:
            import kestrom.actors.pubsub
        except ImportError as error:
            print(type(error).__name__, error)
    """)
    assert status == 0, err
    assert out.strip() == "ImportError cannot import name 'PubSubConfig' from 'kestrom.config.actors'"
