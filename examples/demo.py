"""Retargets a generated human hand motion with every shipped configuration.

For each configuration under vorn_py/resources/configs the demo builds a retargeter, feeds it
the generated motion frame by frame and prints one table row: the robot's joint count, the
number of frames, the median and 99th-percentile time of one retarget call, and the mean and
worst residual of the matched vectors or points (measured on the returned joint positions with
SeqRetargeting.link_positions). It then draws a figure of joint trajectories and of key frames,
human keypoints beside the robot's links, when matplotlib is available.

Usage: python examples/demo.py [--seconds 20] [--fps 60] [--out demo-out/vorn_demo.png]
"""

from __future__ import annotations

import argparse
import sys
import time
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

import hand_motion as hm
import vorn_py

PACKAGE_DIR = Path(vorn_py.__file__).parent
CONFIG_DIR = PACKAGE_DIR / "resources" / "configs"
HAND_DIR = PACKAGE_DIR / "resources" / "assets" / "robots" / "hands"
METHODS = ("vector", "position", "dexpilot")

# The dexpilot optimizer's fixed constants: projected lengths and the finger-pair bound.
DEX_THUMB_LENGTH = 1e-4
DEX_FINGER_LENGTH = 0.03


@dataclass
class Run:
    """One configuration retargeted over the whole motion."""

    name: str
    method: str
    config: vorn_py.RetargetingConfig
    side: str
    joint_names: list[str]
    target_dof: int
    qpos: np.ndarray  # (frames, robot_dof)
    seconds: np.ndarray  # time of each retarget call
    residuals: np.ndarray  # (frames, vectors or points), metres
    link_names: list[str] = field(default_factory=list)


def side_of(config_path: Path) -> str:
    # Configurations of the left hands say so in their name; everything else takes right-hand data.
    return "left" if config_path.stem.endswith("_left") else "right"


def required(value: list[str] | str | None, key: str) -> list[str]:
    """A list (or a single name) that the configuration's method needs; ValueError when absent."""
    if value is None:
        raise ValueError(f"configuration lacks {key}")
    return [value] if isinstance(value, str) else list(value)


class Residuals:
    """Distances between what a configuration matches on the robot and its targets."""

    def __init__(self, config: vorn_py.RetargetingConfig) -> None:
        self.config = config
        self.method = config.type_
        if self.method == "vector":
            origins = required(config.target_origin_link_names, "target_origin_link_names")
            tasks = required(config.target_task_link_names, "target_task_link_names")
            self.links = list(dict.fromkeys(origins + tasks))
            self.origins = [self.links.index(n) for n in origins]
            self.tasks = [self.links.index(n) for n in tasks]
        elif self.method == "position":
            self.links = required(config.target_link_names, "target_link_names")
        else:
            tips = required(config.finger_tip_link_names, "finger_tip_link_names")
            wrist = required(config.wrist_link_name, "wrist_link_name")[0]
            self.links = list(dict.fromkeys(tips + [wrist]))
            n = len(tips)
            self.pairs = hm.dexpilot_pairs(n)
            tip_at = [self.links.index(t) for t in tips]
            wrist_at = self.links.index(wrist)
            self.origins = [tip_at[j] for _, j in self.pairs] + [wrist_at] * n
            self.tasks = [tip_at[i] for i, _ in self.pairs] + tip_at
            self.projected = [False] * len(self.pairs)

    def targets(self, ref: np.ndarray) -> np.ndarray:
        """The targets the optimizer matches this frame (advances the dexpilot projection state)."""
        h = ref.reshape(-1, 3)
        c = self.config
        if self.method == "position":
            return h
        if self.method == "vector":
            return h * c.scaling_factor
        n = len(required(c.finger_tip_link_names, "finger_tip_link_names"))
        d = np.linalg.norm(h, axis=1)
        for k in range(n - 1):
            if d[k] < c.project_dist:
                self.projected[k] = True
            if d[k] > c.escape_dist:
                self.projected[k] = False
        # A finger pair (i, j) closes only while both of its thumb pairs, (0, i) and (0, j), do.
        for k in range(n - 1, len(self.pairs)):
            i, j = self.pairs[k]
            self.projected[k] = self.projected[i - 1] and self.projected[j - 1] and d[k] <= 0.03
        t = h * c.scaling_factor
        for k, on in enumerate(self.projected):
            if on:
                length = DEX_THUMB_LENGTH if k < n - 1 else DEX_FINGER_LENGTH
                t[k] = h[k] / (d[k] + 1e-6) * length
        return t

    def measure(self, positions: np.ndarray, targets: np.ndarray) -> np.ndarray:
        if self.method == "position":
            robot = positions
        else:
            robot = positions[self.tasks] - positions[self.origins]
        return np.linalg.norm(robot - targets, axis=1)


def retarget_all(config_path: Path, motion: np.ndarray) -> Run:
    config = vorn_py.load_from_file(str(config_path))
    retargeter = config.build()
    residuals = Residuals(config)
    frames = motion.shape[0]
    qpos = np.zeros((frames, len(retargeter.joint_names)))
    seconds = np.zeros(frames)
    errors = []
    for f in range(frames):
        ref = hm.ref_value(config, motion[f])
        targets = residuals.targets(ref)
        ref_list = ref.tolist()
        start = time.perf_counter()
        q = retargeter.retarget(ref_list)
        seconds[f] = time.perf_counter() - start
        qpos[f] = q
        positions = np.asarray(retargeter.link_positions(q, residuals.links))
        errors.append(residuals.measure(positions, targets))
    return Run(name=f"{config_path.parent.name}/{config_path.stem}", method=config.type_, config=config,
               side=side_of(config_path), joint_names=list(retargeter.joint_names),
               target_dof=retargeter.target_dof, qpos=qpos, seconds=seconds, residuals=np.asarray(errors),
               link_names=list(retargeter.link_names))


def print_table(runs: list[Run]) -> None:
    head = (f"{'configuration':<24} {'DOF':>4} {'opt':>4} {'frames':>6} {'median ms':>10} {'p99 ms':>8} "
            f"{'mean mm':>8} {'worst mm':>9}")
    print(head)
    print("-" * len(head))
    for r in runs:
        ms = r.seconds * 1e3
        print(f"{r.name:<24} {len(r.joint_names):>4} {r.target_dof:>4} {len(ms):>6} "
              f"{np.median(ms):>10.3f} {np.percentile(ms, 99):>8.3f} "
              f"{1e3 * r.residuals.mean():>8.2f} {1e3 * r.residuals.max():>9.2f}")
    print("\nDOF: joints of the robot; opt: joints optimised (the others follow as mimic joints).")
    print("The worst residuals come from the first frame, solved from the middle of the joint ranges,")
    print("and, for dexpilot, from fingertip pairs kept closed until the human pair opens past")
    print("escape_dist. The gripper cannot match the human's wrist-to-tip vectors in full.")


# ------------------------------------------------------------------------------- figure

def robot_edges(urdf_path: Path) -> list[tuple[str, str]]:
    edges = []
    for joint in ET.parse(urdf_path).getroot().findall("joint"):
        parent, child = joint.find("parent"), joint.find("child")
        if parent is not None and child is not None:
            edges.append((parent.get("link", ""), child.get("link", "")))
    return edges


def finger_of(name: str) -> str:
    for finger in ("thumb", "index", "middle", "ring", "little"):
        if name.startswith(finger):
            return finger
    return "other"


FINGER_COLOURS = {"thumb": "tab:red", "index": "tab:orange", "middle": "tab:green", "ring": "tab:blue",
                  "little": "tab:purple", "other": "tab:grey"}
HUMAN_CHAINS = [[0, 1, 2, 3, 4], [0, 5, 6, 7, 8], [0, 9, 10, 11, 12], [0, 13, 14, 15, 16], [0, 17, 18, 19, 20],
                [5, 9, 13, 17]]
SHORT_LABELS = {"open": "open", "power_grasp": "fist", "pinch_index": "pinch I", "pinch_middle": "pinch M",
                "spread": "spread"}
POSE_LABELS = {"open": "open", "power_grasp": "power grasp", "pinch_index": "thumb-index pinch",
               "pinch_middle": "thumb-middle pinch", "spread": "spread"}


def draw_figure(runs: list[Run], motions: dict[str, np.ndarray], fps: float, seconds: float,
                out: Path) -> str | None:
    """Writes the figure; returns None, or the reason why it was skipped."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as error:
        return f"matplotlib is not available ({error})"

    hand = "vorn_five_right"
    featured = {r.method: r for r in runs if r.name.endswith("/" + hand)}
    _, holds = hm.pose_schedule(seconds, fps)
    key_frames: list[tuple[int, str]] = []
    for frame, pose in holds:
        if pose not in [p for _, p in key_frames]:
            key_frames.append((frame, pose))
    key_frames = key_frames[:5]

    fig = plt.figure(figsize=(20, 11))
    top = fig.add_gridspec(1, len(METHODS), top=0.87, bottom=0.57, wspace=0.22)
    cycle = len(hm.POSE_CYCLE) * (hm.HOLD_SECONDS + hm.MOVE_SECONDS)
    time_axis = np.arange(int(round(seconds * fps))) / fps
    for m, method in enumerate(METHODS):
        ax = fig.add_subplot(top[0, m])
        run = featured.get(method)
        if run is None:
            ax.set_axis_off()
            continue
        for frame, pose in holds:
            # Grey bands mark the holds of each pose.
            start = frame / fps - 0.5 * hm.HOLD_SECONDS
            ax.axvspan(start, start + hm.HOLD_SECONDS, color="0.93", zorder=0)
            if frame / fps < cycle:
                ax.text(frame / fps, 1.01, SHORT_LABELS[pose], transform=ax.get_xaxis_transform(),
                        ha="center", va="bottom", fontsize=8, color="0.35")
        for k, name in enumerate(run.joint_names):
            mimic = name.endswith(("dip_joint", "ip_joint"))
            ax.plot(time_axis, run.qpos[:, k], color=FINGER_COLOURS[finger_of(name)], lw=0.8 if mimic else 1.1,
                    ls=":" if mimic else "-")
        ax.set_title(f"{method}: {hand} joint positions", fontsize=11, pad=16)
        ax.set_xlabel("time (s)")
        if m == 0:
            ax.set_ylabel("joint position (rad)")
        ax.set_xlim(0.0, min(seconds, cycle))
    handles = [plt.Line2D([], [], color=c, lw=2) for f, c in FINGER_COLOURS.items() if f != "other"]
    handles.append(plt.Line2D([], [], color="k", lw=1, ls=":"))
    fig.legend(handles, [f for f in FINGER_COLOURS if f != "other"] + ["mimic joint (follows its neighbour)"],
               loc="upper center", bbox_to_anchor=(0.5, 0.945), ncol=6, fontsize=9, frameon=False)

    run = featured.get("vector")
    if run is not None:
        edges = robot_edges(HAND_DIR / run.config.urdf_path)
        retargeter = run.config.build()
        scale = run.config.scaling_factor
        # The human hand is drawn beside the robot, shifted along -y.
        shift = np.array([0.0, -0.2, 0.0])
        bottom = fig.add_gridspec(1, len(key_frames), top=0.50, bottom=0.0, wspace=0.05)
        for c, (frame, pose) in enumerate(key_frames):
            ax = fig.add_subplot(bottom[0, c], projection="3d")
            human = motions[run.side][frame] * scale + shift
            for chain in HUMAN_CHAINS:
                ax.plot(human[chain, 0], human[chain, 1], human[chain, 2], color="0.35", lw=1.3)
            ax.scatter(human[:, 0], human[:, 1], human[:, 2], color="0.2", s=5, depthshade=False)
            names = run.link_names
            pos = dict(zip(names, np.asarray(retargeter.link_positions(run.qpos[frame].tolist(), names))))
            for parent, child in edges:
                seg = np.stack([pos[parent], pos[child]])
                ax.plot(seg[:, 0], seg[:, 1], seg[:, 2], color=FINGER_COLOURS[finger_of(child)], lw=2.4)
            tips = np.stack([pos[n] for n in names if n.endswith("_tip")])
            ax.scatter(tips[:, 0], tips[:, 1], tips[:, 2], color="k", s=12, depthshade=False)
            ax.set_title(f"{POSE_LABELS[pose]}, t = {frame / fps:.1f} s", fontsize=10, y=1.0)
            ax.set_xlim(-0.04, 0.16)
            ax.set_ylim(-0.26, 0.14)
            ax.set_zlim(0.0, 0.22)
            ax.set_box_aspect((0.2, 0.4, 0.22), zoom=1.15)
            ax.view_init(elev=14, azim=28)
            ax.set_xticks([0.0, 0.1])
            ax.set_yticks([-0.2, -0.1, 0.0, 0.1])
            ax.set_zticks([0.0, 0.1, 0.2])
            ax.tick_params(labelsize=6, pad=0)
            ax.text(0.0, shift[1], -0.03, "human", fontsize=8, ha="center", color="0.3")
            ax.text(0.0, 0.0, -0.03, "robot", fontsize=8, ha="center")
        fig.text(0.5, 0.47, f"{run.name}: robot links (coloured by finger) beside the human keypoints "
                 f"scaled by {scale:g} (grey), palm frame, metres", ha="center", fontsize=11)
    fig.suptitle(f"vorn_py {vorn_py.__version__}: generated hand motion at {fps:g} frames per second, "
                 f"first cycle of poses", fontsize=13, y=0.985)
    out.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(out, dpi=90, bbox_inches="tight")
    plt.close(fig)
    return None


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=20.0, help="length of the motion (default 20)")
    parser.add_argument("--fps", type=float, default=60.0, help="frames per second (default 60)")
    parser.add_argument("--out", type=Path, default=Path("demo-out") / "vorn_demo.png",
                        help="where to write the figure (default demo-out/vorn_demo.png)")
    args = parser.parse_args(argv)

    configs = sorted(CONFIG_DIR.glob("*/*.yml"), key=lambda p: (METHODS.index(p.parent.name)
                                                               if p.parent.name in METHODS else 99, p.stem))
    if not configs:
        print(f"no configurations found under {CONFIG_DIR}", file=sys.stderr)
        return 1
    motions = {side: hm.generate_motion(args.seconds, args.fps, side=side) for side in ("right", "left")}
    frames = motions["right"].shape[0]
    print(f"vorn_py {vorn_py.__version__}: {len(configs)} configurations, {args.seconds:g} s of generated "
          f"motion at {args.fps:g} fps ({frames} frames)")
    print("residual: distance between each matched robot vector or point and its target, over all frames\n")
    runs = [retarget_all(path, motions[side_of(path)]) for path in configs]
    print_table(runs)
    reason = draw_figure(runs, motions, args.fps, args.seconds, args.out)
    if reason is None:
        print(f"\nfigure written to {args.out}")
    else:
        print(f"\nfigure skipped: {reason}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
