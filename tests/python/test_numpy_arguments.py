"""numpy scalars and arrays as arguments: they convert as the Python values they stand for."""

from __future__ import annotations

import pathlib
from typing import Any

import pytest

from conftest import vector_config
from vorn_py import _native

np = pytest.importorskip("numpy")


def test_numpy_integer_is_not_a_bool(urdf_path: pathlib.Path) -> None:
    with pytest.raises(TypeError) as info:
        vector_config(urdf_path, ignore_mimic_joint=np.int64(1))
    assert type(info.value) is TypeError
    assert str(info.value) == "argument 'ignore_mimic_joint': 'int64' object is not an instance of 'bool'"


@pytest.mark.parametrize(("value", "expected"), [(np.float32(0.5), 0.5), (np.int64(3), 3.0)])
def test_float_conversion_accepts_numpy_scalars(urdf_path: pathlib.Path, value: Any, expected: float) -> None:
    config = vector_config(urdf_path, scaling_factor=value)
    assert config.scaling_factor == expected
    assert type(config.scaling_factor) is float


@pytest.mark.parametrize("value", [np.bool_(True), np.True_, np.False_])
def test_numpy_bool_is_accepted(urdf_path: pathlib.Path, value: Any) -> None:
    config = vector_config(urdf_path, add_dummy_free_joint=value)
    assert config.add_dummy_free_joint is bool(value)


def test_list_of_texts_accepts_a_numpy_array(urdf_path: pathlib.Path) -> None:
    config = vector_config(urdf_path, target_origin_link_names=np.array(["palm", "palm"]))
    assert config.target_origin_link_names == ["palm", "palm"]


@pytest.mark.parametrize(
    "indices",
    [np.array([0, 4], dtype=np.int64), np.array([0, 4], dtype=np.uint64), np.array([[0], [4]])],
)
def test_indices_input_accepts_numpy_arrays(indices: Any) -> None:
    config = _native.RetargetingConfig("vector", "u", target_origin_link_names=["palm"],
                                       target_task_link_names=["tip"], target_link_human_indices=indices)
    assert config.target_link_human_indices == [0, 4]
