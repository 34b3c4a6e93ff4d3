"""RetargetingConfig: constructor, properties, __repr__, loaders and build."""

from __future__ import annotations

import math
import pathlib
import re
import sys
import types
from decimal import Decimal
from typing import Any

import pytest

from conftest import VECTOR_YAML, vector_config
from vorn_py import _native

RC = _native.RetargetingConfig

ALL_KEYWORDS: dict[str, Any] = {
    "add_dummy_free_joint": True,
    "target_link_human_indices": [[0, 4], [0, 8]],
    "wrist_link_name": "palm",
    "target_link_names": ("a_tip", "b_tip"),
    "target_joint_names": ["j1", "j3"],
    "target_origin_link_names": ["palm", "palm"],
    "target_task_link_names": ["a_tip", "b_tip"],
    "finger_tip_link_names": ["a_tip", "b_tip"],
    "scaling_factor": 0.8,
    "normal_delta": 0.005,
    "huber_delta": 0.03,
    "project_dist": 0.04,
    "escape_dist": 0.06,
    "has_joint_limits": False,
    "ignore_mimic_joint": True,
    "low_pass_alpha": 0.25,
    "urdf_dir": pathlib.Path("some/dir"),
}


def test_every_keyword_reads_back() -> None:
    config = RC("DexPilot", "hand.urdf", **ALL_KEYWORDS)
    assert config.type_ == "dexpilot"
    assert config.urdf_path == "hand.urdf"
    assert config.add_dummy_free_joint is True
    assert config.target_link_human_indices == [0, 4, 0, 8]
    assert config.wrist_link_name == "palm"
    assert config.target_link_names == ["a_tip", "b_tip"]
    assert config.target_joint_names == ["j1", "j3"]
    assert config.target_origin_link_names == ["palm", "palm"]
    assert config.target_task_link_names == ["a_tip", "b_tip"]
    assert config.finger_tip_link_names == ["a_tip", "b_tip"]
    assert config.scaling_factor == 0.8
    assert config.normal_delta == 0.005
    assert config.huber_delta == 0.03
    assert config.project_dist == 0.04
    assert config.escape_dist == 0.06
    assert config.has_joint_limits is False
    assert config.ignore_mimic_joint is True
    assert config.low_pass_alpha == 0.25
    assert config.urdf_dir == "some/dir"


def test_defaults() -> None:
    config = RC("Vector", "hand.urdf", target_origin_link_names=["palm"],
                target_task_link_names=["tip"], target_link_human_indices=[0, 4])
    assert config.type_ == "vector"
    assert config.add_dummy_free_joint is False
    assert config.wrist_link_name is None
    assert config.target_link_names is None
    assert config.target_joint_names is None
    assert config.finger_tip_link_names is None
    assert (config.scaling_factor, config.normal_delta, config.huber_delta) == (1.0, 0.004, 0.02)
    assert (config.project_dist, config.escape_dist, config.low_pass_alpha) == (0.03, 0.05, 0.1)
    assert config.has_joint_limits is True
    assert config.ignore_mimic_joint is False


def test_none_means_absent_for_optional_keywords() -> None:
    config = RC("position", "hand.urdf", target_link_names=["tip"], target_link_human_indices=[0],
                wrist_link_name=None, target_joint_names=None, finger_tip_link_names=None,
                target_origin_link_names=None, target_task_link_names=None)
    assert config.wrist_link_name is None
    assert config.target_joint_names is None
    assert config.target_origin_link_names is None


def test_reads_return_new_objects() -> None:
    config = RC("position", "hand.urdf", target_link_names=["tip"], target_link_human_indices=[0])
    names = config.target_link_names
    assert names is not None
    names.append("other")
    assert config.target_link_names == ["tip"]
    assert config.target_link_names is not config.target_link_names
    indices = config.target_link_human_indices
    assert indices is not None
    indices.clear()
    assert config.target_link_human_indices == [0]


@pytest.mark.parametrize("name", [
    "type_", "urdf_path", "add_dummy_free_joint", "target_link_human_indices", "wrist_link_name",
    "target_link_names", "target_joint_names", "target_origin_link_names",
    "target_task_link_names", "finger_tip_link_names", "scaling_factor", "normal_delta",
    "huber_delta", "project_dist", "escape_dist", "has_joint_limits", "ignore_mimic_joint",
    "low_pass_alpha", "urdf_dir",
])
def test_properties_are_read_only(name: str) -> None:
    config = RC("position", "hand.urdf", target_link_names=["tip"], target_link_human_indices=[0])
    with pytest.raises(AttributeError):
        setattr(config, name, None)
    with pytest.raises(AttributeError):
        delattr(config, name)


def test_no_new_attributes() -> None:
    config = RC("position", "hand.urdf", target_link_names=["tip"], target_link_human_indices=[0])
    with pytest.raises(AttributeError):
        config.extra = 1  # type: ignore[attr-defined]
    assert not hasattr(config, "__dict__")


def test_member_on_a_stranger_is_refused() -> None:
    getter = RC.__dict__["urdf_path"].__get__
    with pytest.raises(TypeError):
        getter(object())
    with pytest.raises(TypeError):
        RC.build(object())  # type: ignore[arg-type]


VALUE_ERRORS: list[tuple[str, str, dict[str, Any], str]] = [
    ("POSE", "hand.urdf", {}, "Unknown retargeting type: pose"),
    (" vector", "hand.urdf", {}, "Unknown retargeting type:  vector"),
    ("", "hand.urdf", {}, "Unknown retargeting type: "),
    ("VECTÖR", "hand.urdf", {}, "Unknown retargeting type: vectör"),
    ("vector", "", {}, "retargeting config: urdf_path must not be empty"),
    ("vector", "hand.urdf", {}, "vector retargeting requires non-empty target_origin_link_names"),
    ("vector", "hand.urdf", {"target_origin_link_names": ["a", "b", "c"]},
     "vector retargeting requires non-empty target_task_link_names"),
    ("vector", "hand.urdf", {"target_origin_link_names": ["a", "b", "c"],
                             "target_task_link_names": ["d", "e"]},
     "vector retargeting: target_origin_link_names has 3 entries but target_task_link_names has 2"),
    ("vector", "hand.urdf", {"target_origin_link_names": ["a", "b", "c"],
                             "target_task_link_names": ["d", "e", "f"],
                             "target_link_human_indices": [0, 1, 2, 3, 4]},
     "vector retargeting: target_link_human_indices must flatten to 2 x 3 entries, got 5"),
    ("position", "hand.urdf", {"target_link_names": ["a", "b", "c", "d"],
                               "target_link_human_indices": [0, 1, 2, 3, 4]},
     "position retargeting: target_link_human_indices has 5 entries but target_link_names has 4"),
    ("dexpilot", "hand.urdf", {"finger_tip_link_names": ["a", "b"]},
     "dexpilot retargeting requires wrist_link_name"),
    ("dexpilot", "hand.urdf", {"finger_tip_link_names": ["a", "b"], "wrist_link_name": ""},
     "dexpilot retargeting requires wrist_link_name"),
    ("dexpilot", "hand.urdf", {"wrist_link_name": "palm"},
     "dexpilot retargeting requires non-empty finger_tip_link_names"),
]


@pytest.mark.parametrize(("type_", "urdf_path", "kwargs", "message"), VALUE_ERRORS)
def test_value_errors(type_: str, urdf_path: str, kwargs: dict[str, Any], message: str) -> None:
    with pytest.raises(ValueError) as info:
        RC(type_, urdf_path, **kwargs)
    assert type(info.value) is ValueError
    assert info.value.args == (message,)


# ---- the default urdf_dir search, with a stand-in for the module in sys.modules


class _ModuleProbe(types.ModuleType):
    def __init__(self, file: Any) -> None:
        super().__init__("vorn_py._native")
        self.file = file
        self.reads = 0

    @property  # type: ignore[override]
    def __file__(self) -> Any:
        self.reads += 1
        if isinstance(self.file, BaseException):
            raise self.file
        return self.file


def _position(**kwargs: Any) -> _native.RetargetingConfig:
    return RC("position", "hand.urdf", target_link_names=["tip"], target_link_human_indices=[0],
              **kwargs)


@pytest.mark.parametrize("file", [RuntimeError("no file"), 42, None, "", "/", "_native.so"])
def test_default_urdf_dir_falls_back_to_dot(
    monkeypatch: pytest.MonkeyPatch, tmp_path: pathlib.Path, file: Any
) -> None:
    monkeypatch.chdir(tmp_path)
    probe = _ModuleProbe(file)
    monkeypatch.setitem(sys.modules, "vorn_py._native", probe)
    assert _position().urdf_dir == "."
    assert probe.reads == 1


def test_default_urdf_dir_relative_module_file(
    monkeypatch: pytest.MonkeyPatch, tmp_path: pathlib.Path
) -> None:
    monkeypatch.chdir(tmp_path)
    (tmp_path / "pkg" / "resources" / "assets" / "robots" / "hands").mkdir(parents=True)
    monkeypatch.setitem(sys.modules, "vorn_py._native", _ModuleProbe("pkg/_native.so"))
    assert _position().urdf_dir == "pkg/resources/assets/robots/hands"


def test_default_urdf_dir_follows_symbolic_links(
    monkeypatch: pytest.MonkeyPatch, tmp_path: pathlib.Path
) -> None:
    (tmp_path / "real_hands").mkdir()
    (tmp_path / "pkg" / "resources" / "assets" / "robots").mkdir(parents=True)
    (tmp_path / "pkg" / "resources" / "assets" / "robots" / "hands").symlink_to(tmp_path / "real_hands")
    monkeypatch.setitem(sys.modules, "vorn_py._native", _ModuleProbe(str(tmp_path / "pkg" / "m.so")))
    assert _position().urdf_dir == str(tmp_path / "pkg" / "resources" / "assets" / "robots" / "hands")


def test_default_search_skipped_when_given_or_type_unknown(monkeypatch: pytest.MonkeyPatch) -> None:
    probe = _ModuleProbe("/nowhere/_native.so")
    monkeypatch.setitem(sys.modules, "vorn_py._native", probe)
    assert _position(urdf_dir="given").urdf_dir == "given"
    with pytest.raises(ValueError, match=re.escape("Unknown retargeting type: pose")):
        RC("pose", "hand.urdf")
    assert probe.reads == 0
    assert _position(urdf_dir=None).urdf_dir == "."
    assert probe.reads == 1


# ---- __repr__


def _fixed(value: float) -> str:
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    text = format(Decimal(repr(value)), "f")
    return text[:-2] if text.endswith(".0") else text


@pytest.mark.parametrize(
    ("scaling", "text"),
    [
        (1.0, "1"),
        (0.5, "0.5"),
        (1e-7, "0.0000001"),
        (1e21, "1" + "0" * 21),
        (float("nan"), "NaN"),
        (-float("nan"), "NaN"),
        (float("inf"), "inf"),
        (-float("inf"), "-inf"),
        (-0.0, "-0"),
        (0.0, "0"),
        (0.1, "0.1"),
        (-2.5, "-2.5"),
        (1 / 3, "0.3333333333333333"),
        (2.0**70, "1180591620717411300000"),
        (5e-324, "0." + "0" * 323 + "5"),
        (123456789.125, "123456789.125"),
    ],
)
def test_repr(scaling: float, text: str) -> None:
    config = _position(scaling_factor=scaling)
    expected = f"RetargetingConfig(type='position', urdf_path='hand.urdf', scaling_factor={text})"
    assert repr(config) == expected
    assert str(config) == expected


def test_repr_scaling_is_shortest_fixed_text() -> None:
    hypothesis = pytest.importorskip("hypothesis")

    @hypothesis.given(hypothesis.strategies.floats(allow_nan=False, allow_infinity=False))
    def check(scaling: float) -> None:
        text = repr(_position(scaling_factor=scaling)).rsplit("scaling_factor=", 1)[1][:-1]
        assert "e" not in text
        assert float(text) == scaling
        assert text == _fixed(scaling)

    check()


def test_repr_writes_urdf_path_unescaped() -> None:
    config = RC("vector", "it's \"odd\"\n.urdf", target_origin_link_names=["a"],
                target_task_link_names=["b"], target_link_human_indices=[0, 1])
    assert repr(config) == (
        "RetargetingConfig(type='vector', urdf_path='it's \"odd\"\n.urdf', scaling_factor=1)"
    )


# ---- loading from a file


def _properties(config: _native.RetargetingConfig) -> dict[str, Any]:
    names = [n for n in vars(RC) if not n.startswith("_") and n not in ("build", "from_file")]
    return {name: getattr(config, name) for name in names}


def test_from_file_and_load_from_file_agree(vector_yaml: pathlib.Path) -> None:
    one = RC.from_file(str(vector_yaml))
    two = _native.load_from_file(path=str(vector_yaml))
    assert _properties(one) == _properties(two)
    assert one.type_ == "vector"
    assert one.urdf_path == "tiny_hand.urdf"
    assert one.target_link_human_indices == [0, 0, 4, 8]
    assert one.scaling_factor == 1.5
    assert one.low_pass_alpha == 0.5
    assert one.urdf_dir == str(vector_yaml.parent)
    assert one.target_joint_names is None


def test_load_errors_are_value_errors(tmp_path: pathlib.Path) -> None:
    missing = tmp_path / "missing.yml"
    with pytest.raises(ValueError, match=r"^Failed to read config: "):
        _native.load_from_file(str(missing))
    no_key = tmp_path / "no_key.yml"
    no_key.write_text("other: 1\n")
    for loader in (_native.load_from_file, RC.from_file):
        with pytest.raises(ValueError, match=re.escape("Missing 'retargeting' key in config")):
            loader(str(no_key))
    invalid = tmp_path / "invalid.yml"
    invalid.write_text(VECTOR_YAML.replace("urdf_path: tiny_hand.urdf", "urdf_path: ''"))
    with pytest.raises(ValueError, match=re.escape("retargeting config: urdf_path must not be empty")):
        RC.from_file(str(invalid))


# ---- build


def test_build_returns_independent_retargeters(config: _native.RetargetingConfig) -> None:
    first = config.build()
    second = config.build()
    assert type(first) is _native.SeqRetargeting
    assert first is not second
    assert first.joint_names == ["j1", "j2", "j3"]


def test_build_errors_are_runtime_errors(tmp_path: pathlib.Path) -> None:
    missing = tmp_path / "missing.urdf"
    config = RC("position", str(missing), target_link_names=["tip"], target_link_human_indices=[0])
    with pytest.raises(RuntimeError) as info:
        config.build()
    assert type(info.value) is RuntimeError
    assert info.value.args == (f"URDF path {missing} does not exist",)
    relative = RC("position", "missing.urdf", target_link_names=["tip"],
                  target_link_human_indices=[0], urdf_dir=str(tmp_path))
    with pytest.raises(RuntimeError, match=re.escape("URDF path missing.urdf does not exist (tried ")):
        relative.build()


@pytest.mark.parametrize(
    ("overrides", "message"),
    [
        ({"target_task_link_names": ["a_tip", "nope"]}, "Link nope not found"),
        ({"target_joint_names": ["j1", "nope"]}, "Joint nope not found in robot"),
    ],
)
def test_build_internal_errors_escape_except_exception(
    urdf_path: pathlib.Path, capfd: pytest.CaptureFixture[str],
    overrides: dict[str, Any], message: str,
) -> None:
    config = vector_config(urdf_path, **overrides)
    before = _properties(config)
    caught: BaseException | None = None
    try:
        try:
            config.build()
        except Exception:  # noqa: BLE001 - the point: this clause must not catch it
            pytest.fail("an internal error was caught by `except Exception`")
    except BaseException as error:  # noqa: BLE001
        caught = error
    assert caught is not None
    error_type = type(caught)
    assert error_type.__bases__ == (BaseException,)
    assert error_type.__name__ == "InternalError"
    assert error_type.__module__ == "vorn_py._native"
    assert not hasattr(_native, "InternalError")
    assert caught.args == (message,)
    assert message in capfd.readouterr().err
    assert _properties(config) == before


def test_dexpilot_finger_count_is_an_internal_error(urdf_path: pathlib.Path) -> None:
    config = RC("dexpilot", urdf_path.name, wrist_link_name="palm", finger_tip_link_names=["a_tip"],
                urdf_dir=str(urdf_path.parent))
    with pytest.raises(BaseException) as info:
        config.build()
    assert not isinstance(info.value, Exception)
    assert info.value.args == ("DexPilot requires 2-5 fingers",)


def test_internal_error_type_is_shared(urdf_path: pathlib.Path) -> None:
    types_seen = set()
    for task in ("nope", "other"):
        with pytest.raises(BaseException) as info:
            vector_config(urdf_path, target_task_link_names=["a_tip", task]).build()
        types_seen.add(type(info.value))
    assert len(types_seen) == 1
