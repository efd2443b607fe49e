"""The shared binding layer, exercised through the test-only probe module on
classes and export tables made for these tests."""
import asyncio
import functools
import json
import os
import subprocess
import sys
import textwrap
import types
import warnings

import pytest

from kestrom_probes import binding_probe as probe

OBJECT_SIZE = object.__basicsize__
SLOT_SIZE = 8


def _target_module():
    """A module of classes and export tables shaped like a Cython build's."""
    module = types.ModuleType("binding_targets")

    class Plain:
        __slots__ = ()

    class TwoSlots:
        __slots__ = ("a", "b")

    module.Plain = Plain
    module.TwoSlots = TwoSlots
    module.WithTable = type("WithTable", (), {"__slots__": (), "__pyx_vtable__": probe.make_capsule(None)})
    module.NamedTable = type(
        "NamedTable", (), {"__slots__": (), "__pyx_vtable__": probe.make_capsule("vtable")}
    )
    module.TableNotCapsule = type("TableNotCapsule", (), {"__slots__": (), "__pyx_vtable__": 3})
    module.not_a_class = 42
    module.__pyx_capi__ = {
        "TICK": probe.make_capsule("PyObject *"),
        "to_millis": probe.make_capsule("uint64_t (uint64_t, int __pyx_skip_dispatch)"),
    }
    return module


@pytest.fixture()
def targets(monkeypatch):
    module = _target_module()
    monkeypatch.setitem(sys.modules, module.__name__, module)
    return module


CLASS_CASES = [
    # (class name, expected size, extends, table required, error, message part)
    ("Plain", OBJECT_SIZE, False, False, None, None),
    ("WithTable", OBJECT_SIZE, True, True, None, None),
    ("TwoSlots", OBJECT_SIZE + 3 * SLOT_SIZE, False, False, ValueError, "Expected 40 from C header, got 32"),
    ("TwoSlots", OBJECT_SIZE + 2 * SLOT_SIZE, True, False, None, None),
    ("TwoSlots", OBJECT_SIZE + SLOT_SIZE, True, False, ValueError, "binding_targets.TwoSlots size changed"),
    ("Plain", OBJECT_SIZE, False, True, KeyError, "__pyx_vtable__"),
    ("NamedTable", OBJECT_SIZE, False, True, ValueError, "PyCapsule_GetPointer"),
    ("TableNotCapsule", OBJECT_SIZE, False, True, ValueError, "PyCapsule_GetPointer"),
    ("not_a_class", OBJECT_SIZE, False, False, TypeError, "binding_targets.not_a_class is not a type object"),
    ("Missing", OBJECT_SIZE, False, False, AttributeError, "Missing"),
]


@pytest.mark.parametrize("name, size, extends, need_table, error, message", CLASS_CASES)
def test_class_binding_rules(targets, name, size, extends, need_table, error, message):
    if error is None:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert probe.bind_class(targets.__name__, name, size, extends, need_table) is getattr(targets, name)
        return
    with pytest.raises(error, match=message):
        probe.bind_class(targets.__name__, name, size, extends, need_table)


def test_larger_referenced_class_only_warns_unless_warnings_are_errors(targets):
    with pytest.warns(RuntimeWarning, match="Expected 24 from C header, got 32 from PyObject"):
        assert probe.bind_class(targets.__name__, "TwoSlots", OBJECT_SIZE + SLOT_SIZE, False, False) is targets.TwoSlots
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            probe.bind_class(targets.__name__, "TwoSlots", OBJECT_SIZE + SLOT_SIZE, False, False)


def test_class_binding_reports_a_missing_module():
    with pytest.raises(ModuleNotFoundError, match="no_such_framework_module"):
        probe.bind_class("no_such_framework_module", "Actor", OBJECT_SIZE, True, True)


EXPORT_CASES = [
    # (name, declaration, is function, error, message part)
    ("TICK", "PyObject *", False, None, None),
    ("to_millis", "uint64_t (uint64_t, int __pyx_skip_dispatch)", True, None, None),
    ("to_millis", "uint64_t (uint64_t)", True, TypeError,
     r"C function binding_targets.to_millis has wrong signature \(expected uint64_t \(uint64_t\), got"),
    ("TICK", "PyObject **", False, TypeError, "C variable binding_targets.TICK has wrong signature"),
    ("RECV", "PyObject *", False, ImportError, "binding_targets does not export expected C variable RECV"),
    ("nanos", "int (int)", True, ImportError, "does not export expected C function nanos"),
]


@pytest.mark.parametrize("name, declaration, is_function, error, message", EXPORT_CASES)
def test_export_binding_rules(targets, name, declaration, is_function, error, message):
    if error is None:
        assert probe.bind_export(targets.__name__, name, declaration, is_function) > 0
        return
    with pytest.raises(error, match=message):
        probe.bind_export(targets.__name__, name, declaration, is_function)


def test_export_binding_needs_an_export_table(targets):
    del targets.__pyx_capi__
    with pytest.raises(AttributeError, match="__pyx_capi__"):
        probe.bind_export(targets.__name__, "TICK", "PyObject *", False)


def _overriding(name, attribute):
    return type("Overriding", (probe.Widget,), {name: attribute})()


def _with_instance_attribute(name, value):
    widget = type("Plain", (probe.Widget,), {})()
    setattr(widget, name, lambda: value)
    return widget


def _hooked(name, value):
    class Hooked(probe.Widget):
        def __getattribute__(self, attribute):
            if attribute == name:
                return lambda: value
            return super().__getattribute__(attribute)

    return Hooked()


class _PassThrough(probe.Widget):
    def __getattribute__(self, name):
        return super().__getattribute__(name)


class _WithGetattr(probe.Widget):
    def __getattr__(self, name):
        return lambda: "fallback"


OVERRIDE_FORMS = {
    # id: (make(name, value): a widget whose class or instance defines `name`
    #      giving `value`; whether the call gives `value` rather than the own body's)
    "method": (lambda name, value: _overriding(name, lambda self: value), True),
    "instance attribute": (_with_instance_attribute, True),
    "staticmethod": (lambda name, value: _overriding(name, staticmethod(lambda: value)), True),
    "classmethod": (lambda name, value: _overriding(name, classmethod(lambda cls: value)), True),
    "property": (lambda name, value: _overriding(name, property(lambda self: lambda: value)), True),
    "callable class attribute": (lambda name, value: _overriding(name, functools.partial(lambda: value)), True),
    "own method under the same name": (lambda name, value: _overriding(name, getattr(probe.Widget, name)), False),
    "__getattribute__ replacing it": (_hooked, True),
    "__getattribute__ passing through": (lambda name, value: _PassThrough(), False),
    "__getattr__ (not reached)": (lambda name, value: _WithGetattr(), False),
}


class _Plain(probe.Widget):
    pass


class _OtherPlain(probe.Widget):
    pass


def _calls_writing_an_attribute():
    widget = _Plain()
    for step in range(20):
        widget.value = step
        yield widget


def _calls_alternating(first, second):
    for _ in range(10):
        yield first
        yield second


def _two_instances():
    first, second = _Plain(), _Plain()
    first.value = second.value = None
    return first, second


NO_OVERRIDE_CALLS = {
    "native class": lambda: [probe.Widget()] * 10,
    "one instance": lambda: [_Plain()] * 10,
    "instance attribute written before each call": _calls_writing_an_attribute,
    "two instances with a __dict__ alternating": lambda: _calls_alternating(*_two_instances()),
    "two subclasses alternating": lambda: _calls_alternating(_Plain(), _OtherPlain()),
}


class TestVirtualTables:
    def test_native_calls_go_through_the_table_of_each_class(self):
        widget, sub = probe.Widget(), probe.SubWidget()
        assert (probe.call_greet(widget), probe.call_count(widget)) == ("widget None", 7)
        # The subclass's table is the base's, copied, with greet replaced and
        # shout appended.
        assert (probe.call_greet(sub), probe.call_count(sub), probe.call_shout(sub)) == ("sub widget 42", 7, "HEY")
        assert type(probe.SubWidget.__dict__["__pyx_vtable__"]).__name__ == "PyCapsule"
        assert probe.SubWidget.__dict__["__pyx_vtable__"] is not probe.Widget.__dict__["__pyx_vtable__"]

    def test_host_language_overrides_are_honoured_and_super_runs_the_body_once(self):
        calls = []

        class Loud(probe.Widget):
            def greet(self):
                calls.append("greet")
                return "loud " + super().greet()

            def count(self):
                return super().count() + 1

        loud = Loud()
        assert probe.call_greet(loud) == "loud widget None"
        assert probe.call_count(loud) == 8
        assert calls == ["greet"]

    def test_override_results_are_converted_and_failures_raised(self):
        class BadCount(probe.Widget):
            def count(self):
                return "seven"

        class Raising(probe.SubWidget):
            def greet(self):
                raise LookupError("no greeting")

        with pytest.raises(TypeError):
            probe.call_count(BadCount())
        with pytest.raises(LookupError, match="no greeting"):
            probe.call_greet(Raising())

    def test_a_remembered_look_up_notices_later_overrides(self):
        class Late(probe.Widget):
            pass

        late = Late()
        assert probe.call_greet(late) == "widget None"  # no override: remembered
        late.greet = lambda: "instance"
        assert probe.call_greet(late) == "instance"
        del late.greet
        Late.greet = lambda self: "class"
        assert probe.call_greet(late) == "class"
        assert probe.call_greet(Late()) == "class"

    @pytest.mark.parametrize("name, operation, own_result, value", [
        ("count", probe.call_count, 7, 8), ("greet", probe.call_greet, "widget None", "replaced")],
        ids=["count", "greet"])
    @pytest.mark.parametrize("make, replaced", OVERRIDE_FORMS.values(), ids=OVERRIDE_FORMS.keys())
    def test_every_form_of_attribute_is_honoured(self, name, operation, own_result, value, make, replaced):
        widget = make(name, value)
        # Twice: the second call may take a remembered outcome.
        assert [operation(widget), operation(widget)] == [value if replaced else own_result] * 2

    @pytest.mark.parametrize("calls", NO_OVERRIDE_CALLS.values(), ids=NO_OVERRIDE_CALLS.keys())
    def test_no_override_costs_no_allocation(self, calls):
        counts = [probe.count_allocations(probe.call_count, widget) for widget in calls()]
        # The first call of each object fills the interpreter's type caches.
        assert counts[2:] == [0] * (len(counts) - 2)

    def test_native_classes_cannot_be_changed_from_the_host(self):
        widget = probe.Widget()
        with pytest.raises(TypeError):
            probe.Widget.greet = None
        with pytest.raises(AttributeError):
            widget.anything = 1
        assert not hasattr(widget, "__dict__")


class TestMethodObjects:
    def test_names_documentation_and_annotations(self):
        relabel = probe.Widget.relabel
        assert (relabel.__name__, relabel.__qualname__, relabel.__module__) == (
            "relabel", "Widget.relabel", "kestrom_probes.binding_probe")
        assert relabel.__doc__ == "relabel(self, label: str, suffix=None)"
        assert relabel.__annotations__ == {"label": "str"}
        assert probe.SubWidget.greet.__qualname__ == "SubWidget.greet"

    def test_coroutine_mark(self):
        widget = probe.Widget()
        assert asyncio.iscoroutinefunction(widget.relabel)
        assert not asyncio.iscoroutinefunction(widget.greet)

    def test_bound_methods_of_one_object_compare_equal(self):
        first, second = probe.Widget(), probe.Widget()
        assert first.greet == first.greet
        assert hash(first.greet) == hash(first.greet)
        assert first.greet != second.greet
        assert first.greet != first.count

    @pytest.mark.parametrize("args, kwargs, message", [
        ((), {}, r"relabel\(\) takes at least 1 positional argument \(0 given\)"),
        (("a", "b", "c"), {}, r"relabel\(\) takes at most 2 positional arguments \(3 given\)"),
        (("a",), {"colour": 1}, r"relabel\(\) got an unexpected keyword argument 'colour'"),
        (("a",), {"label": "b"}, r"relabel\(\) got multiple values for keyword argument 'label'"),
        ((3,), {}, r"Argument 'label' has incorrect type \(expected str, got int\)"),
    ])
    def test_argument_errors_name_the_method(self, args, kwargs, message):
        with pytest.raises(TypeError, match=message):
            probe.Widget().relabel(*args, **kwargs)

    def test_typed_arguments_take_exactly_the_type_or_none(self):
        class Text(str):
            pass

        widget = probe.Widget()
        widget.relabel(label=None)
        widget.relabel("x", suffix=1)
        assert widget.greet() == "widget x"
        with pytest.raises(TypeError, match=r"expected str, got Text"):
            widget.relabel(Text("y"))

    def test_a_cleared_method_object_stays_usable(self):
        # The garbage collector clears the objects of a reference cycle; code
        # that still holds one of them may read it afterwards.
        result = subprocess.run([sys.executable, "-c", textwrap.dedent("""
            from kestrom_probes import binding_probe as probe
            method = probe.add_widget_method("scratch")
            method.note = "kept"
            probe.clear_object(method)
            print(method.__annotations__, "note" in method.__dict__, method.__name__)
        """)], capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stderr
        assert result.stdout == "{} False scratch\n"

    def test_extension_typed_arguments_take_subclasses_too(self):
        class Python(probe.SubWidget):
            pass

        widget = probe.Widget()
        for other in (probe.Widget(), probe.SubWidget(), Python(), None):
            assert widget.adopt(other) is None
        with pytest.raises(TypeError,
                           match=r"Argument 'other' has incorrect type \(expected kestrom_probes.binding_probe.Widget, got int\)"):
            widget.adopt(3)

    def test_unbound_call_checks_the_instance(self):
        with pytest.raises(TypeError, match="requires a 'kestrom_probes.binding_probe.Widget' object"):
            probe.Widget.greet(object())
        assert probe.Widget.greet(probe.SubWidget()) == "widget None"


CONSTRUCTOR_KEYWORDS = {
    # (call, what it prints)
    "kafka-tuple": ("KafkaPubSub(**{(1, 2): 0})", "keywords must be strings"),
    "kafka-bytes": ("KafkaPubSub(**{b'config': 0})", "keywords must be strings"),
    "serializer-float": ("AvroSerializer(**{1.5: 0})", "keywords must be strings"),
    "serializer-bytes": ("AvroSerializer(**{b'schema_registry': None})", "keywords must be strings"),
    "serializer-among-strings": ("AvroSerializer(**{'schema_registry': None, 3: 0})", "keywords must be strings"),
    # A subclass of str names a keyword, as in the interpreter's own calls.
    "serializer-str-subclass": ("AvroSerializer(**{Text('schema_registry'): 'http://127.0.0.1:1'})", "made"),
}


@pytest.mark.parametrize("call, printed", CONSTRUCTOR_KEYWORDS.values(), ids=CONSTRUCTOR_KEYWORDS.keys())
def test_constructor_keyword_names_must_be_strings(call, printed):
    # A call such as Class(**mapping) hands the mapping's keys to the
    # constructor unchecked.
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        from kestrom.infrastructure.kafka import KafkaPubSub
        from kestrom.serialization.avro.serializer import AvroSerializer

        class Text(str):
            pass

        try:
            {call}
        except TypeError as error:
            print(error)
        else:
            print("made")
    """)], capture_output=True, text=True, timeout=60, cwd="/")
    assert (result.returncode, result.stdout) == (0, printed + "\n"), result.stderr


class TestModuleInitialisation:
    def test_reimport_and_reload_give_the_same_module_without_running_again(self):
        import importlib

        before = probe.initialisations()
        del sys.modules[probe.__name__]
        again = importlib.import_module(probe.__name__)
        assert again is probe
        assert importlib.reload(probe) is probe
        assert probe.initialisations() == before == 1

    def _run(self, code, **env):
        import os

        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            env={**os.environ, **env}, capture_output=True, text=True, timeout=60,
        )

    def test_a_failed_initialisation_is_reported_and_the_next_import_starts_afresh(self):
        result = self._run("""
            import os, sys, traceback
            try:
                import kestrom_probes.binding_probe
            except RuntimeError as error:
                print("failed:", error)
                print("".join(traceback.format_tb(error.__traceback__)))
            assert "kestrom_probes.binding_probe" not in sys.modules
            del os.environ["KESTROM_PROBE_FAIL_INIT"]
            import kestrom_probes.binding_probe as probe
            print("second:", probe.initialisations(), probe.call_count(probe.SubWidget()))
        """, KESTROM_PROBE_FAIL_INIT="1")
        assert result.returncode == 0, result.stderr
        assert "failed: initialisation failed on request" in result.stdout
        assert "init kestrom_probes.binding_probe" in result.stdout
        assert "second: 2 7" in result.stdout

    def test_a_retried_import_does_not_ready_the_classes_again(self):
        result = self._run("""
            import gc, os, sys
            try:
                import kestrom_probes.binding_probe
            except RuntimeError as error:
                print("failed:", error)
            gc.collect()  # the failed module object
            widget, = [cls for cls in object.__subclasses__() if cls.__name__ == "Widget"]
            sub, = widget.__subclasses__()
            mros = widget.__mro__, sub.__mro__
            references = sys.getrefcount(widget)
            del os.environ["KESTROM_PROBE_FAIL_AFTER_CLASSES"]
            import kestrom_probes.binding_probe as probe
            print("same classes:", probe.Widget is widget, probe.SubWidget is sub)
            print("same mro:", widget.__mro__ is mros[0], sub.__mro__ is mros[1])
            # One: the new module's attribute. No second one taken by SubWidget.
            print("references added:", sys.getrefcount(widget) - references)
            print("calls:", probe.call_greet(probe.SubWidget()), probe.call_count(probe.SubWidget()))
        """, KESTROM_PROBE_FAIL_AFTER_CLASSES="1")
        assert result.returncode == 0, result.stderr
        assert result.stdout.splitlines() == [
            "failed: initialisation failed on request after class set-up",
            "same classes: True True",
            "same mro: True True",
            "references added: 1",
            "calls: sub widget 42 7",
        ]

    def test_a_failed_initialisation_under_another_name_leaves_no_module_behind(self):
        result = self._run("""
            import importlib.util, sys
            origin = importlib.util.find_spec("kestrom_probes.binding_probe").origin
            spec = importlib.util.spec_from_file_location("elsewhere.binding_probe", origin)
            try:
                spec.loader.exec_module(importlib.util.module_from_spec(spec))
            except RuntimeError as error:
                print("failed:", error)
            print("left behind:", sorted(name for name in sys.modules if name.endswith("binding_probe")))
        """, KESTROM_PROBE_FAIL_INIT="1")
        assert result.returncode == 0, result.stderr
        assert result.stdout.splitlines() == ["failed: initialisation failed on request", "left behind: []"]

    def test_a_second_interpreter_is_refused(self):
        result = self._run("""
            import _xxsubinterpreters as interpreters
            import kestrom_probes.binding_probe
            interpreter = interpreters.create()
            try:
                interpreters.run_string(interpreter, "import kestrom_probes.binding_probe")
            except interpreters.RunFailedError as error:
                print("refused:", error)
        """)
        assert result.returncode == 0, result.stderr
        assert "ImportError'>: Interpreter change detected" in result.stdout


class TestAsyncSerializerBase:
    def test_is_a_stateless_native_base(self):
        from kestrom.serialization.base import AsyncSerializer

        assert AsyncSerializer.__basicsize__ == OBJECT_SIZE
        assert AsyncSerializer.__dictoffset__ == 0 and AsyncSerializer.__weakrefoffset__ == 0
        assert AsyncSerializer.__doc__.startswith("AsyncSerializer()")
        with pytest.raises(TypeError):
            AsyncSerializer.serialize = None

    def test_python_subclasses_allocate_and_release(self):
        import gc
        import weakref

        from kestrom.serialization.base import AsyncSerializer

        class Json(AsyncSerializer):
            pass

        instance = Json()
        ref = weakref.ref(instance)
        del instance
        gc.collect()
        assert ref() is None


ALLOCATION_SWEEP = """
import json, sys, types
from kestrom_probes import binding_probe as probe, coroutine_probe

exports = types.ModuleType("sweep_targets")
exports.__pyx_capi__ = {"TICK": probe.make_capsule("PyObject *")}
sys.modules[exports.__name__] = exports

OPERATIONS = {
    "add_method": lambda: (probe.add_widget_method, "scratch"),
    "bind_class": lambda: (probe.bind_class, "kestrom_probes.binding_probe", "Widget",
                           probe.Widget.__basicsize__, True, True),
    "bind_export": lambda: (probe.bind_export, "sweep_targets", "TICK", "PyObject *", False),
    "coroutine creation": lambda: (coroutine_probe.ret, 5),
    "coroutine run": lambda: (next, coroutine_probe.add_later(coroutine_probe.ret("a"), "b")),
}

faults = []
for name, make in OPERATIONS.items():
    index = 0
    while True:
        injected, late, result, error = probe.fail_allocation(index, *make())
        if not injected:
            break
        kind = type(error).__name__ if error is not None else None
        if late or kind not in (None, "MemoryError", "StopIteration"):
            faults.append([name, index, late, kind, str(error)])
        index += 1
    print(name, "allocation points:", index, file=sys.stderr)
print(json.dumps(faults))
"""


def test_a_failed_allocation_ends_the_operation_at_once():
    """Each allocation of each operation fails in turn: the operation must
    report MemoryError (or recover) without calling into the C API again
    while the error is pending."""
    result = subprocess.run([sys.executable, "-c", ALLOCATION_SWEEP], capture_output=True, text=True, timeout=1500)
    assert result.returncode == 0, result.stderr[-3000:]
    assert json.loads(result.stdout) == []
