"""The human motion generator of the examples and its conversion into reference values."""

from __future__ import annotations

import pathlib
import sys
from types import SimpleNamespace

import pytest

np = pytest.importorskip("numpy")
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))

import hand_motion as hm  # noqa: E402

# Finger chains of the 21-point layout, base to tip (the wrist first).
CHAINS = [[0, 1, 2, 3, 4], [0, 5, 6, 7, 8], [0, 9, 10, 11, 12], [0, 13, 14, 15, 16], [0, 17, 18, 19, 20]]


def bone_lengths(keypoints: np.ndarray) -> np.ndarray:
    """Lengths of every bone of every frame, shape (frames, 20)."""
    bones = [(c[k], c[k + 1]) for c in CHAINS for k in range(len(c) - 1)]
    return np.stack([np.linalg.norm(keypoints[:, b] - keypoints[:, a], axis=-1) for a, b in bones], axis=-1)


def test_motion_is_deterministic_and_shaped() -> None:
    a = hm.generate_motion(2.0, 30.0, seed=3)
    b = hm.generate_motion(2.0, 30.0, seed=3)
    assert a.shape == (60, 21, 3)
    assert np.array_equal(a, b)
    assert np.all(np.isfinite(a))
    assert np.array_equal(a[:, hm.WRIST], np.zeros((60, 3)))
    assert not np.allclose(a, hm.generate_motion(2.0, 30.0, seed=4))


@pytest.mark.parametrize("seconds, fps, frames", [(0.0, 60.0, 0), (1.0, 60.0, 60), (20.0, 60.0, 1200),
                                                  (0.5, 25.0, 12)])
def test_frame_count(seconds: float, fps: float, frames: int) -> None:
    assert hm.generate_motion(seconds, fps).shape == (frames, 21, 3)


@pytest.mark.parametrize("kwargs, message", [
    ({"seconds": 1.0, "fps": 0.0}, "fps must be positive, got 0.0"),
    ({"seconds": -1.0, "fps": 60.0}, "seconds must not be negative, got -1.0"),
    ({"seconds": 1.0, "fps": 60.0, "side": "Right"}, "side must be 'right' or 'left', got 'Right'"),
])
def test_bad_arguments(kwargs: dict, message: str) -> None:
    with pytest.raises(ValueError) as error:
        hm.generate_motion(**kwargs)
    assert str(error.value) == message


def test_left_hand_is_the_mirror_of_the_right() -> None:
    right = hm.generate_motion(3.0, 20.0, side="right", noise=0.0)
    left = hm.generate_motion(3.0, 20.0, side="left", noise=0.0)
    assert np.array_equal(left[..., [0, 2]], right[..., [0, 2]])
    assert np.array_equal(left[..., 1], -right[..., 1])
    # Right hand: the thumb is on +y, the little finger on -y.
    assert right[0, hm.THUMB_TIP, 1] > 0.05 and right[0, hm.LITTLE_TIP, 1] < -0.02


def test_skeleton_is_rigid_and_human_sized() -> None:
    motion = hm.generate_motion(12.0, 30.0, noise=0.0)
    lengths = bone_lengths(motion)
    assert np.allclose(lengths, lengths[0], atol=1e-12)
    open_hand = hm.hand_keypoints(hm.POSES["open"])
    assert 0.18 <= np.linalg.norm(open_hand[hm.MIDDLE_TIP]) <= 0.19
    # The fingers curl toward the palm side (+x) and the tips come back toward the wrist.
    fist = hm.hand_keypoints(hm.POSES["power_grasp"])
    for tip in (hm.INDEX_TIP, hm.MIDDLE_TIP, hm.RING_TIP, hm.LITTLE_TIP):
        assert fist[tip, 0] > 0.02
        assert fist[tip, 2] < open_hand[tip, 2] - 0.08


def test_motion_is_smooth() -> None:
    motion = hm.generate_motion(14.0, 60.0, noise=0.0)
    step = np.linalg.norm(np.diff(motion, axis=0), axis=-1)
    # At 60 frames per second no point moves more than 10 mm between frames (0.6 m/s).
    assert step.max() < 0.01
    assert step.max() > 0.001  # and it does move


def test_pinches_close_below_the_dexpilot_distance() -> None:
    fps = 60.0
    motion = hm.generate_motion(20.0, fps)
    _, holds = hm.pose_schedule(20.0, fps)
    seen = set()
    for frame, name in holds:
        kp = motion[frame]
        thumb_index = np.linalg.norm(kp[hm.THUMB_TIP] - kp[hm.INDEX_TIP])
        thumb_middle = np.linalg.norm(kp[hm.THUMB_TIP] - kp[hm.MIDDLE_TIP])
        if name == "pinch_index":
            assert thumb_index < 0.02 and thumb_middle > 0.05
        elif name == "pinch_middle":
            assert thumb_middle < 0.02 and thumb_index > 0.05
        else:
            # Clear of the default projection distance of 0.03.
            assert thumb_index > 0.04 and thumb_middle > 0.04
        seen.add(name)
    assert seen == set(hm.POSES)


def test_hold_frames_show_their_pose() -> None:
    angles, holds = hm.pose_schedule(4.0, 50.0)
    assert holds[0] == (int(round(0.5 * hm.HOLD_SECONDS * 50.0)), "open")
    for frame, name in holds:
        assert np.allclose(angles[frame], hm.POSES[name].as_array())


# ----------------------------------------------------------------------- reference values

@pytest.fixture
def keypoints() -> np.ndarray:
    return np.random.default_rng(7).normal(size=(21, 3))


def test_vector_ref_value_takes_tasks_minus_origins(keypoints: np.ndarray) -> None:
    value = hm.vector_ref_value(keypoints, [0, 0, 5, 4, 8, 6])
    expected = np.concatenate([keypoints[4] - keypoints[0], keypoints[8] - keypoints[0],
                               keypoints[6] - keypoints[5]])
    assert value.shape == (9,)
    assert np.array_equal(value, expected)


def test_position_ref_value_puts_the_wrist_on_the_origin(keypoints: np.ndarray) -> None:
    value = hm.position_ref_value(keypoints, [4, 0, 4], scale=1.5)
    assert value.shape == (9,)
    assert np.allclose(value[:3], 1.5 * (keypoints[4] - keypoints[0]))
    assert np.array_equal(value[3:6], np.zeros(3))
    assert np.array_equal(value[6:], value[:3])


@pytest.mark.parametrize("n", [2, 3, 4, 5])
def test_dexpilot_ref_value_order(keypoints: np.ndarray, n: int) -> None:
    tips = [4, 8, 12, 16, 20][:n]
    value = hm.dexpilot_ref_value(keypoints, tips, wrist_index=0).reshape(-1, 3)
    pairs = n * (n - 1) // 2
    assert value.shape == (pairs + n, 3)
    k = 0
    for i in range(n):
        for j in range(i + 1, n):
            assert np.array_equal(value[k], keypoints[tips[i]] - keypoints[tips[j]])
            k += 1
    for i in range(n):
        assert np.array_equal(value[pairs + i], keypoints[tips[i]] - keypoints[0])


def test_dexpilot_pairs_put_the_thumb_pairs_first() -> None:
    assert hm.dexpilot_pairs(4) == [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]


def test_out_of_range_index_is_refused(keypoints: np.ndarray) -> None:
    with pytest.raises(ValueError, match="keypoint index out of range"):
        hm.vector_ref_value(keypoints, [0, 21])
    with pytest.raises(ValueError, match="equal count"):
        hm.vector_ref_value(keypoints, [0, 0, 4])


def dex_config(tips: list[str], indices: list[int] | None) -> SimpleNamespace:
    return SimpleNamespace(type_="dexpilot", finger_tip_link_names=tips, target_link_human_indices=indices,
                           scaling_factor=1.0)


def test_dexpilot_indices_from_rows_and_defaults() -> None:
    rows = [8, 12, 12, 0, 0, 0] + [4, 4, 8, 4, 8, 12]
    assert hm.dexpilot_human_indices(dex_config(["a", "b", "c"], rows)) == ([4, 8, 12], 0)
    # Other human points than the defaults are read from the rows, the wrist included.
    rows = [16, 0, 0] + [2, 2, 16]
    assert hm.dexpilot_human_indices(dex_config(["a", "b"], rows)) == ([2, 16], 0)
    assert hm.dexpilot_human_indices(dex_config(["a", "b"], None)) == ([4, 8], 0)
    assert hm.dexpilot_human_indices(dex_config(list("abcde"), None)) == ([4, 8, 12, 16, 20], 0)


@pytest.mark.parametrize("tips, indices, message", [
    (["a", "b"], [8, 0, 0, 4, 4], "dexpilot target_link_human_indices: expected 2 x 3 entries, got 5"),
    (["a", "b"], [0, 8, 0, 4, 4, 8], "dexpilot target_link_human_indices are not in fingertip-pair order"),
    (["a"], None, "no default human fingertips for 1 robot fingertips"),
])
def test_dexpilot_indices_refused(tips: list[str], indices: list[int] | None, message: str) -> None:
    with pytest.raises(ValueError) as error:
        hm.dexpilot_human_indices(dex_config(tips, indices))
    assert str(error.value) == message


def test_ref_value_dispatches_on_the_method(keypoints: np.ndarray) -> None:
    vector = SimpleNamespace(type_="vector", target_link_human_indices=[0, 0, 4, 8], scaling_factor=2.0)
    assert np.array_equal(hm.ref_value(vector, keypoints), hm.vector_ref_value(keypoints, [0, 0, 4, 8]))
    position = SimpleNamespace(type_="position", target_link_human_indices=[4, 8], scaling_factor=2.0)
    assert np.array_equal(hm.ref_value(position, keypoints), hm.position_ref_value(keypoints, [4, 8], 2.0))
    dex = dex_config(["a", "b", "c"], None)
    assert np.array_equal(hm.ref_value(dex, keypoints), hm.dexpilot_ref_value(keypoints, [4, 8, 12], 0))
    with pytest.raises(ValueError, match="unknown retargeting type 'other'"):
        hm.ref_value(SimpleNamespace(type_="other"), keypoints)
