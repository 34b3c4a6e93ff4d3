"""Shared fixtures: a tiny three-joint robot and configuration files written into tmp_path.

numpy and hypothesis are optional (an interpreter may lack them): a test that needs numpy
takes the `np` fixture, a module built on either imports it through pytest.importorskip.
Anything else that imports them fails collection where they are missing."""

from __future__ import annotations

import pathlib
import textwrap
from typing import Any

import pytest

try:
    from vorn_py import _native
except ImportError as error:  # pragma: no cover - a setup problem, not a test result
    raise RuntimeError(
        "vorn_py._native cannot be imported; install the package and run pytest with "
        "python -P so that the source tree does not shadow it"
    ) from error

# Two fingers on a palm: finger_a has two revolute joints (j1, j2), finger_b one (j3).
# Tips are fixed links 0.1 beyond the last joint.
TINY_URDF = textwrap.dedent(
    """\
    <?xml version="1.0"?>
    <robot name="tiny_hand">
      <link name="palm"/>
      <link name="a1"/>
      <link name="a2"/>
      <link name="a_tip"/>
      <link name="b1"/>
      <link name="b_tip"/>
      <joint name="j1" type="revolute">
        <parent link="palm"/>
        <child link="a1"/>
        <origin xyz="0 0.02 0.05" rpy="0 0 0"/>
        <axis xyz="0 1 0"/>
        <limit lower="-0.5" upper="1.5" effort="1" velocity="1"/>
      </joint>
      <joint name="j2" type="revolute">
        <parent link="a1"/>
        <child link="a2"/>
        <origin xyz="0 0 0.05" rpy="0 0 0"/>
        <axis xyz="0 1 0"/>
        <limit lower="0" upper="1.5" effort="1" velocity="1"/>
      </joint>
      <joint name="a_tip_joint" type="fixed">
        <parent link="a2"/>
        <child link="a_tip"/>
        <origin xyz="0 0 0.05" rpy="0 0 0"/>
      </joint>
      <joint name="j3" type="revolute">
        <parent link="palm"/>
        <child link="b1"/>
        <origin xyz="0 -0.02 0.05" rpy="0 0 0"/>
        <axis xyz="1 0 0"/>
        <limit lower="-1" upper="1" effort="1" velocity="1"/>
      </joint>
      <joint name="b_tip_joint" type="fixed">
        <parent link="b1"/>
        <child link="b_tip"/>
        <origin xyz="0 0 0.08" rpy="0 0 0"/>
      </joint>
    </robot>
    """
)

JOINT_NAMES = ["j1", "j2", "j3"]
LINK_NAMES = ["palm", "a1", "a2", "a_tip", "b1", "b_tip"]

# Two palm-to-tip vectors, in the human frame, that the tiny hand can reach.
REF_VALUE = [0.0, 0.02, 0.14, 0.0, -0.02, 0.12]

VECTOR_YAML = textwrap.dedent(
    """\
    retargeting:
      type: vector
      urdf_path: tiny_hand.urdf
      target_origin_link_names: [palm, palm]
      target_task_link_names: [a_tip, b_tip]
      target_link_human_indices: [[0, 0], [4, 8]]
      scaling_factor: 1.5
      low_pass_alpha: 0.5
    """
)


@pytest.fixture
def np() -> Any:
    """numpy, or a skip where it is missing."""
    return pytest.importorskip("numpy")


@pytest.fixture
def urdf_path(tmp_path: pathlib.Path) -> pathlib.Path:
    path = tmp_path / "tiny_hand.urdf"
    path.write_text(TINY_URDF, encoding="utf-8")
    return path


@pytest.fixture
def vector_yaml(tmp_path: pathlib.Path, urdf_path: pathlib.Path) -> pathlib.Path:
    path = tmp_path / "vector.yml"
    path.write_text(VECTOR_YAML, encoding="utf-8")
    return path


def vector_config(urdf_path: pathlib.Path, **overrides: object) -> _native.RetargetingConfig:
    """A vector configuration for the tiny hand: palm to each fingertip."""
    kwargs: dict[str, object] = {
        "target_origin_link_names": ["palm", "palm"],
        "target_task_link_names": ["a_tip", "b_tip"],
        "target_link_human_indices": [[0, 0], [4, 8]],
        "low_pass_alpha": -1.0,
        "urdf_dir": str(urdf_path.parent),
    }
    kwargs.update(overrides)
    return _native.RetargetingConfig("vector", urdf_path.name, **kwargs)  # type: ignore[arg-type]


@pytest.fixture
def config(urdf_path: pathlib.Path) -> _native.RetargetingConfig:
    return vector_config(urdf_path)


@pytest.fixture
def retargeter(config: _native.RetargetingConfig) -> _native.SeqRetargeting:
    return config.build()
