"""The C++ coroutine bridge, driven through kestrom_probes.coroutine_probe.

The probe's functions return kestrom.coroutine objects whose bodies are C++
coroutines; these tests run them on real asyncio loops and by hand through
send/throw/close.
"""
import asyncio
import collections.abc
import gc
import inspect
import os
import subprocess
import sys
import textwrap
import tracemalloc
import types
import warnings
import weakref

import pytest

from kestrom_probes import coroutine_probe as probe



def _coroutine_type():
    coro = probe.ret(None)
    coro.close()  # an unawaited coroutine warns when dropped
    return type(coro)


CoroutineType = _coroutine_type()


class Steps:
    """Awaitable that yields each of `values` to its driver, then returns `result`."""

    def __init__(self, *values, result=None):
        self.values = values
        self.result = result

    def __await__(self):
        for value in self.values:
            yield value
        return self.result


class Ticker:
    """Awaitable whose iterator has no send/throw/close: yields "tick", then returns "done"."""

    def __await__(self):
        self.ticks = 1
        return self

    def __next__(self):
        if self.ticks:
            self.ticks -= 1
            return "tick"
        raise StopIteration("done")


class Closable:
    """Awaitable that waits forever and records being closed."""

    def __init__(self):
        self.closed = False

    def __await__(self):
        try:
            while True:
                yield "waiting"
        finally:
            self.closed = True


class BadClose(Ticker):
    def close(self):
        raise OSError("close failed")


class Catching:
    """Awaitable that answers a thrown KeyError by yielding once more, then returns what it is sent."""

    def __await__(self):
        try:
            yield "waiting"
        except KeyError as error:
            received = yield f"caught {error.args[0]}"
            return received


class Owner:
    """For probe.guarded(): records each cleanup(exception_pending) call of the frame."""

    def __init__(self):
        self.cleanups = []

    def cleanup(self, pending):
        self.cleanups.append(pending)


def resolved_later(value):
    future = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().call_later(0.001, future.set_result, value)
    return future


def stop_value(coro, value=None):
    """Sends `value` and returns the result the coroutine finishes with."""
    with pytest.raises(StopIteration) as stop:
        coro.send(value)
    return stop.value.value


# --- protocol --------------------------------------------------------------


def test_protocol_attributes():
    coro = probe.add_later(Steps("tick", result=1), 1)
    assert (CoroutineType.__module__, CoroutineType.__name__) == ("kestrom", "coroutine")
    assert asyncio.iscoroutine(coro) and inspect.isawaitable(coro)
    assert isinstance(coro, collections.abc.Coroutine)
    assert (coro.__name__, coro.__qualname__) == ("add_later", "add_later")
    assert coro.cr_frame is None and coro.cr_code is None
    assert coro.cr_await is None and coro.cr_running is False
    assert "add_later" in repr(coro)
    assert coro.__await__() is coro
    assert coro.send(None) == "tick"
    assert inspect.isgenerator(coro.cr_await)
    with pytest.raises(StopIteration) as stop:
        next(coro)
    assert stop.value.value == 2
    assert coro.cr_await is None
    with pytest.raises(TypeError):
        CoroutineType()


def test_registration_succeeds_quietly():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert probe.register_abc() is None
    assert issubclass(CoroutineType, collections.abc.Coroutine)


class NoRegister:
    @staticmethod
    def register(cls):
        raise LookupError("no registry")


@pytest.mark.parametrize(
    "replacement, text",
    [(NoRegister, "LookupError: no registry"), (None, "AttributeError: .*Coroutine")],
    ids=["register fails", "no Coroutine"],
)
def test_registration_failure_is_a_warning(monkeypatch, replacement, text):
    if replacement is None:
        monkeypatch.delattr(collections.abc, "Coroutine")
    else:
        monkeypatch.setattr(collections.abc, "Coroutine", replacement)
    with pytest.warns(RuntimeWarning, match="cannot register kestrom.coroutine with collections.abc.Coroutine: " + text):
        assert probe.register_abc() is None
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match=text):
            probe.register_abc()


# --- results ---------------------------------------------------------------

AWAITABLES = {
    "native coroutine": lambda: asyncio.sleep(0, 40),
    "future resolved later": lambda: resolved_later(40),
    "generator yielding": lambda: Steps(None, None, result=40),
    "done at once": lambda: Steps(result=40),
    "bridge coroutine": lambda: probe.add_later(asyncio.sleep(0, 39), 1),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("make", AWAITABLES.values(), ids=AWAITABLES.keys())
@pytest.mark.parametrize("via_task", [False, True], ids=["await", "task"])
async def test_result_of_awaited_object(make, via_task):
    coro = probe.add_later(make(), 2)
    assert await (asyncio.create_task(coro) if via_task else coro) == 42


@pytest.mark.asyncio
async def test_awaits_in_order_across_many_suspensions():
    awaitables = [asyncio.sleep(0, i) for i in range(5)]
    awaitables += [resolved_later("late"), probe.add_later(asyncio.sleep(0, 10), 1), Steps(None, result="gen")]
    task = asyncio.create_task(probe.await_all(awaitables))
    assert await task == [0, 1, 2, 3, 4, "late", 11, "gen"]


@pytest.mark.asyncio
@pytest.mark.parametrize("value", [(1, 2), (), ((),), None, KeyError("as value")], ids=repr)
async def test_result_is_passed_whole(value):
    assert stop_value(probe.ret(value)) is value
    assert await probe.ret(value) is value
    assert await probe.await_all([probe.ret(value)]) == [value]


class Echo:
    """Awaitable that yields "first", then returns what it is sent."""

    def __await__(self):
        return (yield "first")


@pytest.mark.parametrize(
    "make, result",
    [(lambda: probe.add_later(Echo(), "1"), "x1"), (lambda: probe.add_later(probe.add_later(Echo(), "1"), "2"), "x12")],
    ids=["generator", "nested bridge"],
)
def test_send_is_forwarded_to_awaited_iterator(make, result):
    coro = make()
    assert coro.send(None) == "first"
    assert stop_value(coro, "x") == result


# --- exceptions ------------------------------------------------------------


async def raising_coroutine():
    raise LookupError("from coroutine")


def failed_future():
    future = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().call_soon(future.set_exception, LookupError("from future"))
    return future


FAILING = {
    "body": lambda: probe.fail(LookupError, "from body"),
    "future": lambda: probe.add_later(failed_future(), 1),
    "native coroutine": lambda: probe.add_later(raising_coroutine(), 1),
    "nested bridge": lambda: probe.add_later(probe.fail(LookupError, "from inner body"), 1),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("make", FAILING.values(), ids=FAILING.keys())
@pytest.mark.parametrize("via_task", [False, True], ids=["await", "task"])
async def test_exception_propagates(make, via_task):
    coro = make()
    with pytest.raises(LookupError, match="from"):
        await (asyncio.create_task(coro) if via_task else coro)


@pytest.mark.asyncio
async def test_body_fails_after_resuming():
    with pytest.raises(TypeError):
        await probe.add_later(asyncio.sleep(0, "text"), 1)


class AwaitReturns:
    def __init__(self, result):
        self.result = result

    def __await__(self):
        return self.result


@types.coroutine
def generator_coroutine():
    yield


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: 5, "object int can't be used in 'await' expression"),
        (lambda: AwaitReturns(5), r"__await__\(\) returned non-iterator of type 'int'"),
        (lambda: AwaitReturns(generator_coroutine()), r"__await__\(\) returned a coroutine"),
    ],
    ids=["no __await__", "non-iterator", "coroutine"],
)
def test_unawaitable_objects_fail_the_await(make, message):
    with pytest.raises(TypeError, match=message):
        probe.add_later(make(), 1).send(None)
    assert stop_value(probe.await_fallback(make(), Steps(result="fallback"))) == "fallback"


def test_stop_iteration_from_body_becomes_runtime_error():
    with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as raised:
        probe.fail(StopIteration, "stop").send(None)
    assert isinstance(raised.value.__cause__, StopIteration)


# --- cancellation ----------------------------------------------------------

PENDING = {
    "future": lambda: asyncio.get_running_loop().create_future(),
    "native coroutine": lambda: asyncio.sleep(3600),
    "nested bridge": lambda: probe.add_later(asyncio.get_running_loop().create_future(), 1),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("make", PENDING.values(), ids=PENDING.keys())
async def test_cancel_while_waiting(make):
    owner = Owner()
    task = asyncio.create_task(probe.guarded(owner, make()))
    await asyncio.sleep(0)
    assert task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert owner.cleanups == [True]


@pytest.mark.asyncio
@pytest.mark.parametrize("make", PENDING.values(), ids=PENDING.keys())
async def test_cancel_swallowed_by_body(make):
    task = asyncio.create_task(probe.swallow_cancel(make()))
    await asyncio.sleep(0)
    task.cancel()
    assert await task == "cancelled"
    assert not task.cancelled()
    assert await probe.swallow_cancel(asyncio.sleep(0, "normal")) == "normal"


@pytest.mark.asyncio
async def test_cancel_before_start_cannot_be_swallowed():
    owner = Owner()
    task = asyncio.create_task(probe.guarded(owner, asyncio.get_running_loop().create_future()))
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert owner.cleanups == []


# --- close -----------------------------------------------------------------


def test_close_suspended_runs_cleanup_and_closes_awaited():
    owner, awaited = Owner(), Closable()
    coro = probe.guarded(owner, awaited)
    assert coro.send(None) == "waiting"
    assert coro.close() is None
    assert awaited.closed and owner.cleanups == [True]
    assert coro.cr_await is None
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)
    assert coro.close() is None


@pytest.mark.parametrize("finish", [lambda coro: None, lambda coro: stop_value(coro)], ids=["unstarted", "finished"])
def test_close_when_not_suspended(finish):
    owner = Owner()
    coro = probe.guarded(owner, Steps(result="r"))
    finish(coro)
    cleanups = list(owner.cleanups)
    assert coro.close() is None
    assert owner.cleanups == cleanups
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)


def test_close_error_of_awaited_iterator_is_raised_into_body():
    owner = Owner()
    coro = probe.guarded(owner, BadClose())
    assert coro.send(None) == "tick"
    with pytest.raises(OSError, match="close failed"):
        coro.close()
    assert owner.cleanups == [True]


def test_body_awaiting_again_on_close():
    coro = probe.await_fallback(Steps("first"), Steps("second", result="done"))
    assert coro.send(None) == "first"
    with pytest.raises(RuntimeError, match="coroutine ignored GeneratorExit"):
        coro.close()
    assert inspect.isgenerator(coro.cr_await)
    assert stop_value(coro) == "done"


def test_body_returning_on_close():
    coro = probe.await_fallback(Steps("first"), Steps(result="done"))
    assert coro.send(None) == "first"
    assert coro.close() is None
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)


# --- send / throw misuse ---------------------------------------------------


def test_first_send_must_be_none():
    coro = probe.ret(1)
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        coro.send(1)
    assert stop_value(coro) == 1


@pytest.mark.parametrize(
    "resume", [lambda coro: coro.send(None), next, lambda coro: coro.throw(KeyError)], ids=["send", "next", "throw"]
)
def test_finished_coroutine_cannot_be_resumed(resume):
    coro = probe.ret(1)
    stop_value(coro)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        resume(coro)


@pytest.mark.parametrize(
    "reenter",
    [lambda coro: coro.send(None), lambda coro: coro.throw(KeyError), lambda coro: coro.close()],
    ids=["send", "throw", "close"],
)
def test_reentry_while_executing_is_rejected(reenter):
    seen = []

    class Reenter:
        def __await__(self):
            seen.append(coro.cr_running)
            with pytest.raises(ValueError, match="coroutine already executing"):
                reenter(coro)
            return "ok"
            yield

    coro = probe.add_later(Reenter(), "!")
    assert stop_value(coro) == "ok!"
    assert seen == [True] and coro.cr_running is False


def test_awaiting_itself_fails_the_await():
    awaitables = []
    coro = probe.await_all(awaitables)
    awaitables.append(coro)
    with pytest.raises(ValueError, match="coroutine already executing"):
        coro.send(None)


def caught_traceback():
    try:
        raise KeyError("for traceback")
    except KeyError as error:
        return error.__traceback__


INSTANCE = KeyError("instance")
TRACEBACK = caught_traceback()
THROWN = [
    ((KeyError,), lambda error: type(error) is KeyError and error.args == ()),
    ((KeyError, "k"), lambda error: error.args == ("k",)),
    ((KeyError, ("a", "b")), lambda error: error.args == ("a", "b")),
    ((LookupError, KeyError("sub")), lambda error: type(error) is KeyError and error.args == ("sub",)),
    ((INSTANCE,), lambda error: error is INSTANCE),
    ((INSTANCE, None, None), lambda error: error is INSTANCE),
    ((KeyError, "k", TRACEBACK), lambda error: error.__traceback__.tb_next is TRACEBACK),
]


@pytest.mark.parametrize("args, check", THROWN, ids=[repr(args) for args, _ in THROWN])
def test_throw_raises_at_suspension_point(args, check):
    owner = Owner()
    coro = probe.guarded(owner, Ticker())
    assert coro.send(None) == "tick"
    with pytest.raises(BaseException) as raised:
        coro.throw(*args)
    assert check(raised.value)
    assert owner.cleanups == [True]
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)


def test_throw_into_unstarted_coroutine_finishes_it():
    owner = Owner()
    coro = probe.guarded(owner, Ticker())
    with pytest.raises(KeyError):
        coro.throw(KeyError)
    assert owner.cleanups == []
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)


@pytest.mark.parametrize(
    "args, message",
    [
        ((), "throw expected at least 1 argument, got 0"),
        ((KeyError, None, None, None), "throw expected at most 3 arguments, got 4"),
        ((1,), "exceptions must be classes or instances deriving from BaseException, not int"),
        ((KeyError("k"), "extra"), "instance exception may not have a separate value"),
        ((KeyError, "k", 5), r"throw\(\) third argument must be a traceback object"),
    ],
)
@pytest.mark.parametrize("started", [False, True], ids=["unstarted", "suspended"])
def test_invalid_throw_leaves_coroutine_untouched(args, message, started):
    coro = probe.add_later(Ticker(), "!")
    if started:
        assert coro.send(None) == "tick"
    with pytest.raises(TypeError, match=message):
        coro.throw(*args)
    if not started:
        assert coro.send(None) == "tick"
    assert stop_value(coro) == "done!"


@pytest.mark.parametrize(
    "make",
    [lambda: probe.add_later(Catching(), "!"), lambda: probe.add_later(probe.add_later(Catching(), "!"), "")],
    ids=["generator", "nested bridge"],
)
def test_throw_is_forwarded_to_awaited_iterator(make):
    coro = make()
    assert coro.send(None) == "waiting"
    assert coro.throw(KeyError("k")) == "caught k"
    assert stop_value(coro, "sent") == "sent!"


# --- frame lifetime --------------------------------------------------------


def test_dropping_suspended_coroutine_destroys_frame():
    owner, awaited = Owner(), Steps("tick")
    coro = probe.guarded(owner, awaited)
    coro.send(None)
    awaited_ref = weakref.ref(awaited)
    del coro, awaited
    # Dropping closes it first, so the frame's locals see GeneratorExit.
    assert owner.cleanups == [True]
    assert awaited_ref() is None


def test_frame_destroyed_while_an_exception_is_set_keeps_it():
    owner = Owner()

    def drop_while_returning():
        coro = probe.guarded(owner, Steps("tick"))
        coro.send(None)
        return "kept"
        yield

    with pytest.raises(StopIteration) as stop:
        next(drop_while_returning())
    assert stop.value.value == "kept"
    assert owner.cleanups == [True]  # GeneratorExit of the close on drop


class SelfReferencing:
    """Awaitable whose iterator refers back to the coroutine awaiting it."""

    coro = None

    def __await__(self):
        yield "tick"


@pytest.mark.parametrize("through", ["held owner", "awaited iterator"])
def test_reference_cycles_are_collected(through):
    owner, awaited = Owner(), SelfReferencing()
    coro = probe.guarded(owner, awaited)
    coro.send(None)
    if through == "held owner":
        owner.coro = coro
    else:
        awaited.coro = coro
    cleanups, coro_ref = owner.cleanups, weakref.ref(coro)
    del owner, awaited, coro
    gc.collect()
    assert coro_ref() is None
    assert cleanups == [True]  # closed by its finaliser, with the owner intact


# --- leaks -----------------------------------------------------------------


class Counted:
    """Counts live instances; awaiting one yields once and returns it."""

    live = 0

    def __init__(self, value):
        Counted.live += 1
        self.value = value

    def __del__(self):
        Counted.live -= 1

    def __add__(self, other):
        return Counted(self.value + other)

    def __await__(self):
        yield
        return self

    def cleanup(self, pending):
        pass


async def completed(n):
    results = await asyncio.gather(*(probe.add_later(Counted(i), 1) for i in range(n)))
    assert [result.value for result in results] == list(range(1, n + 1))


async def failed(n):
    results = await asyncio.gather(*(probe.add_later(Counted(i), "x") for i in range(n)), return_exceptions=True)
    assert all(isinstance(result, TypeError) for result in results)


async def cancelled(n):
    loop = asyncio.get_running_loop()
    tasks = [asyncio.create_task(probe.guarded(Counted(i), loop.create_future())) for i in range(n)]
    await asyncio.sleep(0)
    for task in tasks:
        task.cancel()
    results = await asyncio.gather(*tasks, return_exceptions=True)
    assert all(isinstance(result, asyncio.CancelledError) for result in results)


def closed(n):
    for i in range(n):
        coro = probe.guarded(Counted(i), Counted(i))
        coro.send(None)
        coro.close()


def thrown(n):
    for i in range(n):
        coro = probe.add_later(Counted(i), 1)
        coro.send(None)
        with pytest.raises(KeyError):
            coro.throw(KeyError(i))


def dropped(n):
    for i in range(n):
        probe.add_later(Counted(i), 1).send(None)
        probe.add_later(Counted(i), 1)


def in_cycles(n):
    for i in range(n):
        owner = Counted(i)
        owner.coro = probe.guarded(owner, Counted(i))
        owner.coro.send(None)
    gc.collect()


SCENARIOS = [
    completed, failed, cancelled, closed, thrown,
    pytest.param(dropped, marks=pytest.mark.filterwarnings("ignore:coroutine 'add_later' was never awaited"),
                 id="dropped"),
    in_cycles,
]


def run_batch(scenario, n):
    if inspect.iscoroutinefunction(scenario):
        asyncio.run(scenario(n))
    else:
        scenario(n)
    gc.collect()


def live_coroutines():
    return sum(type(obj) is CoroutineType for obj in gc.get_objects())


# asyncio's weak set of all tasks keeps the table it grew to; that is not ours.
NOT_OURS = [tracemalloc.Filter(False, "*/_weakrefset.py"), tracemalloc.Filter(False, tracemalloc.__file__)]


def retained_by_batch(scenario, n):
    """Bytes still allocated after a batch, once a first batch has warmed caches up."""
    tracemalloc.start()
    try:
        run_batch(scenario, n)
        before = tracemalloc.take_snapshot().filter_traces(NOT_OURS)
        run_batch(scenario, n)
        after = tracemalloc.take_snapshot().filter_traces(NOT_OURS)
    finally:
        tracemalloc.stop()
    return sum(stat.size_diff for stat in after.compare_to(before, "filename"))


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda scenario: scenario.__name__)
def test_no_leaks(scenario):
    n = 10_000
    gc.collect()
    coroutines = live_coroutines()
    retained = retained_by_batch(scenario, n)
    assert Counted.live == 0
    assert live_coroutines() == coroutines
    assert retained < 50_000, f"{retained} bytes retained after {n} coroutines"


# --- against async def, in a subprocess ------------------------------------
#
# Each scenario runs twice in a fresh interpreter, once on a bridge coroutine
# and once on the same coroutine written with `async def`, and prints one line
# per run; a crash of either shows as a missing line and the exit status.

SCENARIO_PRELUDE = """
import asyncio, gc, sys, warnings
from kestrom_probes import coroutine_probe as probe

async def add_later(awaitable, addend):
    return (await awaitable) + addend

async def ret(value):
    return value

KINDS = {"async def": (add_later, ret), "bridge": (probe.add_later, probe.ret)}

class Ticker:
    # An iterator without send/throw/close that yields forever.
    def __await__(self):
        return self
    def __next__(self):
        return "tick"

class Generator:
    def __await__(self):
        while True:
            yield "tick"

def outcome(action):
    try:
        return f"returned {action()!r}"
    except BaseException as error:
        return f"{type(error).__name__}: {error}"

for kind, (add_later, ret) in KINDS.items():
    if kind not in globals().get("RUN", KINDS):
        continue
    print(f"{kind}: {scenario(add_later, ret)}", flush=True)
"""


def run_scenario(code):
    """Runs `code` (defining scenario(add_later, ret)) for both kinds; their printed outcomes."""
    source = textwrap.dedent(code) + SCENARIO_PRELUDE
    # Generous: scripts/test-memcheck runs these under valgrind too.
    result = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=1500)
    lines = dict(line.split(": ", 1) for line in result.stdout.splitlines() if ": " in line)
    assert result.returncode == 0, f"exit status {result.returncode}; {lines}\n{result.stderr[-3000:]}"
    return lines


def assert_same_as_async_def(code, expected, kinds=("async def", "bridge")):
    outcomes = run_scenario(code + f"\nRUN = {kinds!r}\n")
    for kind in kinds:
        assert outcomes.get(kind, "").startswith(expected), outcomes


CLOSING_EXCEPTIONS = """
coro = None

class CloseOnInit(Exception):
    def __init__(self, *args):
        super().__init__(*args)
        coro.close()

class CloseOnInitExit(GeneratorExit):
    def __init__(self, *args):
        super().__init__(*args)
        coro.close()

class ClosingLookup:
    # An iterator whose look-up of `throw` closes the coroutine awaiting it.
    def __await__(self):
        return self
    def __next__(self):
        return "tick"
    def __getattr__(self, name):
        if name == "throw":
            coro.close()
        raise AttributeError(name)
"""

BOTH = ("async def", "bridge")
REENTRANT_CLOSE = {
    # id: (awaited, started, thrown, expected outcome, kinds checked)
    "unstarted": ("Ticker()", False, "CloseOnInit", "RuntimeError: cannot reuse already awaited coroutine", BOTH),
    "suspended on an iterator": (
        "Ticker()", True, "CloseOnInit", "RuntimeError: cannot reuse already awaited coroutine", BOTH),
    # CPython 3.9 itself crashes here (its close() resets the running flag
    # that the forwarded throw set); the bridge is still running the throw,
    # so the close is refused and its ValueError is what gets thrown.
    "suspended on a generator": ("Generator()", True, "CloseOnInit", "ValueError: coroutine already executing", ("bridge",)),
    "GeneratorExit, iterator": (
        "Ticker()", True, "CloseOnInitExit", "RuntimeError: cannot reuse already awaited coroutine", BOTH),
    "GeneratorExit, generator": (
        "Generator()", True, "CloseOnInitExit", "RuntimeError: cannot reuse already awaited coroutine", BOTH),
    "look-up of throw closes": (
        "ClosingLookup()", True, "KeyError", "RuntimeError: cannot reuse already awaited coroutine", BOTH),
}


@pytest.mark.parametrize("awaited, started, thrown, expected, kinds", REENTRANT_CLOSE.values(), ids=REENTRANT_CLOSE.keys())
def test_close_from_python_code_run_by_throw(awaited, started, thrown, expected, kinds):
    assert_same_as_async_def(CLOSING_EXCEPTIONS + f"""
def scenario(add_later, ret):
    global coro
    coro = add_later({awaited}, 1)
    if {started}:
        coro.send(None)
    return outcome(lambda: coro.throw({thrown}))
""", expected, kinds)


def test_deep_nesting_raises_recursion_error():
    assert_same_as_async_def("""
def scenario(add_later, ret):
    coro = ret(0)
    for _ in range(50_000):
        coro = add_later(coro, 1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = outcome(lambda: coro.send(None))
        del coro
        gc.collect()
    return result
""", "RecursionError: maximum recursion depth exceeded")


def test_long_chain_of_unstarted_coroutines_is_freed():
    assert_same_as_async_def("""
def scenario(add_later, ret):
    coro = ret(0)
    for _ in range(300_000):
        coro = add_later(coro, 1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        del coro
        gc.collect()
    return "freed"
""", "freed")


# --- one coroutine, two awaiters -------------------------------------------


async def native_add_later(awaitable, addend):
    return (await awaitable) + addend


async def native_awaiter(coro):
    return await coro


def bridge_awaiter(coro):
    return probe.add_later(coro, 0)


SHARED = {"bridge": probe.add_later, "async def": native_add_later}
AWAITERS = {"async def": native_awaiter, "bridge": bridge_awaiter}


@pytest.mark.asyncio
@pytest.mark.parametrize("awaiter", AWAITERS.values(), ids=[f"{kind} awaiters" for kind in AWAITERS])
@pytest.mark.parametrize("shared", SHARED.values(), ids=[f"{kind} shared" for kind in SHARED])
async def test_second_awaiter_is_refused_at_once(shared, awaiter):
    future = asyncio.get_running_loop().create_future()
    coro = shared(future, 1)
    first = asyncio.create_task(awaiter(coro))
    second = asyncio.create_task(awaiter(coro))
    await asyncio.sleep(0)
    assert second.done() and not first.done()
    with pytest.raises(RuntimeError, match="coroutine is being awaited already"):
        second.result()
    future.set_result(41)
    assert await first == 42


def test_awaiting_an_unstarted_or_finished_coroutine_is_not_refused():
    coro = probe.ret("r")
    assert stop_value(probe.add_later(coro, "!")) == "r!"
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        probe.add_later(coro, "!").send(None)


# --- dropped before the end ------------------------------------------------


def test_dropping_suspended_coroutine_closes_what_it_awaits():
    owner, awaited = Owner(), Closable()
    coro = probe.guarded(owner, awaited)
    assert coro.send(None) == "waiting"
    del coro
    # As for `async def`: the awaited iterator is closed, then GeneratorExit
    # is raised at the suspension point, so the frame's locals see it pending.
    assert awaited.closed
    assert owner.cleanups == [True]


@pytest.mark.parametrize("make", [probe.add_later, native_add_later], ids=["bridge", "async def"])
def test_dropping_unstarted_coroutine_warns(make):
    coro = make(Steps(result=1), 1)
    with pytest.warns(RuntimeWarning, match=r"coroutine '.*add_later' was never awaited"):
        del coro
        gc.collect()


async def native_fallback(first, second):
    try:
        return await first
    except BaseException:
        return await second


@pytest.mark.parametrize("make", [probe.await_fallback, native_fallback], ids=["bridge", "async def"])
def test_dropped_coroutine_that_ignores_generator_exit_is_reported(monkeypatch, make):
    reported = []
    # Keeps no reference to the report, whose `object` is the coroutine.
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reported.append(repr(report.exc_value)))
    second = Closable()
    coro = make(Steps("first"), second)
    assert coro.send(None) == "first"
    del coro
    gc.collect()
    assert reported == ["RuntimeError('coroutine ignored GeneratorExit')"]
    assert second.closed


def test_body_kept_in_a_local_before_it_is_handed_over():
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent("""
            from kestrom_probes import coroutine_probe as probe

            class Owner:
                def __init__(self):
                    self.cleanups = []
                def cleanup(self, pending):
                    self.cleanups.append(pending)

            class Ready:
                def __await__(self):
                    return "ready"
                    yield

            owner = Owner()
            try:
                probe.guarded_kept(owner, Ready()).send(None)
            except StopIteration as stop:
                print("result:", stop.value, owner.cleanups)
        """)],
        capture_output=True, text=True, timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "result: ready [False]\n"
