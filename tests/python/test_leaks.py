"""Cycles of build, retarget, every kind of error and destruction keep the process's memory
flat: Python allocations (tracemalloc), resident size and the reference counts of the
module's types. The always-on run is short; VORN_LEAK_CYCLES=100000 gives the long one
(its figures are printed; run with -s to see them)."""

from __future__ import annotations

import gc
import os
import sys
import tracemalloc

import pytest

from vorn_py import _native
from vorn_py._native import RetargetingConfig, SeqRetargeting

CYCLES = int(os.environ.get("VORN_LEAK_CYCLES", "1500"))
WARMUP = max(200, CYCLES // 10)
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

HAND_URDF = """<robot name="leak_hand">
  <link name="palm"/><link name="f1_l1"/><link name="f1_l2"/><link name="f1_tip"/>
  <link name="th_l1"/><link name="th_tip"/>
  <joint name="f1_j1" type="revolute"><parent link="palm"/><child link="f1_l1"/>
    <origin xyz="0.02 0 0.05"/><axis xyz="0 1 0"/><limit lower="0" upper="1.6"/></joint>
  <joint name="f1_j2" type="revolute"><parent link="f1_l1"/><child link="f1_l2"/>
    <origin xyz="0 0 0.04"/><axis xyz="0 1 0"/><limit lower="0" upper="1.6"/>
    <mimic joint="f1_j1" multiplier="0.8"/></joint>
  <joint name="f1_tip_j" type="fixed"><parent link="f1_l2"/><child link="f1_tip"/>
    <origin xyz="0 0 0.03"/></joint>
  <joint name="th_j1" type="revolute"><parent link="palm"/><child link="th_l1"/>
    <origin xyz="0.03 -0.02 0.01"/><axis xyz="1 0 0"/><limit lower="-1" upper="1"/></joint>
  <joint name="th_tip_j" type="fixed"><parent link="th_l1"/><child link="th_tip"/>
    <origin xyz="0 -0.04 0"/></joint>
</robot>
"""
CONFIG_YAML = """retargeting:
  type: dexpilot
  urdf_path: hand.urdf
  finger_tip_link_names: [th_tip, f1_tip]
  wrist_link_name: palm
  target_link_human_indices: [[0, 4], [8, 12]]
"""
BAD_YAML = "retargeting: [unclosed\n"
REF = [0.03, -0.06, 0.01, 0.02, 0.0, 0.11]
REF_DEX = [0.01, 0.06, 0.1, 0.03, -0.06, 0.01, 0.02, 0.0, 0.11]


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class Boom(Exception):
    pass


class BadFloat:
    def __float__(self):
        raise Boom("float")


def one_cycle(d):
    """Every road once: success paths and each kind of exception."""
    config = RetargetingConfig("position", "hand.urdf", urdf_dir=d, target_link_names=["th_tip", "f1_tip"],
                               target_link_human_indices=[4, 8], target_joint_names=["f1_j1", "th_j1"])
    seq = config.build()
    out = seq.retarget(REF, [0.1])
    assert len(out) == 3
    seq.set_qpos(out)
    seq.get_qpos(None)
    seq.link_positions(out, ["palm", "th_tip"])
    seq.joint_names, seq.link_names, seq.fixed_dof, seq.target_dof  # noqa: B018
    repr(config), config.target_link_names, config.urdf_dir  # noqa: B018
    seq.reset()

    loaded = _native.load_from_file(os.path.join(d, "dex.yml"))
    dex = loaded.build()
    dex.retarget(REF_DEX)

    # TypeError: arity, keyword, conversion (with its cause), wrong self.
    for call in (lambda: seq.retarget(), lambda: seq.retarget(REF, bogus=1), lambda: seq.retarget("abc"),
                 lambda: seq.set_qpos([1.0, "x"]), lambda: RetargetingConfig("vector", 5),
                 lambda: RetargetingConfig("vector", "u", target_link_human_indices=[[0], 1]),
                 lambda: RetargetingConfig.from_file(b"x"), lambda: SeqRetargeting.reset(config),
                 lambda: RetargetingConfig("vector", "u", add_dummy_free_joint=1)):
        try:
            call()
        except TypeError:
            pass
        else:
            raise AssertionError("no TypeError")
    # Errors raised by argument objects pass through.
    try:
        seq.retarget([BadFloat()] * 6)
    except Boom:
        pass
    else:
        raise AssertionError("no Boom")
    # OverflowError.
    try:
        seq.retarget([2**2000] * 6)
    except OverflowError:
        pass
    else:
        raise AssertionError("no OverflowError")
    # ValueError: type name, validation, file loading, link positions.
    for call in (lambda: RetargetingConfig("nope", "u"), lambda: RetargetingConfig("vector", ""),
                 lambda: _native.load_from_file(os.path.join(d, "missing.yml")),
                 lambda: _native.load_from_file(os.path.join(d, "bad.yml")),
                 lambda: seq.link_positions([0.0], ["palm"]), lambda: seq.link_positions(out, ["nope"])):
        try:
            call()
        except ValueError:
            pass
        else:
            raise AssertionError("no ValueError")
    # RuntimeError from build.
    try:
        RetargetingConfig("position", "missing.urdf", urdf_dir=d, target_link_names=["a"],
                          target_link_human_indices=[0]).build()
    except RuntimeError:
        pass
    else:
        raise AssertionError("no RuntimeError from build")
    # Internal errors: in build (unknown link) and in retarget (short input), then poisoned.
    try:
        RetargetingConfig("position", "hand.urdf", urdf_dir=d, target_link_names=["nope"],
                          target_link_human_indices=[0]).build()
    except Exception:  # noqa: BLE001
        raise AssertionError("internal error caught as Exception") from None
    except BaseException:  # noqa: BLE001
        pass
    else:
        raise AssertionError("no internal error from build")
    try:
        seq.retarget([0.0])
    except Exception:  # noqa: BLE001
        raise AssertionError("internal error caught as Exception") from None
    except BaseException:  # noqa: BLE001
        pass
    else:
        raise AssertionError("no internal error from retarget")
    try:
        seq.get_qpos()
    except RuntimeError:
        pass
    else:
        raise AssertionError("no RuntimeError from the poisoned retargeter")


@pytest.fixture(scope="module")
def hand_dir(tmp_path_factory):
    d = tmp_path_factory.mktemp("leaks")
    (d / "hand.urdf").write_text(HAND_URDF)
    (d / "dex.yml").write_text(CONFIG_YAML)
    (d / "bad.yml").write_text(BAD_YAML)
    return str(d)


def refcounts():
    types = [RetargetingConfig, SeqRetargeting, TypeError, ValueError, RuntimeError, OverflowError, Boom, _native]
    return [sys.getrefcount(t) for t in types]


def test_memory_stays_flat_over_many_cycles(hand_dir, capsys):
    # Internal errors write a report to stderr; keep it out of the output.
    for _ in range(WARMUP):
        one_cycle(hand_dir)
    gc.collect()
    tracemalloc.start()
    traced_before = tracemalloc.get_traced_memory()[0]
    rss_before = rss_bytes()
    counts_before = refcounts()
    objects_before = len(gc.get_objects())

    for _ in range(CYCLES):
        one_cycle(hand_dir)

    gc.collect()
    traced_after = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    rss_after = rss_bytes()
    counts_after = refcounts()
    objects_after = len(gc.get_objects())
    capsys.readouterr()
    report = (f"{CYCLES} cycles: traced {traced_before} -> {traced_after} bytes, "
              f"resident {rss_before // 1024} -> {rss_after // 1024} KiB, "
              f"gc objects {objects_before} -> {objects_after}")
    with capsys.disabled():
        print("\n" + report)

    assert counts_after == counts_before, "a reference to a type or module leaked per cycle"
    assert objects_after - objects_before < 100, report
    # A leak of even a few bytes per cycle would show over the cycles; the constants
    # absorb allocator noise.
    assert traced_after - traced_before < 16 * 1024 + 2 * CYCLES, report
    if not UNDER_ASAN:  # its quarantine holds freed memory back on purpose
        assert rss_after - rss_before < 2 * 1024 * 1024 + 32 * CYCLES, report
