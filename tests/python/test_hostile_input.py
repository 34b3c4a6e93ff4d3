"""Every callable and property of the module, called with arbitrary objects and argument
shapes: each call works or raises the documented exception type, never crashes, leaves a
configuration unchanged and a retargeter usable (unless an internal error poisoned it)."""

from __future__ import annotations

import math
import os
import struct

import pytest

from vorn_py import _native
from vorn_py._native import RetargetingConfig, SeqRetargeting
from three_finger_hand import HAND_URDF, TIPS

# The strategies and the hostile objects are built with hypothesis and numpy.
np = pytest.importorskip("numpy")
pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

EXAMPLES = int(os.environ.get("VORN_HOSTILE_EXAMPLES", "300"))
SETTINGS = settings(
    max_examples=EXAMPLES,
    deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)


CONFIG_YAML = """retargeting:
  type: vector
  urdf_path: hand.urdf
  target_origin_link_names: [palm, palm, palm]
  target_task_link_names: [th_tip, f1_tip, f2_tip]
  target_link_human_indices: [0, 4, 0, 8, 0, 12]
"""

# A human frame that every method can follow: the three tips in front of the palm.
REF_POINTS = [0.03, -0.06, 0.01, 0.02, 0.0, 0.11, -0.02, 0.0, 0.1]

PROPERTIES = [
    "type_", "urdf_path", "add_dummy_free_joint", "target_link_human_indices", "wrist_link_name",
    "target_link_names", "target_joint_names", "target_origin_link_names", "target_task_link_names",
    "finger_tip_link_names", "scaling_factor", "normal_delta", "huber_delta", "project_dist",
    "escape_dist", "has_joint_limits", "ignore_mimic_joint", "low_pass_alpha", "urdf_dir",
]
SEQ_PROPERTIES = ["joint_names", "link_names", "fixed_dof", "target_dof"]

FLOAT_PARAMS = ["scaling_factor", "normal_delta", "huber_delta", "project_dist", "escape_dist", "low_pass_alpha"]
BOOL_PARAMS = ["add_dummy_free_joint", "has_joint_limits", "ignore_mimic_joint"]
TEXT_LIST_PARAMS = ["target_link_names", "target_joint_names", "target_origin_link_names",
                    "target_task_link_names", "finger_tip_link_names"]
ALL_PARAMS = ["type", "urdf_path", "target_link_human_indices", "wrist_link_name", "urdf_dir"] + \
    FLOAT_PARAMS + BOOL_PARAMS + TEXT_LIST_PARAMS

POISONED = "SeqRetargeting lock poisoned"


def is_internal_error(exc: BaseException) -> bool:
    return not isinstance(exc, (Exception, KeyboardInterrupt, SystemExit, GeneratorExit))


# ---- Objects that misbehave on purpose ----

class Boom(Exception):
    """Raised by the hostile objects' own methods; must pass through unchanged."""


class FloatRaises:
    def __float__(self):
        raise Boom("float")


class FloatWrongType:
    def __float__(self):
        return "1.0"


class IndexRaises:
    def __index__(self):
        raise Boom("index")


class IndexWrongType:
    def __index__(self):
        return 1.5


class IndexHuge:
    def __index__(self):
        return 2**80


class IndexNegative:
    def __index__(self):
        return -3


class FloatAndIndex:
    def __float__(self):
        return 0.25

    def __index__(self):
        return 2


class SeqBase:
    """A sequence of three floats whose length or iteration may lie."""

    items = (0.1, 0.2, 0.3)

    def __getitem__(self, i):
        return self.items[i]

    def __len__(self):
        return len(self.items)

    def __iter__(self):
        return iter(self.items)


class LenRaises(SeqBase):
    def __len__(self):
        raise Boom("len")


class LenNegative(SeqBase):
    def __len__(self):
        return -1


class LenHuge(SeqBase):
    def __len__(self):
        return 2**62


class LenLies(SeqBase):
    def __len__(self):
        return 10**6


class IterRaises(SeqBase):
    def __iter__(self):
        raise Boom("iter")


class IterRaisesLater(SeqBase):
    def __iter__(self):
        yield 0.5
        raise Boom("iter later")


class IterNotIterator(SeqBase):
    def __iter__(self):
        return 5


class IterWrongItems(SeqBase):
    def __iter__(self):
        return iter([0.5, "x", None])


class StrSub(str):
    pass


class FloatSub(float):
    pass


class IntSub(int):
    pass


class PathStr:
    def __fspath__(self):
        return "some/dir"


class PathBytes:
    def __fspath__(self):
        return b"some/dir"


class PathRaises:
    def __fspath__(self):
        raise Boom("fspath")


class PathWrongType:
    def __fspath__(self):
        return 5


class BoolRaises:
    def __bool__(self):
        raise Boom("bool")


class EqRaises:
    def __eq__(self, other):
        raise Boom("eq")

    __hash__ = object.__hash__


EVIL = [
    FloatRaises(), FloatWrongType(), IndexRaises(), IndexWrongType(), IndexHuge(), IndexNegative(),
    FloatAndIndex(), LenRaises(), LenNegative(), LenHuge(), LenLies(), IterRaises(), IterRaisesLater(),
    IterNotIterator(), IterWrongItems(), StrSub("vector"), StrSub("palm"), FloatSub(0.5), IntSub(3),
    PathStr(), PathBytes(), PathRaises(), PathWrongType(), BoolRaises(), EqRaises(), object(),
    np.bool_(True), np.bool_(False), np.float64("nan"), np.int64(4), np.array([0.1, 0.2, 0.3]),
    np.array([[0, 4], [0, 8]]), np.array([]), np.array(["palm", "f1_tip"]), np.zeros((2, 3, 1)),
    iter([0.1, 0.2]), (x for x in [1.0]), {0.1: 1}, {0.1, 0.2}, frozenset(), b"abc", bytearray(b"\x00\x01"),
    memoryview(b"xyz"), range(5), range(-3, 0), "\ud800", "vector\x00", 2**64, -(2**64), 2**1100,
    float("inf"), float("-inf"), float("nan"), -0.0, 5e-324, 1.7976931348623157e308, Ellipsis,
    NotImplemented, type, RetargetingConfig, SeqRetargeting, _native,
]

LONG = [
    [0.0] * 200000, list(range(100000)), ["palm"] * 50000, [[0, 1]] * 20000, [float("nan")] * 100000,
    tuple([1e308] * 30000),
]

scalar = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.integers(min_value=-(2**130), max_value=2**130),
    st.floats(allow_nan=True, allow_infinity=True),
    st.text(alphabet=st.characters(blacklist_categories=()), max_size=12),
    st.sampled_from(["vector", "position", "dexpilot", "VECTOR", "Position", "", "palm", "th_tip", "hand.urdf"]),
    st.binary(max_size=12),
    st.sampled_from(EVIL),
)
hostile = st.one_of(
    scalar,
    st.lists(scalar, max_size=8),
    st.lists(scalar, max_size=8).map(tuple),
    st.lists(st.floats(allow_nan=True, allow_infinity=True), max_size=40),
    st.lists(st.floats(allow_nan=True, allow_infinity=True), max_size=40).map(np.array),
    st.lists(st.lists(st.integers(min_value=-5, max_value=2**65), max_size=3), max_size=4),
    st.lists(st.sampled_from(EVIL + ["palm", 0.5, 3]), max_size=5),
    st.sampled_from(LONG),
    st.dictionaries(st.text(max_size=3), scalar, max_size=3),
)


# ---- Fixtures ----

@pytest.fixture(scope="module")
def hand_dir(tmp_path_factory):
    d = tmp_path_factory.mktemp("hostile")
    (d / "hand.urdf").write_text(HAND_URDF)
    (d / "vector.yml").write_text(CONFIG_YAML)
    return d


def vector_kwargs(hand_dir):
    return dict(
        type="vector", urdf_path="hand.urdf", urdf_dir=str(hand_dir),
        target_origin_link_names=["palm", "palm", "palm"], target_task_link_names=TIPS,
        target_link_human_indices=[0, 4, 0, 8, 0, 12], low_pass_alpha=-1.0,
    )


def snapshot(config):
    values = []
    for name in PROPERTIES:
        v = getattr(config, name)
        values.append(struct.pack("d", v) if isinstance(v, float) else v)  # NaN-safe equality
    return values, repr(config)


def same_floats(a, b):
    return len(a) == len(b) and all(struct.pack("d", x) == struct.pack("d", y) for x, y in zip(a, b))


class Holder:
    """One shared retargeter, rebuilt when a test poisoned it."""

    def __init__(self, config):
        self.config = config
        self.seq = config.build()
        self.dof = len(self.seq.joint_names)

    def rebuild(self):
        self.seq = self.config.build()


@pytest.fixture(scope="module")
def config(hand_dir):
    return RetargetingConfig(**vector_kwargs(hand_dir))


@pytest.fixture(scope="module")
def holder(config):
    return Holder(config)


def expect_documented(exc: BaseException, allowed: tuple, param: str | None = None):
    """Fails unless `exc` is one of the allowed types; a conversion TypeError names `param`."""
    if isinstance(exc, Boom):
        return  # the object's own error passes through unchanged
    assert isinstance(exc, allowed), f"{type(exc).__name__}: {exc}"
    if param is not None and isinstance(exc, TypeError):
        assert str(exc).startswith(f"argument '{param}': "), str(exc)


# ---- Constructor ----

@SETTINGS
@given(param=st.sampled_from(ALL_PARAMS), value=hostile)
def test_constructor_with_one_hostile_argument(hand_dir, param, value):
    kwargs = vector_kwargs(hand_dir)
    kwargs[param] = value
    try:
        made = RetargetingConfig(**kwargs)
    except BaseException as exc:  # noqa: BLE001 - the point is to look at every exception
        if param == "target_link_human_indices":
            # Both variants are tried; every failure of this argument becomes one TypeError.
            assert isinstance(exc, (TypeError, ValueError)), f"{type(exc).__name__}: {exc}"
            if isinstance(exc, TypeError):
                assert str(exc).startswith(
                    "argument 'target_link_human_indices': failed to extract enum IndicesInput ('Flat | Nested')"
                ), str(exc)
        expect_documented(exc, (TypeError, ValueError, OverflowError, UnicodeEncodeError), param)
        if isinstance(exc, ValueError) and not isinstance(exc, UnicodeError):
            msg = str(exc)
            assert msg.startswith("Unknown retargeting type: ") or "retargeting" in msg, msg
        return
    # What was accepted reads back as the documented conversion of it.
    got = getattr(made, "type_" if param == "type" else param)
    if param in FLOAT_PARAMS:
        want = float(value)
        assert struct.pack("d", got) == struct.pack("d", want)
    elif param in BOOL_PARAMS:
        assert got is bool(value)
        assert value is True or value is False or type(value).__module__ == "numpy"
    elif param in TEXT_LIST_PARAMS and value is not None:
        assert got == [str(v) for v in value]
        assert all(isinstance(v, str) for v in got)
    elif param == "urdf_path":
        assert isinstance(value, str) and got == str(value)
    elif param == "target_link_human_indices":
        assert all(isinstance(v, int) and 0 <= v < 2**64 for v in got)
    snapshot(made)  # every property readable
    repr(made)


@SETTINGS
@given(args=st.lists(hostile, max_size=4), extra=st.dictionaries(
    st.sampled_from(["type", "urdf_path", "bogus", "type_", "scaling_factor"]), hostile, max_size=2))
def test_constructor_with_hostile_argument_shapes(args, extra):
    try:
        RetargetingConfig(*args, **extra)
    except BaseException as exc:  # noqa: BLE001
        expect_documented(exc, (TypeError, ValueError, OverflowError, UnicodeEncodeError))


# ---- Loading from files ----

@SETTINGS
@given(value=hostile, which=st.sampled_from(["from_file", "load_from_file", "instance"]))
def test_from_file_with_hostile_path(config, value, which):
    before = snapshot(config)
    fn = {"from_file": RetargetingConfig.from_file, "load_from_file": _native.load_from_file,
          "instance": config.from_file}[which]
    try:
        loaded = fn(value)
    except BaseException as exc:  # noqa: BLE001
        expect_documented(exc, (TypeError, ValueError, UnicodeEncodeError), "path")
        if isinstance(exc, ValueError) and not isinstance(exc, UnicodeError):
            assert str(exc).startswith(("Failed to read config: ", "YAML parse error: ", "Missing '",
                                        "Unknown retargeting type: ")) or "retargeting" in str(exc), str(exc)
    else:
        assert isinstance(loaded, RetargetingConfig) and isinstance(value, str)
    assert snapshot(config) == before


def test_from_file_reads_the_real_file(hand_dir):
    loaded = _native.load_from_file(str(hand_dir / "vector.yml"))
    assert loaded.target_task_link_names == TIPS
    with pytest.raises(TypeError, match=r"^argument 'path': "):
        RetargetingConfig.from_file(hand_dir / "vector.yml")  # a path-like is no str here


# ---- build ----

@SETTINGS
@given(args=st.lists(hostile, min_size=1, max_size=3))
def test_build_refuses_arguments_and_keeps_config(config, args):
    before = snapshot(config)
    with pytest.raises(TypeError):
        config.build(*args)
    assert snapshot(config) == before


@pytest.mark.parametrize("field,value", [
    ("target_task_link_names", ["th_tip", "f1_tip", "no_such_link"]),
    ("target_joint_names", ["f1_j1", "no_such_joint"]),
])
def test_build_internal_error_leaves_config_usable(hand_dir, field, value):
    kwargs = vector_kwargs(hand_dir)
    kwargs[field] = value
    bad = RetargetingConfig(**kwargs)
    before = snapshot(bad)
    for _ in range(3):
        with pytest.raises(BaseException) as info:
            bad.build()
        assert is_internal_error(info.value), repr(info.value)
        assert snapshot(bad) == before


# ---- SeqRetargeting methods ----

METHODS = {
    "retarget": ["ref_value", "fixed_qpos"],
    "get_qpos": ["fixed_qpos"],
    "set_qpos": ["robot_qpos"],
    "link_positions": ["robot_qpos", "link_names"],
    "reset": [],
}


def check_usable(holder):
    out = holder.seq.retarget(REF_POINTS)
    assert isinstance(out, list) and len(out) == holder.dof
    assert all(isinstance(v, float) for v in out)


@SETTINGS
@given(method=st.sampled_from(sorted(METHODS)), args=st.lists(hostile, max_size=3),
       by_keyword=st.booleans())
def test_retargeter_methods_with_hostile_arguments(holder, method, args, by_keyword):
    seq = holder.seq
    names = METHODS[method]
    before = seq.get_qpos()
    call = getattr(seq, method)
    try:
        if by_keyword and len(args) <= len(names):
            result = call(**dict(zip(names, args)))
        else:
            result = call(*args)
    except BaseException as exc:  # noqa: BLE001
        if is_internal_error(exc):
            # Only a short ref_value may abort, and it poisons the retargeter.
            assert method == "retarget", repr(exc)
            for probe in (lambda: seq.get_qpos(), lambda: seq.joint_names, lambda: seq.target_dof,
                          lambda: seq.retarget(REF_POINTS), lambda: seq.reset()):
                with pytest.raises(RuntimeError, match=f"^{POISONED}$"):
                    probe()
            holder.rebuild()
            return
        expect_documented(exc, (TypeError, ValueError, OverflowError, UnicodeEncodeError))
        if isinstance(exc, ValueError) and not isinstance(exc, UnicodeError):
            assert method == "link_positions", repr(exc)
            assert str(exc).startswith(("Expected qpos length ", "Link ")), str(exc)
        assert same_floats(seq.get_qpos(), before), "a refused call changed the retargeter"
    else:
        if method in ("retarget", "get_qpos"):
            assert isinstance(result, list) and len(result) == holder.dof
        elif method == "link_positions":
            assert all(isinstance(p, tuple) and len(p) == 3 for p in result)
        else:
            assert result is None
    check_usable(holder)
    holder.seq.reset()


@SETTINGS
@given(ref=st.lists(st.floats(allow_nan=True, allow_infinity=True), min_size=9, max_size=12),
       fixed=st.lists(st.floats(allow_nan=True, allow_infinity=True), max_size=6))
def test_non_finite_frames_do_not_corrupt_later_frames(holder, ref, fixed):
    seq = holder.seq
    out = seq.retarget(ref, fixed)
    assert len(out) == holder.dof
    # The warm start is clamped into the joint limits, so the next sane frame is sane.
    again = seq.retarget(REF_POINTS)
    assert all(math.isfinite(v) for v in again), again
    seq.reset()


@SETTINGS
@given(obj=st.one_of(scalar, st.sampled_from(EVIL)), method=st.sampled_from(sorted(METHODS)))
def test_methods_through_the_class_check_self(obj, method):
    with pytest.raises(TypeError):
        getattr(SeqRetargeting, method)(obj, REF_POINTS)
    with pytest.raises(TypeError):
        RetargetingConfig.build(obj)
    if obj is None:
        return  # a descriptor's __get__ with no instance gives the descriptor itself
    for name in SEQ_PROPERTIES:
        with pytest.raises(TypeError):
            getattr(SeqRetargeting, name).__get__(obj, SeqRetargeting)
    for name in PROPERTIES:
        with pytest.raises(TypeError):
            getattr(RetargetingConfig, name).__get__(obj, RetargetingConfig)


# ---- Properties, attributes and the classes themselves ----

@SETTINGS
@given(value=hostile)
def test_properties_are_read_only(config, holder, value):
    before = snapshot(config)
    for name in PROPERTIES + ["anything_else"]:
        with pytest.raises(AttributeError):
            setattr(config, name, value)
        with pytest.raises(AttributeError):
            delattr(config, name)
    for name in SEQ_PROPERTIES + ["anything_else"]:
        with pytest.raises(AttributeError):
            setattr(holder.seq, name, value)
    assert snapshot(config) == before
    check_usable(holder)


def test_every_property_reads_with_its_type(config, holder):
    values, text = snapshot(config)
    assert text == "RetargetingConfig(type='vector', urdf_path='hand.urdf', scaling_factor=1)"
    assert [type(v) for v in values[:4]] == [str, str, bool, list]
    seq = holder.seq
    assert seq.joint_names == ["f1_j1", "f1_j2", "f2_j1", "th_j1"]
    assert seq.link_names[0] == "palm" and len(seq.link_names) == 8
    assert isinstance(seq.fixed_dof, int) and isinstance(seq.target_dof, int)
    # Returned lists are fresh objects.
    names = seq.joint_names
    names.append("x")
    assert seq.joint_names == ["f1_j1", "f1_j2", "f2_j1", "th_j1"]


def test_classes_cannot_be_called_or_subclassed():
    with pytest.raises(TypeError):
        SeqRetargeting()
    for cls in (RetargetingConfig, SeqRetargeting):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_poisoned_retargeter_refuses_every_member(config):
    seq = config.build()
    with pytest.raises(BaseException) as info:
        seq.retarget([0.1, 0.2])
    assert is_internal_error(info.value) and not isinstance(info.value, Exception)
    calls = [lambda: seq.retarget(REF_POINTS), lambda: seq.retarget(REF_POINTS, None), lambda: seq.reset(),
             lambda: seq.get_qpos(), lambda: seq.set_qpos([0.0] * 4),
             lambda: seq.link_positions([0.0] * 4, ["palm"]), lambda: seq.joint_names,
             lambda: seq.link_names, lambda: seq.fixed_dof, lambda: seq.target_dof]
    for call in calls:
        with pytest.raises(RuntimeError, match=f"^{POISONED}$"):
            call()
    # Conversion comes first: a bad argument is still a TypeError on a poisoned object.
    with pytest.raises(TypeError, match=r"^argument 'ref_value': "):
        seq.retarget("not a list")
    # The configuration builds fresh retargeters as before.
    assert len(config.build().retarget(REF_POINTS)) == 4


def test_lying_lengths_size_nothing_they_should_not(holder):
    seq = holder.seq
    # __len__ only sizes the result: huge, negative or raising lengths are ignored.
    for obj in (LenHuge(), LenNegative(), LenRaises(), LenLies()):
        seq.set_qpos(obj)
        assert len(seq.get_qpos(obj)) == holder.dof
    with pytest.raises(Boom):
        seq.set_qpos(IterRaises())
    with pytest.raises(Boom):
        seq.set_qpos(IterRaisesLater())
    with pytest.raises(TypeError, match=r"^argument 'robot_qpos': "):
        seq.set_qpos(IterWrongItems())
    with pytest.raises(TypeError, match=r"^argument 'fixed_qpos': "):
        seq.get_qpos("abc")
    with pytest.raises(OverflowError):
        seq.retarget([2**1100] * 9)
    check_usable(holder)
    seq.reset()


@SETTINGS
@given(args=st.lists(hostile, max_size=3),
       kwargs=st.dictionaries(st.sampled_from(["path", "ref_value", "fixed_qpos", "robot_qpos", "link_names",
                                               "self", "x", ""]), hostile, max_size=3),
       which=st.sampled_from(["from_file", "load_from_file", "build", "reset", "retarget", "get_qpos",
                              "set_qpos", "link_positions"]))
def test_every_callable_with_hostile_argument_shapes(config, holder, args, kwargs, which):
    before = snapshot(config)
    target = {"from_file": RetargetingConfig.from_file, "load_from_file": _native.load_from_file,
              "build": config.build}.get(which) or getattr(holder.seq, which)
    try:
        target(*args, **kwargs)
    except BaseException as exc:  # noqa: BLE001
        if is_internal_error(exc):
            assert which == "retarget", repr(exc)
            holder.rebuild()
        else:
            expect_documented(exc, (TypeError, ValueError, OverflowError, UnicodeEncodeError, RuntimeError))
            if isinstance(exc, RuntimeError):
                assert which == "build", repr(exc)
    assert snapshot(config) == before
    check_usable(holder)
    holder.seq.reset()
