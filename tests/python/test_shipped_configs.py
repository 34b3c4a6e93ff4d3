"""Every configuration and robot hand shipped in the package builds and retargets sensibly."""

from __future__ import annotations

import math
import pathlib
import sys
import xml.etree.ElementTree as ET

import pytest

import vorn_py

# The generated human motion, and so nearly every test here, needs numpy.
np = pytest.importorskip("numpy")
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))

import demo  # noqa: E402
import hand_motion as hm  # noqa: E402

RESOURCES = pathlib.Path(vorn_py.__file__).parent / "resources"
CONFIG_DIR = RESOURCES / "configs"
HAND_DIR = RESOURCES / "assets" / "robots" / "hands"
CONFIGS = sorted(CONFIG_DIR.glob("*/*.yml"))
CONFIG_IDS = [f"{p.parent.name}/{p.stem}" for p in CONFIGS]

DUMMY_LIMITS = {"translation": (-5.0, 5.0), "rotation": (-2.0 * math.pi, 2.0 * math.pi)}


def side_of(path: pathlib.Path) -> str:
    return "left" if path.stem.endswith("_left") else "right"


def name_list(value: list[str] | str | None) -> list[str]:
    assert value is not None
    return [value] if isinstance(value, str) else list(value)


def urdf_limits(urdf: pathlib.Path) -> dict[str, tuple[float, float]]:
    limits = {}
    for joint in ET.parse(urdf).getroot().findall("joint"):
        limit = joint.find("limit")
        if joint.get("type") != "fixed" and limit is not None:
            limits[joint.get("name", "")] = (float(limit.get("lower", "nan")), float(limit.get("upper", "nan")))
    return limits


def joint_limits(config: vorn_py.RetargetingConfig, names: list[str]) -> np.ndarray:
    """(lower, upper) of each joint: the description's limit, or the dummy joints' own ranges."""
    table = urdf_limits(HAND_DIR / config.urdf_path)
    out = []
    for name in names:
        if name.startswith("dummy_"):
            out.append(DUMMY_LIMITS["translation" if "translation" in name else "rotation"])
        else:
            out.append(table[name])
    return np.asarray(out)


def matched_links(config: vorn_py.RetargetingConfig) -> tuple[list[str], list[int], list[int]]:
    """Links the method matches, with the origin and task position of each vector in that list."""
    if config.type_ == "position":
        links = name_list(config.target_link_names)
        return links, [], list(range(len(links)))
    if config.type_ == "vector":
        origins, tasks = name_list(config.target_origin_link_names), name_list(config.target_task_link_names)
    else:
        tips = name_list(config.finger_tip_link_names)
        pairs = hm.dexpilot_pairs(len(tips))
        origins = [tips[j] for _, j in pairs] + name_list(config.wrist_link_name) * len(tips)
        tasks = [tips[i] for i, _ in pairs] + tips
    links = list(dict.fromkeys(origins + tasks))
    return links, [links.index(n) for n in origins], [links.index(n) for n in tasks]


def robot_values(config: vorn_py.RetargetingConfig, retargeter: vorn_py.SeqRetargeting,
                 qpos: list[float]) -> np.ndarray:
    """What the method matches on the robot at qpos: points, or vectors task minus origin."""
    links, origins, tasks = matched_links(config)
    p = np.asarray(retargeter.link_positions(qpos, links))
    return p[tasks] if config.type_ == "position" else p[tasks] - p[origins]


def test_every_hand_and_method_is_shipped() -> None:
    assert CONFIG_IDS == [
        "dexpilot/vorn_five_left", "dexpilot/vorn_five_right", "dexpilot/vorn_four_left",
        "dexpilot/vorn_four_right", "dexpilot/vorn_gripper",
        "position/vorn_five_left", "position/vorn_five_right", "position/vorn_four_left",
        "position/vorn_four_right", "position/vorn_gripper",
        "vector/vorn_five_left", "vector/vorn_five_right", "vector/vorn_four_left", "vector/vorn_four_right",
    ]
    used = {vorn_py.load_from_file(str(p)).urdf_path for p in CONFIGS}
    shipped = {str(p.relative_to(HAND_DIR)) for p in HAND_DIR.glob("*/*.urdf")}
    assert used == shipped


@pytest.mark.parametrize("path", CONFIGS, ids=CONFIG_IDS)
def test_config_loads_with_consistent_human_indices(path: pathlib.Path) -> None:
    config = vorn_py.load_from_file(str(path))
    assert config.type_ == path.parent.name
    # The description is found through the assets directory above the configuration.
    assert not pathlib.Path(config.urdf_path).is_absolute()
    assert (HAND_DIR / config.urdf_path).is_file()
    indices = config.target_link_human_indices
    assert indices is not None and all(0 <= i < hm.NUM_KEYPOINTS for i in indices)
    if config.type_ == "dexpilot":
        tips, wrist = hm.dexpilot_human_indices(config)
        assert wrist == hm.WRIST and tips[0] == hm.THUMB_TIP
    ref = hm.ref_value(config, hm.hand_keypoints(hm.POSES["open"], side_of(path)))
    links, _, tasks = matched_links(config)
    assert ref.shape == (3 * len(tasks),)


@pytest.mark.parametrize("path", CONFIGS, ids=CONFIG_IDS)
def test_config_retargets_generated_motion_within_limits(path: pathlib.Path) -> None:
    config = vorn_py.load_from_file(str(path))
    retargeter = config.build()
    names = retargeter.joint_names
    limits = joint_limits(config, names)
    motion = hm.generate_motion(3.0, 20.0, side=side_of(path))
    residuals = demo.Residuals(config)
    errors = []
    for keypoints in motion:
        ref = hm.ref_value(config, keypoints)
        targets = residuals.targets(ref)
        qpos = retargeter.retarget(ref.tolist())
        assert len(qpos) == len(names)
        q = np.asarray(qpos)
        assert np.all(np.isfinite(q))
        assert np.all(q >= limits[:, 0] - 0.001) and np.all(q <= limits[:, 1] + 0.001), dict(zip(names, q))
        errors.append(residuals.measure(np.asarray(retargeter.link_positions(qpos, residuals.links)), targets))
    # The human points the configuration names are the ones its robot links can follow. The
    # gripper cannot follow the human's wrist-to-tip vectors in full.
    bound = 0.04 if path.stem == "vorn_gripper" and config.type_ == "dexpilot" else 0.006
    assert np.mean(errors) < bound
    # Mimic joints are neither optimised nor held: the caller never has to supply them.
    assert retargeter.target_dof + retargeter.fixed_dof <= len(names)
    assert retargeter.fixed_dof == 0


def reachable_targets(config: vorn_py.RetargetingConfig, retargeter: vorn_py.SeqRetargeting,
                      rng: np.random.Generator) -> tuple[list[float], np.ndarray]:
    """A random joint vector inside the limits and the ref_value whose targets it reaches exactly."""
    names = retargeter.joint_names
    limits = joint_limits(config, names)
    while True:
        lower, upper = limits[:, 0], limits[:, 1]
        # Stay clear of the limits (and keep a floating base near its origin).
        lower = np.maximum(lower, -0.5)
        upper = np.minimum(upper, 0.5 if config.add_dummy_free_joint else upper)
        pick = lower + (upper - lower) * rng.uniform(0.15, 0.85, size=len(names))
        retargeter.set_qpos(pick.tolist())
        qpos = retargeter.get_qpos()  # mimic joints follow their sources
        robot = robot_values(config, retargeter, qpos)
        if config.type_ == "position":
            return qpos, robot.ravel()
        human = robot / config.scaling_factor
        if config.type_ == "dexpilot":
            # Keep every pair unprojected so that the targets are the scaled vectors themselves.
            pairs = len(hm.dexpilot_pairs(len(name_list(config.finger_tip_link_names))))
            if np.min(np.linalg.norm(human[:pairs], axis=1)) <= config.escape_dist:
                continue
        return qpos, human.ravel()


@pytest.mark.parametrize("path", CONFIGS, ids=CONFIG_IDS)
def test_reachable_targets_are_met(path: pathlib.Path) -> None:
    config = vorn_py.load_from_file(str(path))
    retargeter = config.build()
    rng = np.random.default_rng(11)
    for _ in range(3):
        _, ref = reachable_targets(config, retargeter, rng)
        retargeter.reset()
        # Hold the targets until the solve and the output filter have settled.
        for _ in range(40):
            qpos = retargeter.retarget(ref.tolist())
        target = ref.reshape(-1, 3) * (1.0 if config.type_ == "position" else config.scaling_factor)
        residual = np.linalg.norm(robot_values(config, retargeter, qpos) - target, axis=1)
        assert residual.max() < 0.004, residual


@pytest.mark.parametrize("method", ["vector", "position", "dexpilot"])
@pytest.mark.parametrize("hand", ["vorn_five", "vorn_four"])
def test_left_hand_mirrors_the_right(method: str, hand: str) -> None:
    right_config = vorn_py.load_from_file(str(CONFIG_DIR / method / f"{hand}_right.yml"))
    left_config = vorn_py.load_from_file(str(CONFIG_DIR / method / f"{hand}_left.yml"))
    right, left = right_config.build(), left_config.build()
    assert left.joint_names == right.joint_names
    motion_right = hm.generate_motion(1.5, 20.0, side="right", noise=0.0)
    motion_left = hm.generate_motion(1.5, 20.0, side="left", noise=0.0)
    for kr, kl in zip(motion_right, motion_left):
        qr = right.retarget(hm.ref_value(right_config, kr).tolist())
        ql = left.retarget(hm.ref_value(left_config, kl).tolist())
        assert np.allclose(qr, ql, atol=1e-6)
    # The same joint values put the left links on the mirror image of the right ones.
    links = [n for n in right.link_names if n.endswith("_tip")]
    pr = np.asarray(right.link_positions(qr, links))
    pl = np.asarray(left.link_positions(qr, links))
    assert np.allclose(pl, pr * np.array([1.0, -1.0, 1.0]), atol=1e-12)


def test_gripper_follows_the_pinch() -> None:
    config = vorn_py.load_from_file(str(CONFIG_DIR / "dexpilot" / "vorn_gripper.yml"))
    retargeter = config.build()
    finger = retargeter.joint_names.index("left_finger_joint")
    fps = 20.0
    motion = hm.generate_motion(6.0, fps)
    _, holds = hm.pose_schedule(6.0, fps)
    opening = {}
    for f, keypoints in enumerate(motion):
        qpos = retargeter.retarget(hm.ref_value(config, keypoints).tolist())
        for frame, pose in holds:
            if frame == f:
                opening[pose] = 0.012 + 2.0 * qpos[finger]  # the fingers start 12 mm apart
    assert opening["pinch_index"] < 0.015
    assert opening["open"] > 0.08
