"""Many threads at once: calls on one shared retargeter, one retargeter per thread, build on
one shared configuration and property reads. No crash, no deadlock, and every retargeter's
answers equal those of a sequential run."""

from __future__ import annotations

import os
import random
import struct
import sys
import threading

import pytest

from vorn_py._native import RetargetingConfig
from three_finger_hand import HAND_URDF, TIPS

THREADS = int(os.environ.get("VORN_THREADS", "8"))  # threads per group; four groups run at once
FRAMES = int(os.environ.get("VORN_THREAD_FRAMES", "50"))
JOIN_TIMEOUT = 300.0



def make_configs(directory):
    common = dict(urdf_path="hand.urdf", urdf_dir=str(directory))
    return {
        "vector": RetargetingConfig("vector", target_origin_link_names=["palm"] * 3, target_task_link_names=TIPS,
                                    target_link_human_indices=[0, 4, 0, 8, 0, 12], **common),
        "position": RetargetingConfig("position", target_link_names=TIPS, target_link_human_indices=[4, 8, 12],
                                      low_pass_alpha=0.5, **common),
        "dexpilot": RetargetingConfig("dexpilot", finger_tip_link_names=TIPS, wrist_link_name="palm", **common),
    }


N_VALUES = {"vector": 9, "position": 9, "dexpilot": 18}


def frames(kind, seed):
    """A smooth random walk of human reference values."""
    rnd = random.Random(seed)
    base = [rnd.uniform(-0.08, 0.08) for _ in range(N_VALUES[kind])]
    out = []
    for _ in range(FRAMES):
        base = [v + rnd.uniform(-0.005, 0.005) for v in base]
        out.append(list(base))
    return out


def run_sequence(seq, kind, seed):
    answers = []
    for i, frame in enumerate(frames(kind, seed)):
        answers.append(seq.retarget(frame))
        if i == FRAMES // 2:
            answers.append(seq.get_qpos([0.1]))
            seq.set_qpos([0.2] * len(seq.joint_names))
    return answers


def bits(values):
    return [[struct.pack("d", v) for v in row] for row in values]


@pytest.fixture(scope="module")
def configs(tmp_path_factory):
    directory = tmp_path_factory.mktemp("threads")
    (directory / "hand.urdf").write_text(HAND_URDF)
    return make_configs(directory)


@pytest.fixture(autouse=True)
def fast_switching():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # switch threads as often as the interpreter allows
    yield
    sys.setswitchinterval(old)


def run_threads(targets):
    errors = []
    barrier = threading.Barrier(len(targets))

    def wrap(fn):
        def body():
            try:
                barrier.wait()
                fn()
            except BaseException as exc:  # noqa: BLE001 - report whatever a thread met
                errors.append(exc)
        return body

    threads = [threading.Thread(target=wrap(fn), daemon=True) for fn in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN_TIMEOUT)
    alive = [t for t in threads if t.is_alive()]
    assert not alive, f"{len(alive)} threads still running: deadlock or hang"
    assert not errors, errors[:3]


def test_everything_at_once(configs):
    kinds = sorted(configs)
    # Sequential reference runs.
    expected = {(kind, seed): bits(run_sequence(configs[kind].build(), kind, seed))
                for kind in kinds for seed in range(THREADS)}
    props_expected = {kind: (repr(c), c.target_task_link_names, c.finger_tip_link_names, c.urdf_dir)
                      for kind, c in configs.items()}

    shared = configs["vector"].build()
    names = shared.link_names
    dof = len(shared.joint_names)
    probe_q = [0.3, 0.1, 0.7, -0.4]
    probe_expected = configs["vector"].build().link_positions(probe_q, names)

    results = {}
    targets = []

    # 1. One retargeter per thread: answers must equal the sequential run's.
    for seed in range(THREADS):
        kind = kinds[seed % len(kinds)]

        def own(kind=kind, seed=seed):
            results[("own", kind, seed)] = bits(run_sequence(configs[kind].build(), kind, seed))
        targets.append(own)

    # 2. build on one shared configuration, then a run on what was built.
    for seed in range(THREADS):
        kind = kinds[(seed + 1) % len(kinds)]

        def builder(kind=kind, seed=seed):
            built = [configs[kind].build() for _ in range(3)]
            results[("built", kind, seed)] = bits(run_sequence(built[seed % 3], kind, seed))
        targets.append(builder)

    # 3. Many threads on one retargeter: its lock serialises them, so link positions
    # (which rewrite the pose cache) stay exact while others solve on the same object.
    def on_shared(seed):
        rnd = random.Random(seed)
        for frame in frames("vector", seed):
            out = shared.retarget(frame)
            assert len(out) == dof
            if rnd.random() < 0.5:
                assert shared.link_positions(probe_q, names) == probe_expected
            if rnd.random() < 0.2:
                shared.reset()
            assert len(shared.get_qpos()) == dof
    for seed in range(THREADS):
        targets.append(lambda seed=seed: on_shared(seed))

    # 4. Property reads on shared configurations and the shared retargeter.
    def reader():
        for _ in range(FRAMES * 20):
            for kind, c in configs.items():
                assert (repr(c), c.target_task_link_names, c.finger_tip_link_names, c.urdf_dir) == \
                    props_expected[kind]
            assert shared.joint_names == ["f1_j1", "f1_j2", "f2_j1", "th_j1"]
            assert shared.link_names == names
            assert shared.target_dof + shared.fixed_dof <= dof
    targets.extend([reader] * THREADS)

    run_threads(targets)

    for (group, kind, seed), got in results.items():
        assert got == expected[(kind, seed)], f"{group} {kind} seed {seed} differs from the sequential run"
    assert len(results) == 2 * THREADS
    # The shared retargeter is still sound afterwards.
    assert shared.link_positions(probe_q, names) == probe_expected


def test_poisoning_in_one_thread_spares_the_others(configs):
    victim = configs["vector"].build()
    others = [configs["position"].build() for _ in range(THREADS)]
    expected = [bits(run_sequence(configs["position"].build(), "position", s)) for s in range(THREADS)]
    got = {}
    poisoned = []

    def poison():
        for _ in range(FRAMES):
            try:
                victim.retarget([0.0])  # too short: an internal error the first time
            except RuntimeError as exc:
                assert str(exc) == "SeqRetargeting lock poisoned"
                poisoned.append(True)
            except BaseException as exc:  # noqa: BLE001
                assert not isinstance(exc, Exception), repr(exc)

    def worker(i):
        got[i] = bits(run_sequence(others[i], "position", i))

    run_threads([poison] + [lambda i=i: worker(i) for i in range(THREADS)])
    assert len(poisoned) == FRAMES - 1
    assert [got[i] for i in range(THREADS)] == expected
