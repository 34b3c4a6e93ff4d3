"""Argument binding and conversion: the module's TypeError texts, checked in CPython's order."""

from __future__ import annotations

import pathlib
import re
from typing import Any, Callable

import pytest

from conftest import vector_config
from vorn_py import _native

RC = _native.RetargetingConfig

# Python functions with the same signatures (self not counted) give the reference texts
# wherever the module words an error as the interpreter does.
_REFERENCE_SOURCE = """
def new(type, urdf_path, *, add_dummy_free_joint=False, target_link_human_indices=None,
        wrist_link_name=None, target_link_names=None, target_joint_names=None,
        target_origin_link_names=None, target_task_link_names=None,
        finger_tip_link_names=None, scaling_factor=1.0, normal_delta=4e-3, huber_delta=2e-2,
        project_dist=0.03, escape_dist=0.05, has_joint_limits=True, ignore_mimic_joint=False,
        low_pass_alpha=0.1, urdf_dir=None): pass
def from_file(path): pass
def load_from_file(path): pass
def build(): pass
def retarget(ref_value, fixed_qpos=None): pass
def reset(): pass
def set_qpos(robot_qpos): pass
def get_qpos(fixed_qpos=None): pass
def link_positions(robot_qpos, link_names): pass
"""
_REFERENCE: dict[str, Any] = {}
exec(_REFERENCE_SOURCE, _REFERENCE)
_QUALNAMES = {
    "new": "RetargetingConfig.__new__",
    "from_file": "RetargetingConfig.from_file",
    "load_from_file": "load_from_file",
    "build": "RetargetingConfig.build",
    "retarget": "SeqRetargeting.retarget",
    "reset": "SeqRetargeting.reset",
    "set_qpos": "SeqRetargeting.set_qpos",
    "get_qpos": "SeqRetargeting.get_qpos",
    "link_positions": "SeqRetargeting.link_positions",
}
for _key, _qualname in _QUALNAMES.items():
    _REFERENCE[_key].__qualname__ = _qualname

BINDING_CASES: list[tuple[str, tuple[Any, ...], dict[str, Any]]] = [
    ("new", (), {}),
    ("new", ("vector",), {}),
    ("new", (), {"urdf_path": "u"}),
    ("new", ("vector", "u", "x"), {}),
    ("new", ("vector", "u"), {"type_": "vector"}),
    ("new", ("vector", "u"), {"type": "vector"}),
    ("new", ("vector",), {"urdf_path": "u", "typo": 1}),
    ("new", ("vector", "u", "x"), {"bogus": 1}),
    ("new", ("vector", "u", "x"), {"type": "vector"}),
    ("new", (), {"scaling_factor": 2.0}),
    ("from_file", (), {}),
    ("from_file", (), {"path": "a", "extra": 1}),
    ("from_file", ("a",), {"path": "b"}),
    ("from_file", (), {"pathname": "a"}),
    ("load_from_file", (), {}),
    ("load_from_file", ("a",), {"path": "b"}),
    ("load_from_file", (), {"file": "a"}),
    ("build", (1,), {}),
    ("build", (1, 2), {}),
    ("build", (), {"x": 1}),
    ("build", (1,), {"x": 2}),
    ("retarget", (), {}),
    ("retarget", (1, 2, 3), {}),
    ("retarget", (1, 2, 3), {"ref_value": 1}),
    ("retarget", (), {"fixed_qpos": None}),
    ("retarget", ([],), {"ref": 1}),
    ("retarget", ([],), {"ref_value": []}),
    ("reset", (1,), {}),
    ("reset", (), {"a": 1}),
    ("set_qpos", (), {}),
    ("set_qpos", (), {"qpos": 1}),
    ("get_qpos", (1, 2), {}),
    ("get_qpos", (), {"x": 1}),
    ("get_qpos", (None,), {"fixed_qpos": None}),
    ("link_positions", (), {}),
    ("link_positions", ([1.0],), {}),
    ("link_positions", (), {"link_names": []}),
    ("link_positions", (1, 2, 3), {}),
    ("link_positions", (1, 2, 3, 4), {}),
]


# Where the module's texts are not the interpreter's: "arguments" also for one parameter,
# and no "(and N keyword-only argument)" count.
DIFFERING_CASES: list[tuple[str, tuple[Any, ...], dict[str, Any], str]] = [
    ("new", ("vector", "h.urdf", True), {"scaling_factor": 1.0},
     "RetargetingConfig.__new__() takes 2 positional arguments but 3 were given"),
    ("new", ("vector", "u", 1, 2), {"scaling_factor": 1.0, "huber_delta": 2.0},
     "RetargetingConfig.__new__() takes 2 positional arguments but 4 were given"),
    ("from_file", ("a", "b"), {},
     "RetargetingConfig.from_file() takes 1 positional arguments but 2 were given"),
    ("load_from_file", ("a", "b"), {},
     "load_from_file() takes 1 positional arguments but 2 were given"),
    ("load_from_file", ("a", "b", "c"), {},
     "load_from_file() takes 1 positional arguments but 3 were given"),
    ("set_qpos", (1, 2), {}, "SeqRetargeting.set_qpos() takes 1 positional arguments but 2 were given"),
]


def _native_callable(key: str, request: pytest.FixtureRequest) -> Callable[..., Any]:
    if key == "new":
        return RC
    if key == "from_file":
        return RC.from_file
    if key == "load_from_file":
        return _native.load_from_file
    if key == "build":
        return request.getfixturevalue("config").build
    return getattr(request.getfixturevalue("retargeter"), key)


# Python 3.13 ends an unexpected keyword's text with a suggestion; the module's text has none.
_SUGGESTION = re.compile(r"\. Did you mean '[^']*'\?$")


def _reference_text(key: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> str:
    with pytest.raises(TypeError) as info:
        _REFERENCE[key](*args, **kwargs)
    return _SUGGESTION.sub("", str(info.value))


def _native_text(key: str, args: tuple[Any, ...], kwargs: dict[str, Any],
                 request: pytest.FixtureRequest) -> str:
    function = _native_callable(key, request)
    with pytest.raises(TypeError) as info:
        function(*args, **kwargs)
    assert type(info.value) is TypeError
    return str(info.value)


@pytest.mark.parametrize(("key", "args", "kwargs"), BINDING_CASES)
def test_binding_errors_match_cpython(
    key: str, args: tuple[Any, ...], kwargs: dict[str, Any], request: pytest.FixtureRequest
) -> None:
    assert _native_text(key, args, kwargs, request) == _reference_text(key, args, kwargs)


@pytest.mark.parametrize(("key", "args", "kwargs", "expected"), DIFFERING_CASES)
def test_binding_errors_where_the_module_words_them_differently(
    key: str, args: tuple[Any, ...], kwargs: dict[str, Any], expected: str,
    request: pytest.FixtureRequest,
) -> None:
    assert _native_text(key, args, kwargs, request) == expected
    # Otherwise the case belongs in BINDING_CASES.
    assert _reference_text(key, args, kwargs) != expected


def test_binding_cases_cover_every_template() -> None:
    texts = [_reference_text(key, args, kwargs) for key, args, kwargs in BINDING_CASES]
    texts += [expected for *_, expected in DIFFERING_CASES]
    for fragment in [
        "RetargetingConfig.__new__() takes 2 positional arguments but 3 were given",
        "RetargetingConfig.__new__() got an unexpected keyword argument 'type_'",
        "RetargetingConfig.__new__() got multiple values for argument 'type'",
        "RetargetingConfig.__new__() missing 2 required positional arguments: 'type' and "
        "'urdf_path'",
        "SeqRetargeting.retarget() takes from 1 to 2 positional arguments but 3 were given",
        "SeqRetargeting.reset() takes 0 positional arguments but 1 was given",
        "load_from_file() takes 1 positional arguments but 2 were given",
        "SeqRetargeting.link_positions() missing 1 required positional argument: 'link_names'",
    ]:
        assert fragment in texts


def test_keyword_given_as_dict_with_non_str_key() -> None:
    with pytest.raises(TypeError) as reference:
        _REFERENCE["new"]("vector", "u", **{1: 2})
    with pytest.raises(TypeError) as info:
        RC("vector", "u", **{1: 2})  # type: ignore[misc]
    assert type(info.value) is TypeError
    assert str(info.value) == str(reference.value) == "keywords must be strings"


# ---- conversions, seen through the constructor


def _kwargs(fixture_path: pathlib.Path, /, **overrides: Any) -> dict[str, Any]:
    kwargs: dict[str, Any] = {
        "target_origin_link_names": ["palm"],
        "target_task_link_names": ["a_tip"],
        "target_link_human_indices": [0, 4],
        "urdf_dir": str(fixture_path.parent),
    }
    kwargs.update(overrides)
    return kwargs


CONVERSION_ERRORS: list[tuple[dict[str, Any], type[BaseException], str]] = [
    ({"type": 1}, TypeError, "argument 'type': 'int' object is not an instance of 'str'"),
    ({"type": None}, TypeError, "argument 'type': 'None' is not an instance of 'str'"),
    ({"urdf_path": b"u"}, TypeError, "argument 'urdf_path': 'bytes' object is not an instance of 'str'"),
    ({"add_dummy_free_joint": 1}, TypeError,
     "argument 'add_dummy_free_joint': 'int' object is not an instance of 'bool'"),
    ({"add_dummy_free_joint": None}, TypeError,
     "argument 'add_dummy_free_joint': 'None' is not an instance of 'bool'"),
    ({"has_joint_limits": 0}, TypeError,
     "argument 'has_joint_limits': 'int' object is not an instance of 'bool'"),
    ({"scaling_factor": None}, TypeError,
     "argument 'scaling_factor': must be real number, not NoneType"),
    ({"normal_delta": "0.1"}, TypeError, "argument 'normal_delta': must be real number, not str"),
    ({"low_pass_alpha": 10**400}, OverflowError, "int too large to convert to float"),
    ({"wrist_link_name": 3}, TypeError,
     "argument 'wrist_link_name': 'int' object is not an instance of 'str'"),
    ({"target_link_names": "palm"}, TypeError,
     "argument 'target_link_names': a str cannot be taken as a list of items"),
    ({"target_joint_names": {"j1"}}, TypeError,
     "argument 'target_joint_names': 'set' object is not an instance of 'Sequence'"),
    ({"target_joint_names": {"j1": 1}}, TypeError,
     "argument 'target_joint_names': 'dict' object is not an instance of 'Sequence'"),
    ({"target_joint_names": iter(["j1"])}, TypeError,
     "argument 'target_joint_names': 'list_iterator' object is not an instance of 'Sequence'"),
    ({"target_origin_link_names": ["palm", 1]}, TypeError,
     "argument 'target_origin_link_names': 'int' object is not an instance of 'str'"),
    ({"target_task_link_names": ["a_\udcff"]}, UnicodeEncodeError,
     "'utf-8' codec can't encode character '\\udcff' in position 2: surrogates not allowed"),
    ({"urdf_dir": b"/tmp"}, TypeError, "argument 'urdf_dir': 'bytes' object is not an instance of 'str'"),
    ({"urdf_dir": 3}, TypeError,
     "argument 'urdf_dir': expected str, bytes or os.PathLike object, not int"),
    # Two wrong arguments: the first in parameter order is reported.
    ({"type": 1, "urdf_path": 2}, TypeError,
     "argument 'type': 'int' object is not an instance of 'str'"),
    ({"scaling_factor": "x", "add_dummy_free_joint": 1}, TypeError,
     "argument 'add_dummy_free_joint': 'int' object is not an instance of 'bool'"),
    ({"urdf_dir": 1, "low_pass_alpha": None}, TypeError,
     "argument 'low_pass_alpha': must be real number, not NoneType"),
]


@pytest.mark.parametrize(("overrides", "error", "message"), CONVERSION_ERRORS)
def test_conversion_errors(
    urdf_path: pathlib.Path, overrides: dict[str, Any], error: type[BaseException], message: str
) -> None:
    kwargs = _kwargs(urdf_path, **overrides)
    type_ = kwargs.pop("type", "vector")
    path = kwargs.pop("urdf_path", urdf_path.name)
    with pytest.raises(error) as info:
        RC(type_, path, **kwargs)
    assert type(info.value) is error
    assert str(info.value) == message


def test_type_error_keeps_the_cause_of_the_replaced_error(urdf_path: pathlib.Path) -> None:
    class Awkward:
        def __float__(self) -> float:
            try:
                raise ValueError("inner")
            except ValueError as inner:
                raise TypeError("outer") from inner

    with pytest.raises(TypeError, match=re.escape("argument 'scaling_factor': outer")) as info:
        RC("vector", urdf_path.name, **_kwargs(urdf_path, scaling_factor=Awkward()))
    assert isinstance(info.value.__cause__, ValueError)
    assert str(info.value.__cause__) == "inner"


def test_type_error_without_cause_has_none(urdf_path: pathlib.Path) -> None:
    with pytest.raises(TypeError) as info:
        RC("vector", urdf_path.name, **_kwargs(urdf_path, scaling_factor="x"))
    assert info.value.__cause__ is None


@pytest.mark.parametrize(
    ("value", "expected"),
    [(2, 2.0), (True, 1.0), (1.25, 1.25)],
)
def test_float_conversion_accepts_numbers(urdf_path: pathlib.Path, value: Any, expected: float) -> None:
    config = RC("vector", urdf_path.name, **_kwargs(urdf_path, scaling_factor=value))
    assert config.scaling_factor == expected
    assert type(config.scaling_factor) is float


def test_float_conversion_uses_index(urdf_path: pathlib.Path) -> None:
    class Indexable:
        def __index__(self) -> int:
            return 7

    config = RC("vector", urdf_path.name, **_kwargs(urdf_path, huber_delta=Indexable()))
    assert config.huber_delta == 7.0


def _fake_numpy_type(name: str, namespace: dict[str, Any]) -> type:
    return type(name, (), {"__module__": "numpy", **namespace})


def test_numpy_bool_is_recognised_by_module_and_name_only(urdf_path: pathlib.Path) -> None:
    truthy = _fake_numpy_type("bool", {"__bool__": lambda self: True})()
    config = RC("vector", urdf_path.name, **_kwargs(urdf_path, ignore_mimic_joint=truthy))
    assert config.ignore_mimic_joint is True

    elsewhere = type("bool_", (), {"__module__": "not_numpy", "__bool__": lambda self: True})()
    with pytest.raises(TypeError, match=re.escape(
            "argument 'ignore_mimic_joint': 'bool_' object is not an instance of 'bool'")):
        RC("vector", urdf_path.name, **_kwargs(urdf_path, ignore_mimic_joint=elsewhere))


def test_numpy_bool_without_truth_conversion(urdf_path: pathlib.Path) -> None:
    bare = _fake_numpy_type("bool_", {})()
    with pytest.raises(TypeError, match=re.escape(
            "argument 'has_joint_limits': object of type 'bool_' does not define a "
            "'__bool__' conversion")):
        RC("vector", urdf_path.name, **_kwargs(urdf_path, has_joint_limits=bare))


def test_numpy_bool_truth_error_propagates(urdf_path: pathlib.Path) -> None:
    def fail(self: object) -> bool:
        raise ZeroDivisionError("no truth here")

    broken = _fake_numpy_type("bool_", {"__bool__": fail})()
    with pytest.raises(ZeroDivisionError, match="no truth here"):
        RC("vector", urdf_path.name, **_kwargs(urdf_path, has_joint_limits=broken))


@pytest.mark.parametrize(
    "names",
    [("palm",), ["palm"], pathlib.PurePath("x").parts[:0] + ("palm",)],
)
def test_list_of_texts_accepts_sequences(urdf_path: pathlib.Path, names: Any) -> None:
    config = RC("vector", urdf_path.name, **_kwargs(urdf_path, target_origin_link_names=names))
    assert config.target_origin_link_names == ["palm"]


def test_list_conversion_ignores_a_failing_length() -> None:
    class Lying:
        def __len__(self) -> int:
            raise RuntimeError("no length")

        def __getitem__(self, index: int) -> str:
            if index < 2:
                return f"j{index}"
            raise IndexError(index)

    config = RC("position", "u", target_link_names=["a", "b"], target_link_human_indices=[0, 1],
                target_joint_names=Lying())
    assert config.target_joint_names == ["j0", "j1"]


def test_iteration_error_propagates() -> None:
    class Broken:
        def __len__(self) -> int:
            return 1

        def __getitem__(self, index: int) -> str:
            raise KeyError("broken item")

    with pytest.raises(KeyError, match="broken item"):
        RC("position", "u", target_link_names=Broken(), target_link_human_indices=[0])


@pytest.mark.parametrize(
    ("path", "expected"),
    [
        (pathlib.Path("relative/dir"), "relative/dir"),
        (pathlib.PurePosixPath("/abs/dir"), "/abs/dir"),
        ("plain/text", "plain/text"),
        ("", ""),
    ],
)
def test_path_conversion(path: Any, expected: str) -> None:
    config = RC("position", "u", target_link_names=["a"], target_link_human_indices=[0],
                urdf_dir=path)
    assert config.urdf_dir == expected


def test_path_like_yielding_bytes_is_refused() -> None:
    class BytesPath:
        def __fspath__(self) -> bytes:
            return b"/tmp"

    with pytest.raises(TypeError, match=re.escape(
            "argument 'urdf_dir': 'bytes' object is not an instance of 'str'")):
        RC("position", "u", target_link_names=["a"], target_link_human_indices=[0],
           urdf_dir=BytesPath())


def test_path_with_surrogate_escape_round_trips() -> None:
    # A file-system name that is not UTF-8 comes in as surrogate escapes and reads back with
    # U+FFFD in place of the undecodable byte.
    config = RC("position", "u", target_link_names=["a"], target_link_human_indices=[0],
                urdf_dir="dir_\udcff")
    assert config.urdf_dir == "dir_\ufffd"


# ---- the index-list input

_FLAT_NESTED = "argument 'target_link_human_indices': failed to extract enum IndicesInput ('Flat | Nested')"


@pytest.mark.parametrize(
    ("indices", "expected"),
    [
        ([0, 4], [0, 4]),
        ((0, 4), [0, 4]),
        (range(0, 2), [0, 1]),
        ([True, 2], [1, 2]),
        ([2**64 - 1, 0], [2**64 - 1, 0]),
        ([[0], [4]], [0, 4]),
        ([(0,), [4]], [0, 4]),
        ([[], [0, 4]], [0, 4]),
    ],
)
def test_indices_input_accepted(indices: Any, expected: list[int]) -> None:
    config = RC("vector", "u", target_origin_link_names=["palm"], target_task_link_names=["tip"],
                target_link_human_indices=indices)
    assert config.target_link_human_indices == expected


def test_indices_nested_rows_are_flattened_in_order() -> None:
    config = RC("position", "u", target_link_names=["a", "b", "c", "d"],
                target_link_human_indices=[[0, 4], [0, 8]])
    assert config.target_link_human_indices == [0, 4, 0, 8]


@pytest.mark.parametrize("indices", [[], [[]], [[], []]])
def test_empty_indices_reach_validation(indices: Any) -> None:
    with pytest.raises(ValueError, match=re.escape(
            "vector retargeting requires non-empty target_link_human_indices")):
        RC("vector", "u", target_origin_link_names=["palm"], target_task_link_names=["tip"],
           target_link_human_indices=indices)


def test_indices_none_means_absent() -> None:
    with pytest.raises(ValueError, match=re.escape(
            "position retargeting requires non-empty target_link_human_indices")):
        RC("position", "u", target_link_names=["a"], target_link_human_indices=None)


@pytest.mark.parametrize(
    ("indices", "flat_reason", "nested_reason"),
    [
        ([[0, 4], 8],
         "TypeError: 'list' object cannot be interpreted as an integer",
         "TypeError: 'int' object is not an instance of 'Sequence'"),
        ([-1],
         "OverflowError: can't convert negative int to unsigned",
         "TypeError: 'int' object is not an instance of 'Sequence'"),
        ([2**64],
         "OverflowError: int too big to convert",
         "TypeError: 'int' object is not an instance of 'Sequence'"),
        ("04",
         "TypeError: a str cannot be taken as a list of items",
         "TypeError: a str cannot be taken as a list of items"),
        (["0"],
         "TypeError: 'str' object cannot be interpreted as an integer",
         "TypeError: a str cannot be taken as a list of items"),
        ([1.0],
         "TypeError: 'float' object cannot be interpreted as an integer",
         "TypeError: 'float' object is not an instance of 'Sequence'"),
        ({0, 4},
         "TypeError: 'set' object is not an instance of 'Sequence'",
         "TypeError: 'set' object is not an instance of 'Sequence'"),
        (5,
         "TypeError: 'int' object is not an instance of 'Sequence'",
         "TypeError: 'int' object is not an instance of 'Sequence'"),
        ([[0, -1]],
         "TypeError: 'list' object cannot be interpreted as an integer",
         "OverflowError: can't convert negative int to unsigned"),
    ],
)
def test_indices_input_refused(indices: Any, flat_reason: str, nested_reason: str) -> None:
    expected = (f"{_FLAT_NESTED}\n- variant Flat (Flat): {flat_reason}"
                f"\n- variant Nested (Nested): {nested_reason}")
    with pytest.raises(TypeError) as info:
        RC("vector", "u", target_origin_link_names=["palm"], target_task_link_names=["tip"],
           target_link_human_indices=indices)
    assert type(info.value) is TypeError
    assert str(info.value) == expected


def test_indices_interrupt_is_not_swallowed() -> None:
    class Interrupting:
        def __len__(self) -> int:
            return 1

        def __getitem__(self, index: int) -> int:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        RC("position", "u", target_link_names=["a"], target_link_human_indices=Interrupting())


# ---- from_file and load_from_file take text only


@pytest.mark.parametrize("loader", [RC.from_file, _native.load_from_file])
def test_loaders_refuse_path_objects(loader: Callable[..., Any], vector_yaml: pathlib.Path) -> None:
    with pytest.raises(TypeError, match=re.escape(
            "argument 'path': 'PosixPath' object is not an instance of 'str'")):
        loader(vector_yaml)
    with pytest.raises(TypeError, match=re.escape(
            "argument 'path': 'None' is not an instance of 'str'")):
        loader(path=None)


def test_from_file_is_static(vector_yaml: pathlib.Path, config: _native.RetargetingConfig) -> None:
    via_instance = config.from_file(str(vector_yaml))
    assert via_instance.type_ == "vector"


def test_conversion_before_binding_is_never_reached(urdf_path: pathlib.Path) -> None:
    # A wrong kind and a wrong count together: binding fails first.
    with pytest.raises(TypeError, match=re.escape(
            "RetargetingConfig.__new__() takes 2 positional arguments but 3 were given")):
        RC(1, 2, 3)


def test_vector_config_helper_is_valid(urdf_path: pathlib.Path) -> None:
    assert vector_config(urdf_path).type_ == "vector"
