"""Deterministic human hand motion and its conversion into retargeting reference values.

The generator drives a simple human hand skeleton (a thumb and four fingers with four joints
each) through a fixed cycle of poses -- open hand, power grasp, thumb-index pinch, thumb-middle
pinch, spread fingers -- with smooth transitions, a slow tremor and a little measurement noise,
and returns the 21 keypoints of each frame in the common layout:

    0 wrist; 1-4 thumb (CMC, MCP, IP, tip); 5-8 index, 9-12 middle, 13-16 ring and
    17-20 little finger (MCP, PIP, DIP, tip)

Keypoints are in metres, in the wrist frame: x points out of the palm, z from the wrist toward
the middle finger, and y toward the thumb for a right hand (away from it for a left hand, which
is the mirror image). The bundled robot hands use the same frame at their palm origin, so human
vectors and robot vectors compare directly.

The conversion functions turn one frame of keypoints into the flat ``ref_value`` list that
``SeqRetargeting.retarget`` expects for a configuration's method (see ``ref_value``).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Sequence

import numpy as np

NUM_KEYPOINTS = 21
WRIST = 0
THUMB_TIP, INDEX_TIP, MIDDLE_TIP, RING_TIP, LITTLE_TIP = 4, 8, 12, 16, 20
FINGER_NAMES = ("index", "middle", "ring", "little")

# Human dimensions (right hand, metres): a hand of about 0.19 m from the wrist to the middle tip.
_FINGERS = {
    # MCP position in the wrist frame, rest splay about x (rad), segment lengths
    "index": ((0.0, 0.026, 0.088), -0.06, (0.041, 0.024, 0.020)),
    "middle": ((0.0, 0.008, 0.090), 0.0, (0.046, 0.028, 0.022)),
    "ring": ((0.0, -0.010, 0.085), 0.06, (0.043, 0.027, 0.021)),
    "little": ((0.0, -0.027, 0.078), 0.12, (0.034, 0.020, 0.019)),
}
_THUMB_CMC = (0.012, 0.022, 0.028)
_THUMB_LENGTHS = (0.040, 0.032, 0.026)
_THUMB_DIRECTION = (0.30, 0.70, 0.65)  # metacarpal direction at rest
_THUMB_FLEX = (1.0, -0.6, 0.0)  # the way the thumb curls: out of the palm, across it


@dataclass(frozen=True)
class HandPose:
    """Joint angles of the human skeleton, radians.

    thumb: (CMC opposition, CMC flexion, MCP flexion, IP flexion).
    fingers: per finger, index to little, (abduction toward the thumb, MCP, PIP, DIP flexion).
    """

    thumb: tuple[float, float, float, float]
    fingers: tuple[tuple[float, float, float, float], ...]

    def as_array(self) -> np.ndarray:
        return np.concatenate([np.asarray(self.thumb, float), np.asarray(self.fingers, float).ravel()])


def _finger(abd: float, mcp: float, pip: float) -> tuple[float, float, float, float]:
    # The distal joint of a human finger follows the middle one closely.
    return (abd, mcp, pip, 0.75 * pip)


POSES: dict[str, HandPose] = {
    "open": HandPose(
        thumb=(0.20, 0.05, 0.10, 0.10),
        fingers=(_finger(0.02, 0.08, 0.08), _finger(0.0, 0.06, 0.08), _finger(-0.02, 0.08, 0.10),
                 _finger(-0.04, 0.10, 0.12)),
    ),
    "power_grasp": HandPose(
        thumb=(0.90, 0.45, 0.50, 0.45),
        fingers=(_finger(0.0, 1.20, 1.35), _finger(0.0, 1.25, 1.40), _finger(0.0, 1.25, 1.40),
                 _finger(0.0, 1.30, 1.40)),
    ),
    "pinch_index": HandPose(
        thumb=(0.860, 0.038, 0.183, 0.165),
        fingers=(_finger(0.05, 1.112, 0.578), _finger(0.0, 0.30, 0.35), _finger(-0.02, 0.25, 0.30),
                 _finger(-0.04, 0.20, 0.25)),
    ),
    "pinch_middle": HandPose(
        thumb=(1.009, 0.196, 0.146, 0.131),
        fingers=(_finger(0.10, 0.25, 0.25), _finger(0.0, 0.963, 0.810), _finger(-0.05, 0.35, 0.40),
                 _finger(-0.06, 0.25, 0.30)),
    ),
    "spread": HandPose(
        thumb=(0.0, -0.25, 0.0, 0.0),
        fingers=(_finger(0.28, 0.0, 0.02), _finger(0.05, 0.0, 0.02), _finger(-0.15, 0.0, 0.02),
                 _finger(-0.30, 0.02, 0.02)),
    ),
}

# The cycle of poses the motion goes through, starting and ending open.
POSE_CYCLE = ("open", "power_grasp", "open", "pinch_index", "open", "pinch_middle", "spread")
HOLD_SECONDS = 0.9
MOVE_SECONDS = 0.8
THUMB_LAG = 0.3  # share of a transition by which the thumb trails (or leads) the fingers


def _rot_x(a: float) -> np.ndarray:
    c, s = np.cos(a), np.sin(a)
    return np.array([[1.0, 0.0, 0.0], [0.0, c, -s], [0.0, s, c]])


def _rot_y(a: float) -> np.ndarray:
    c, s = np.cos(a), np.sin(a)
    return np.array([[c, 0.0, s], [0.0, 1.0, 0.0], [-s, 0.0, c]])


def _rot_z(a: float) -> np.ndarray:
    c, s = np.cos(a), np.sin(a)
    return np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])


def _thumb_frame() -> np.ndarray:
    z = np.asarray(_THUMB_DIRECTION, float)
    z = z / np.linalg.norm(z)
    x = np.asarray(_THUMB_FLEX, float)
    x = x - z * (x @ z)
    x = x / np.linalg.norm(x)
    return np.column_stack([x, np.cross(z, x), z])


_THUMB_ALIGN = _thumb_frame()
_Z = np.array([0.0, 0.0, 1.0])


def _chain(origin: np.ndarray, rot: np.ndarray, flexions: Sequence[float] | np.ndarray,
           lengths: Sequence[float]) -> list[np.ndarray]:
    # Each joint flexes about the local y axis (curling local z toward local x), then a segment
    # of the given length follows along local z.
    points = []
    p = origin
    r = rot
    for angle, length in zip(flexions, lengths):
        r = r @ _rot_y(angle)
        p = p + r @ (_Z * length)
        points.append(p)
    return points


def hand_keypoints(pose: HandPose | np.ndarray, side: str = "right") -> np.ndarray:
    """Keypoints of one pose of the human skeleton.

    pose: a HandPose or its 20 angles (as_array order). side: "right" or "left".
    Returns a (21, 3) array, metres, wrist frame (module docstring). Raises ValueError for a
    side other than "right" or "left".
    """
    _check_side(side)
    q = pose.as_array() if isinstance(pose, HandPose) else np.asarray(pose, float)
    if q.shape != (20,):
        raise ValueError(f"expected 20 joint angles, got shape {q.shape}")
    out = np.zeros((NUM_KEYPOINTS, 3))
    cmc = np.asarray(_THUMB_CMC, float)
    # Opposition turns the thumb about the palm's long axis toward the palm side.
    r = _rot_z(-q[0]) @ _THUMB_ALIGN
    out[1] = cmc
    out[2:5] = _chain(cmc, r, q[1:4], _THUMB_LENGTHS)
    for f, name in enumerate(FINGER_NAMES):
        base, splay, lengths = _FINGERS[name]
        abd, mcp, pip, dip = q[4 + 4 * f: 8 + 4 * f]
        # Abduction toward the thumb is a negative turn about x (it moves z toward +y).
        r = _rot_x(splay - abd)
        k = 5 + 4 * f
        out[k] = base
        out[k + 1: k + 4] = _chain(np.asarray(base, float), r, (mcp, pip, dip), lengths)
    if side == "left":
        out[:, 1] = -out[:, 1]
    return out


def _check_side(side: str) -> None:
    if side not in ("right", "left"):
        raise ValueError(f"side must be 'right' or 'left', got {side!r}")


def _smoothstep(s: np.ndarray) -> np.ndarray:
    return s * s * (3.0 - 2.0 * s)


def pose_schedule(seconds: float, fps: float) -> tuple[np.ndarray, list[tuple[int, str]]]:
    """Joint angles of every frame without tremor or noise, and the frames where poses are held.

    Returns (angles of shape (frames, 20), [(middle frame of each hold, pose name), ...]).
    frames = round(seconds * fps); the cycle POSE_CYCLE repeats as often as needed, each pose
    held HOLD_SECONDS, then blended into the next over MOVE_SECONDS with a smoothstep, the
    thumb trailing the fingers when it opposes further and leading them when it opens.
    Raises ValueError for a negative duration or a frame rate that is not positive.
    """
    if not fps > 0:
        raise ValueError(f"fps must be positive, got {fps}")
    if not seconds >= 0:
        raise ValueError(f"seconds must not be negative, got {seconds}")
    frames = int(round(seconds * fps))
    t = np.arange(frames) / fps
    period = HOLD_SECONDS + MOVE_SECONDS
    step = np.floor(t / period).astype(int)
    phase = t - step * period
    current = step % len(POSE_CYCLE)
    following = (step + 1) % len(POSE_CYCLE)
    table = np.stack([POSES[name].as_array() for name in POSE_CYCLE])
    s = np.clip((phase - HOLD_SECONDS) / MOVE_SECONDS, 0.0, 1.0)
    # The thumb comes in after the fingers and leaves before them, as people do: otherwise the
    # curling fingertips sweep past the thumb tip on the way into a fist.
    early = _smoothstep(np.clip(s / (1.0 - THUMB_LAG), 0.0, 1.0))
    late = _smoothstep(np.clip((s - THUMB_LAG) / (1.0 - THUMB_LAG), 0.0, 1.0))
    closing = table[following, 0] > table[current, 0]  # the thumb opposes further
    blend = np.repeat(np.where(closing, early, late)[:, None], 20, axis=1)
    blend[:, :4] = np.where(closing, late, early)[:, None]
    angles = table[current] * (1.0 - blend) + table[following] * blend
    holds = []
    for k in range(int(np.ceil(seconds / period)) + 1):
        frame = int(round((k * period + 0.5 * HOLD_SECONDS) * fps))
        if frame < frames:
            holds.append((frame, POSE_CYCLE[k % len(POSE_CYCLE)]))
    return angles, holds


def generate_motion(seconds: float, fps: float, side: str = "right", seed: int = 0,
                    noise: float = 0.0005) -> np.ndarray:
    """Human hand keypoints over time.

    seconds, fps: duration and frame rate; the motion has round(seconds * fps) frames.
    side: "right" or "left". seed: seeds the tremor and the noise, so equal arguments give
    equal motions. noise: standard deviation of the measurement noise added to every keypoint
    but the wrist, metres.
    Returns an array of shape (frames, 21, 3), metres, wrist frame. Raises ValueError for a bad
    side, duration or frame rate.
    """
    _check_side(side)
    angles, _ = pose_schedule(seconds, fps)
    rng = np.random.default_rng(seed)
    frames = angles.shape[0]
    t = np.arange(frames) / fps
    # A slow tremor of about 0.02 rad on every joint keeps the holds from being perfectly still.
    freq = rng.uniform(0.3, 1.2, size=20)
    phase = rng.uniform(0.0, 2.0 * np.pi, size=20)
    angles = angles + 0.02 * np.sin(2.0 * np.pi * freq[None, :] * t[:, None] + phase[None, :])
    out = np.stack([hand_keypoints(a, side) for a in angles]) if frames else np.zeros((0, NUM_KEYPOINTS, 3))
    if noise > 0.0 and frames:
        jitter = rng.normal(0.0, noise, size=out.shape)
        jitter[:, WRIST] = 0.0
        out = out + jitter
    return out


# ----------------------------------------------------------------------- reference values

def vector_ref_value(keypoints: np.ndarray, indices: Sequence[int]) -> np.ndarray:
    """Human vectors for the vector method.

    indices: the flat list o1..oN t1..tN (first half origins, second half tasks); vector k is
    keypoints[t_k] - keypoints[o_k]. Returns 3N values (x, y, z per vector), metres, unscaled.
    Raises ValueError when the list has odd length or names a keypoint that does not exist.
    """
    idx = _check_indices(keypoints, indices)
    if len(idx) % 2:
        raise ValueError(f"expected origin and task indices of equal count, got {len(idx)} indices")
    n = len(idx) // 2
    return (keypoints[idx[n:]] - keypoints[idx[:n]]).ravel()


def position_ref_value(keypoints: np.ndarray, indices: Sequence[int], scale: float = 1.0) -> np.ndarray:
    """Target points for the position method.

    The human wrist is put on the robot's root (palm) origin with the axes aligned, and the
    hand is scaled by `scale` (the configuration's scaling_factor): point i is
    scale * keypoints[indices[i]]. Returns 3N values, metres, robot root frame.
    Raises ValueError when an index names a keypoint that does not exist.
    """
    idx = _check_indices(keypoints, indices)
    return (scale * (keypoints[idx] - keypoints[WRIST])).ravel()


def dexpilot_pairs(num_tips: int) -> list[tuple[int, int]]:
    """The fingertip pairs (i, j), i < j, in the order the dexpilot method matches them."""
    return [(i, j) for i in range(num_tips - 1) for j in range(i + 1, num_tips)]


def dexpilot_ref_value(keypoints: np.ndarray, tip_indices: Sequence[int],
                       wrist_index: int = WRIST) -> np.ndarray:
    """Human vectors for the dexpilot method.

    tip_indices: keypoints of the fingertips, thumb first, in the order of the configuration's
    finger_tip_link_names. First the pair vectors tip_i - tip_j for i < j in nested order
    (thumb pairs first), then tip_i - wrist for each tip. Returns 3 * (n(n-1)/2 + n) values.
    Raises ValueError when an index names a keypoint that does not exist.
    """
    tips = _check_indices(keypoints, tip_indices)
    wrist = _check_indices(keypoints, [wrist_index])[0]
    pairs = [keypoints[tips[i]] - keypoints[tips[j]] for i, j in dexpilot_pairs(len(tips))]
    wrists = [keypoints[t] - keypoints[wrist] for t in tips]
    return np.asarray(pairs + wrists, float).reshape(-1)


# Default human fingertips by number of robot fingertips, thumb first.
_DEFAULT_TIPS = {2: [THUMB_TIP, INDEX_TIP], 3: [THUMB_TIP, INDEX_TIP, MIDDLE_TIP],
                 4: [THUMB_TIP, INDEX_TIP, MIDDLE_TIP, RING_TIP],
                 5: [THUMB_TIP, INDEX_TIP, MIDDLE_TIP, RING_TIP, LITTLE_TIP]}


def dexpilot_human_indices(config: Any) -> tuple[list[int], int]:
    """Human fingertip keypoints (thumb first) and wrist keypoint of a dexpilot configuration.

    When the configuration carries target_link_human_indices, they are the two rows of its
    vectors, origins then tasks, in the dexpilot order (pair k = (tip_i, tip_j) has origin
    tip_j and task tip_i; wrist vector i has origin the wrist and task tip_i); the tips and the
    wrist are read from them. Otherwise thumb, index, middle, ring and little tips are taken in
    that order, as many as the configuration has fingertips, and keypoint 0 as the wrist.
    Raises ValueError when the indices do not have that shape.
    """
    n = len(config.finger_tip_link_names or [])
    indices = config.target_link_human_indices
    if indices is None:
        if n not in _DEFAULT_TIPS:
            raise ValueError(f"no default human fingertips for {n} robot fingertips")
        return list(_DEFAULT_TIPS[n]), WRIST
    pairs = dexpilot_pairs(n)
    v = len(pairs) + n
    if len(indices) != 2 * v:
        raise ValueError(f"dexpilot target_link_human_indices: expected 2 x {v} entries, got {len(indices)}")
    origins, tasks = list(indices[:v]), list(indices[v:])
    tips = tasks[len(pairs):]
    wrist = origins[len(pairs)]
    expected_origins = [tips[j] for _, j in pairs] + [wrist] * n
    expected_tasks = [tips[i] for i, _ in pairs] + tips
    if origins != expected_origins or tasks != expected_tasks:
        raise ValueError("dexpilot target_link_human_indices are not in fingertip-pair order")
    return tips, wrist


def ref_value(config: Any, keypoints: np.ndarray) -> np.ndarray:
    """The ref_value of one frame of keypoints (21, 3) for a configuration's method.

    config: a RetargetingConfig (or anything with its properties type_,
    target_link_human_indices, finger_tip_link_names and scaling_factor).
    vector: vector_ref_value of its indices (unscaled: the optimizer scales);
    position: position_ref_value with the configuration's scaling_factor;
    dexpilot: dexpilot_ref_value of dexpilot_human_indices (unscaled).
    Raises ValueError for an unknown method or unusable indices.
    """
    kind = config.type_
    if kind == "vector":
        return vector_ref_value(keypoints, config.target_link_human_indices)
    if kind == "position":
        return position_ref_value(keypoints, config.target_link_human_indices, config.scaling_factor)
    if kind == "dexpilot":
        tips, wrist = dexpilot_human_indices(config)
        return dexpilot_ref_value(keypoints, tips, wrist)
    raise ValueError(f"unknown retargeting type {kind!r}")


def _check_indices(keypoints: np.ndarray, indices: Sequence[int]) -> np.ndarray:
    idx = np.asarray(list(indices), dtype=np.int64)
    if idx.size and (idx.min() < 0 or idx.max() >= keypoints.shape[0]):
        raise ValueError(f"keypoint index out of range 0..{keypoints.shape[0] - 1}: {idx.tolist()}")
    return idx
