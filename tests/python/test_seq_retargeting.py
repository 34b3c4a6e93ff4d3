"""SeqRetargeting: retarget, qpos access, link positions, properties, poisoning."""

from __future__ import annotations

import math
import pathlib
import re
from typing import Any, Callable

import pytest

from conftest import JOINT_NAMES, LINK_NAMES, REF_VALUE, vector_config
from vorn_py import _native

POISONED = "SeqRetargeting lock poisoned"


def test_properties(retargeter: _native.SeqRetargeting) -> None:
    assert retargeter.joint_names == JOINT_NAMES
    assert retargeter.link_names == LINK_NAMES
    assert retargeter.target_dof == 3
    assert retargeter.fixed_dof == 0
    names = retargeter.joint_names
    names.append("extra")
    assert retargeter.joint_names == JOINT_NAMES


def test_fixed_joints_are_counted(urdf_path: pathlib.Path) -> None:
    retargeter = vector_config(urdf_path, target_joint_names=["j1", "j3"]).build()
    assert retargeter.target_dof == 2
    assert retargeter.fixed_dof == 1
    qpos = retargeter.retarget(REF_VALUE, [0.7])
    assert qpos[1] == 0.7
    assert retargeter.get_qpos([0.25])[1] == 0.25
    assert retargeter.get_qpos()[1] == 0.0


@pytest.mark.parametrize("name", ["joint_names", "link_names", "fixed_dof", "target_dof"])
def test_properties_are_read_only(retargeter: _native.SeqRetargeting, name: str) -> None:
    with pytest.raises(AttributeError):
        setattr(retargeter, name, 1)
    with pytest.raises(AttributeError):
        delattr(retargeter, name)
    with pytest.raises(AttributeError):
        retargeter.extra = 1  # type: ignore[attr-defined]


@pytest.mark.parametrize(
    "call",
    [
        lambda r: r.retarget(REF_VALUE),
        lambda r: r.retarget(REF_VALUE, None),
        lambda r: r.retarget(REF_VALUE, []),
        lambda r: r.retarget(ref_value=tuple(REF_VALUE), fixed_qpos=()),
    ],
)
def test_retarget_forms_agree(config: _native.RetargetingConfig,
                              call: Callable[[_native.SeqRetargeting], list[float]]) -> None:
    expected = config.build().retarget(REF_VALUE)
    got = call(config.build())
    assert got == expected
    assert len(got) == len(JOINT_NAMES)
    assert all(type(v) is float for v in got)


def test_retarget_accepts_a_numpy_array(config: _native.RetargetingConfig, np: Any) -> None:
    assert config.build().retarget(np.array(REF_VALUE)) == config.build().retarget(REF_VALUE)


def test_retarget_reaches_the_targets(retargeter: _native.SeqRetargeting) -> None:
    qpos = retargeter.retarget(REF_VALUE)
    palm, a_tip, b_tip = retargeter.link_positions(qpos, ["palm", "a_tip", "b_tip"])
    # A vector method with scaling 1: palm-to-tip vectors come close to the references.
    assert math.dist([t - p for t, p in zip(a_tip, palm)], REF_VALUE[0:3]) < 0.02
    assert math.dist([t - p for t, p in zip(b_tip, palm)], REF_VALUE[3:6]) < 0.02


@pytest.mark.parametrize("fixed", [None, [], "omitted"])
def test_get_qpos_forms_agree(retargeter: _native.SeqRetargeting, fixed: Any) -> None:
    solved = retargeter.retarget(REF_VALUE)
    got = retargeter.get_qpos() if fixed == "omitted" else retargeter.get_qpos(fixed)
    # Without a filter, get_qpos gives back the last solution.
    assert got == solved


def test_set_qpos_and_reset(retargeter: _native.SeqRetargeting) -> None:
    midpoints = retargeter.get_qpos()
    assert midpoints == [0.5, 0.75, 0.0]
    assert retargeter.set_qpos(robot_qpos=[0.1, 0.2, 0.3]) is None
    assert retargeter.get_qpos() == [0.1, 0.2, 0.3]
    retargeter.set_qpos([0.4])
    assert retargeter.get_qpos() == [0.4, 0.2, 0.3]
    assert retargeter.reset() is None
    assert retargeter.get_qpos() == midpoints


def test_filter_blends_successive_frames(urdf_path: pathlib.Path) -> None:
    plain = vector_config(urdf_path).build()
    filtered = vector_config(urdf_path, low_pass_alpha=0.5).build()
    first = filtered.retarget(REF_VALUE)
    assert first == plain.retarget(REF_VALUE)
    other = [0.0, 0.03, 0.13, 0.0, 0.0, 0.13]
    x2 = plain.retarget(other)
    second = filtered.retarget(other)
    assert second == [(x - y) * 0.5 + y for x, y in zip(x2, first)]
    assert filtered.get_qpos() == x2


def test_link_positions(retargeter: _native.SeqRetargeting) -> None:
    qpos = [0.0, 0.0, 0.0]
    points = retargeter.link_positions(qpos, ["a_tip", "palm", "a_tip"])
    assert points[0] == pytest.approx((0.0, 0.02, 0.15), abs=1e-15)
    assert points[1] == (0.0, 0.0, 0.0)
    assert points[2] == points[0]
    assert all(type(p) is tuple and len(p) == 3 for p in points)
    assert retargeter.link_positions(qpos, []) == []
    (b_tip,) = retargeter.link_positions(robot_qpos=(0, 0, 0), link_names=("b_tip",))
    assert b_tip == pytest.approx((0.0, -0.02, 0.13), abs=1e-15)


@pytest.mark.parametrize(
    ("qpos", "names", "message"),
    [
        ([0.0, 0.0], [], "Expected qpos length 3, got 2"),
        ([0.0, 0.0, 0.0, 0.0], ["palm"], "Expected qpos length 3, got 4"),
        ([0.0, 0.0, 0.0], ["palm", "nope", "gone"], "Link nope not found"),
    ],
)
def test_link_positions_errors(retargeter: _native.SeqRetargeting, qpos: list[float],
                               names: list[str], message: str) -> None:
    with pytest.raises(ValueError) as info:
        retargeter.link_positions(qpos, names)
    assert type(info.value) is ValueError
    assert info.value.args == (message,)
    # A ValueError leaves the retargeter usable.
    assert len(retargeter.retarget(REF_VALUE)) == 3


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda r: r.link_positions([0.0] * 3, "palm"),
         "argument 'link_names': a str cannot be taken as a list of items"),
        (lambda r: r.link_positions("000", ["palm"]),
         "argument 'robot_qpos': a str cannot be taken as a list of items"),
        (lambda r: r.link_positions([0.0, None], 5),
         "argument 'robot_qpos': must be real number, not NoneType"),
        (lambda r: r.retarget({1.0}), "argument 'ref_value': 'set' object is not an instance of 'Sequence'"),
        (lambda r: r.retarget(REF_VALUE, "0"), "argument 'fixed_qpos': a str cannot be taken as a list of items"),
        (lambda r: r.get_qpos([1.0, "x"]), "argument 'fixed_qpos': must be real number, not str"),
        (lambda r: r.set_qpos(None), "argument 'robot_qpos': 'None' is not an instance of 'Sequence'"),
        (lambda r: r.reset(1), "SeqRetargeting.reset() takes 0 positional arguments but 1 was given"),
    ],
)
def test_argument_errors(retargeter: _native.SeqRetargeting,
                         call: Callable[[_native.SeqRetargeting], Any], message: str) -> None:
    with pytest.raises(TypeError) as info:
        call(retargeter)
    assert str(info.value) == message


def test_members_through_the_class_check_self(retargeter: _native.SeqRetargeting) -> None:
    cls = _native.SeqRetargeting
    with pytest.raises(TypeError):
        cls.retarget(object(), REF_VALUE)  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        cls.__dict__["target_dof"].__get__(object(), cls)
    assert cls.__dict__["target_dof"].__get__(retargeter, cls) == 3


def test_two_retargeters_are_independent(config: _native.RetargetingConfig) -> None:
    first = config.build()
    second = config.build()
    start = second.get_qpos()
    first.retarget(REF_VALUE)
    assert first.get_qpos() != start
    assert second.get_qpos() == start
    first.set_qpos([0.0, 0.0, 0.0])
    assert second.get_qpos() == start


def _internal_error(call: Callable[[], Any]) -> BaseException:
    try:
        try:
            call()
        except Exception:  # noqa: BLE001 - must not catch the internal error
            pytest.fail("an internal error was caught by `except Exception`")
    except BaseException as error:  # noqa: BLE001
        return error
    pytest.fail("no internal error was raised")


POISONED_MEMBERS: list[Callable[[_native.SeqRetargeting], Any]] = [
    lambda r: r.retarget(REF_VALUE),
    lambda r: r.retarget(REF_VALUE, [1.0]),
    lambda r: r.reset(),
    lambda r: r.set_qpos([0.0, 0.0, 0.0]),
    lambda r: r.get_qpos(),
    lambda r: r.link_positions([0.0, 0.0, 0.0], ["palm"]),
    lambda r: r.joint_names,
    lambda r: r.link_names,
    lambda r: r.fixed_dof,
    lambda r: r.target_dof,
]


@pytest.mark.parametrize("member", POISONED_MEMBERS)
def test_short_ref_value_poisons_the_retargeter(
    retargeter: _native.SeqRetargeting, capfd: pytest.CaptureFixture[str],
    member: Callable[[_native.SeqRetargeting], Any],
) -> None:
    error = _internal_error(lambda: retargeter.retarget(REF_VALUE[:5]))
    assert type(error).__bases__ == (BaseException,)
    assert len(error.args) == 1 and error.args[0]
    assert "internal error" in capfd.readouterr().err
    for _ in range(2):
        with pytest.raises(RuntimeError) as info:
            member(retargeter)
        assert type(info.value) is RuntimeError
        assert info.value.args == (POISONED,)


def test_poisoned_retargeter_converts_arguments_first(retargeter: _native.SeqRetargeting) -> None:
    _internal_error(lambda: retargeter.retarget([]))
    with pytest.raises(TypeError, match=re.escape("argument 'ref_value': 'int' object is not an instance of 'Sequence'")):
        retargeter.retarget(1)  # type: ignore[arg-type]
    with pytest.raises(TypeError, match=re.escape("SeqRetargeting.reset() takes 0 positional arguments but 1 was given")):
        retargeter.reset(1)  # type: ignore[call-arg]
    with pytest.raises(RuntimeError, match=re.escape(POISONED)):
        retargeter.retarget(REF_VALUE)


def test_poisoning_stays_with_one_object(config: _native.RetargetingConfig) -> None:
    broken = config.build()
    _internal_error(lambda: broken.retarget([0.0]))
    healthy = config.build()
    assert len(healthy.retarget(REF_VALUE)) == 3
    with pytest.raises(RuntimeError, match=re.escape(POISONED)):
        broken.get_qpos()


def test_results_are_finite(retargeter: _native.SeqRetargeting) -> None:
    for scale in (0.5, 1.0, 1.5):
        qpos = retargeter.retarget([v * scale for v in REF_VALUE])
        assert all(math.isfinite(v) for v in qpos)
