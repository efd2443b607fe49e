"""The shared binding layer, exercised through the test-only probe module on
classes and export tables made for these tests."""
import asyncio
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

    def test_unbound_call_checks_the_instance(self):
        with pytest.raises(TypeError, match="requires a 'kestrom_probes.binding_probe.Widget' object"):
            probe.Widget.greet(object())
        assert probe.Widget.greet(probe.SubWidget()) == "widget None"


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
