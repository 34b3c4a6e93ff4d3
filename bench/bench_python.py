"""Python side of the speed benchmark: the generated human motion and the cost of a Python call.

Two commands:

  export OUT_DIR
      Generates the human hand motion of examples/hand_motion.py for every shipped
      configuration, converts it to that configuration's ref_value and writes one text file
      per configuration (one frame a line, values printed with %.17g) plus manifest.txt
      (method, name, configuration path, motion file; one configuration a line). The C++
      benchmark (retarget_bench) reads these, so both sides solve exactly the same frames.

  once MANIFEST METHOD NAME
      One pass over one configuration's frames and nothing else, to run under
      valgrind --tool=callgrind: the instructions of the Python call outside
      SeqRetargeting::retarget are the overhead, free of the machine's load.

  callgrind MANIFEST CPP_JSON OUT_JSON METHOD/NAME...
      Runs `once` under callgrind for each named configuration and reports the
      instructions per call spent in the method outside SeqRetargeting::retarget (argument
      conversion, lock, result list), turned into microseconds at the rate the C++ solve
      itself runs (its instructions per frame over its fastest measured time per frame).
      The interpreter's own dispatch of the call is not included.

  evaluations MANIFEST RETARGET_BENCH OUT_JSON METHOD/NAME...
      Runs retarget_bench's --fingerprint pass (the motion once, plus a few direct
      evaluations) under callgrind for each named configuration and reports, in
      instructions, the cost of one objective evaluation and the share of the frames spent
      outside NLopt's own work: figures that do not depend on the machine's load.

  overhead CPP_JSON OUT_JSON
      Times SeqRetargeting.retarget from Python over the same frames (a fresh retargeter per
      pass, so every pass repeats the same solves) and subtracts the C++ time per frame that
      retarget_bench measured for the same frames (its JSON), giving the Python call
      overhead in microseconds per frame. Prints a table and writes OUT_JSON.

Timings are medians over repeated passes; each pass is timed with time.perf_counter_ns
(wall clock) and time.thread_time_ns (CPU time of this thread, which a loaded machine
disturbs less). The C++ side is timed the same way, pass by pass, in the same order.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import time
from collections.abc import Callable
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))

import numpy as np  # noqa: E402

import hand_motion as hm  # noqa: E402
import vorn_py  # noqa: E402

METHODS = ("vector", "position", "dexpilot")
SECONDS = 12.0  # one whole cycle of the generated motion's poses (7 x 1.7 s)
FPS = 50.0


def shipped_configs() -> list[tuple[str, str, Path]]:
    """(method, name, path) of every shipped configuration, methods in METHODS order."""
    config_dir = Path(vorn_py.__file__).parent / "resources" / "configs"
    out = []
    for method in METHODS:
        for path in sorted((config_dir / method).glob("*.yml")):
            out.append((method, path.stem, path))
    return out


def side_of(path: Path) -> str:
    return "left" if path.stem.endswith("_left") else "right"


def motion_of(path: Path) -> list[list[float]]:
    """The ref_value of every frame of the generated motion for one configuration."""
    config = vorn_py.load_from_file(str(path))
    keypoints = hm.generate_motion(SECONDS, FPS, side=side_of(path), seed=0)
    return [[float(v) for v in hm.ref_value(config, frame)] for frame in keypoints]


def export(out_dir: Path) -> None:
    out_dir.mkdir(parents=True, exist_ok=True)
    lines = []
    for method, name, path in shipped_configs():
        frames = motion_of(path)
        motion_file = out_dir / f"{method}__{name}.txt"
        with motion_file.open("w") as f:
            for values in frames:
                f.write(" ".join("%.17g" % v for v in values) + "\n")
        lines.append(f"{method} {name} {path} {motion_file}")
    (out_dir / "manifest.txt").write_text("\n".join(lines) + "\n")
    print(f"wrote {len(lines)} motions of {int(round(SECONDS * FPS))} frames to {out_dir}")


def time_passes(path: Path, frames: list[list[float]], passes: int) -> tuple[list[float], list[float]]:
    """Per-frame wall and thread-CPU time of `passes` passes over the frames, microseconds."""
    config = vorn_py.load_from_file(str(path))
    wall, cpu = [], []
    for _ in range(passes):
        retargeter = config.build()
        retarget = retargeter.retarget
        w0 = time.perf_counter_ns()
        c0 = time.thread_time_ns()
        for values in frames:
            retarget(values)
        c1 = time.thread_time_ns()
        w1 = time.perf_counter_ns()
        wall.append((w1 - w0) / 1e3 / len(frames))
        cpu.append((c1 - c0) / 1e3 / len(frames))
    return wall, cpu


def overhead(cpp_json: Path, out_json: Path, passes: int) -> None:
    cpp = {(r["method"], r["name"]): r for r in json.loads(cpp_json.read_text())["configs"]}
    rows = []
    for method, name, path in shipped_configs():
        ref = cpp.get((method, name))
        if ref is None:
            print(f"no C++ figures for {method}/{name}; skipped", file=sys.stderr)
            continue
        frames = [[float(v) for v in line.split()] for line in Path(ref["motion"]).read_text().splitlines()]
        wall, cpu = time_passes(path, frames, passes)
        py_wall = statistics.median(wall)
        py_cpu = statistics.median(cpu)
        py_cpu_min = min(cpu)
        rows.append({
            "method": method,
            "name": name,
            "frames": len(frames),
            "passes": passes,
            "python_us_per_frame_wall": py_wall,
            "python_us_per_frame_cpu": py_cpu,
            "cpp_us_per_frame_wall": ref["us_per_frame_wall"],
            "cpp_us_per_frame_cpu": ref["us_per_frame_cpu"],
            "overhead_us_wall": py_wall - ref["us_per_frame_wall"],
            "overhead_us_cpu": py_cpu - ref["us_per_frame_cpu"],
            "python_us_per_frame_cpu_min": py_cpu_min,
            "cpp_us_per_frame_cpu_min": ref["us_per_frame_cpu_min"],
            "overhead_us_cpu_min": py_cpu_min - ref["us_per_frame_cpu_min"],
        })
    print(f"load average: {' '.join('%.2f' % v for v in os.getloadavg())}")
    print("Thread CPU time per frame, us: fastest pass (median pass in brackets)")
    print(f"{'config':<28} {'Python':>9} {'C++':>9} {'overhead':>9}   {'[Python - C++ = overhead]':>30}")
    for r in rows:
        label = f"{r['method']}/{r['name']}"
        print(f"{label:<28} {r['python_us_per_frame_cpu_min']:9.2f} {r['cpp_us_per_frame_cpu_min']:9.2f} "
              f"{r['overhead_us_cpu_min']:9.2f}   [{r['python_us_per_frame_cpu']:.2f} - "
              f"{r['cpp_us_per_frame_cpu']:.2f} = {r['overhead_us_cpu']:.2f}]")
    if rows:
        fastest = statistics.median(r["overhead_us_cpu_min"] for r in rows)
        med = statistics.median(r["overhead_us_cpu"] for r in rows)
        print(f"Python call overhead per frame: {fastest:.2f} us (median over configurations, fastest "
              f"passes), {med:.2f} us (median passes); target at most 5 us. Separate processes on a "
              f"loaded machine: see the instruction-count figure for a stable one.")
    out_json.write_text(json.dumps({
        "load_average": list(os.getloadavg()),
        "configs": rows,
    }, indent=2) + "\n")


def run_once(manifest: Path, method: str, name: str) -> None:
    """One pass over one configuration's recorded frames, for an instruction-count profile."""
    for line in manifest.read_text().splitlines():
        m, n, config_path, motion_path = line.split()
        if (m, n) != (method, name):
            continue
        frames = [[float(v) for v in l.split()] for l in Path(motion_path).read_text().splitlines()]
        retargeter = vorn_py.load_from_file(config_path).build()
        retarget = retargeter.retarget
        for values in frames:
            retarget(values)
        return
    raise SystemExit(f"{method}/{name} not in {manifest}")


def callgrind_inclusive(command: list[str], item: str) -> Callable[[str], int]:
    """Runs `command` under callgrind; the result gives the inclusive instructions of the first
    function whose name matches a pattern."""
    import re
    import subprocess
    import tempfile

    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "callgrind.out"
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *command],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=os.environ)
        report = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", str(out)],
                                check=True, capture_output=True, text=True).stdout

    def inclusive(pattern: str) -> int:
        for line in report.splitlines():
            if re.search(pattern, line):
                return int(line.split()[0].replace(",", ""))
        raise SystemExit(f"no {pattern!r} in the profile of {item}")

    return inclusive


def callgrind_overhead(manifest: Path, cpp_json: Path, out_json: Path, configs: list[str]) -> None:
    """Instruction counts of the Python call: inside the method, outside SeqRetargeting::retarget."""
    cpp = {(r["method"], r["name"]): r for r in json.loads(cpp_json.read_text())["configs"]}
    rows = []
    for item in configs:
        method, name = item.split("/")
        inclusive = callgrind_inclusive([sys.executable, "-P", __file__, "once", str(manifest), method, name], item)
        method_ir = inclusive(r"fast_method<.*seq_retarget>\(")
        solve_ir = inclusive(r"vorn::SeqRetargeting::retarget\(")
        frames = len(Path(cpp[(method, name)]["motion"]).read_text().splitlines())
        ref = cpp[(method, name)]
        ir_per_us = solve_ir / frames / ref["us_per_frame_cpu_min"]
        overhead_ir = (method_ir - solve_ir) / frames
        rows.append({"method": method, "name": name, "frames": frames,
                     "method_ir_per_frame": method_ir / frames, "solve_ir_per_frame": solve_ir / frames,
                     "overhead_ir_per_frame": overhead_ir, "solve_ir_per_us": ir_per_us,
                     "overhead_us_estimate": overhead_ir / ir_per_us})
    print("Python call overhead by instruction counts (callgrind): the method's instructions outside")
    print("SeqRetargeting::retarget, turned into time at the C++ solve's own instructions per microsecond")
    for r in rows:
        print(f"{r['method'] + '/' + r['name']:<28} {r['overhead_ir_per_frame']:9.0f} instructions per call "
              f"of {r['method_ir_per_frame']:9.0f}  ~ {r['overhead_us_estimate']:.2f} us")
    out_json.write_text(json.dumps({"configs": rows}, indent=2) + "\n")


def callgrind_evaluations(manifest: Path, retarget_bench: Path, out_json: Path, configs: list[str]) -> None:
    """Instructions per objective evaluation and outside NLopt, from one pass under callgrind."""
    import re
    import tempfile

    lines = {tuple(line.split()[:2]): line for line in manifest.read_text().splitlines() if line.strip()}
    rows = []
    for item in configs:
        method, name = item.split("/")
        with tempfile.TemporaryDirectory() as tmp:
            one = Path(tmp) / "manifest.txt"
            one.write_text(lines[(method, name)] + "\n")
            fingerprint = Path(tmp) / "fingerprint.txt"
            inclusive = callgrind_inclusive([str(retarget_bench), str(one), "--fingerprint", str(fingerprint)], item)
            text = fingerprint.read_text()
        # Every frame line says how many evaluations its solve made; each sample line stands
        # for two direct evaluations (with and without gradient).
        evaluations = sum(int(m) for m in re.findall(r" evals (\d+):", text)) + 2 * text.count(" eval ")

        frames_ir = inclusive(r"vorn::SeqRetargeting::retarget\(")
        nlopt_ir = inclusive(r"nlopt_optimize ")
        evaluate_ir = inclusive(r"Optimizer::evaluate\(")
        rows.append({"method": method, "name": name, "evaluations": evaluations,
                     "instructions_per_evaluation": evaluate_ir / evaluations,
                     "share_outside_nlopt": (frames_ir - (nlopt_ir - evaluate_ir)) / frames_ir})
    print("Instructions (callgrind) per objective evaluation, and the share of the frames' instructions")
    print("outside NLopt's own work")
    for r in rows:
        print(f"{r['method'] + '/' + r['name']:<28} {r['instructions_per_evaluation']:9.0f} per evaluation   "
              f"outside NLopt {100 * r['share_outside_nlopt']:5.1f}%")
    out_json.write_text(json.dumps({"configs": rows}, indent=2) + "\n")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p_export = sub.add_parser("export")
    p_export.add_argument("out_dir", type=Path)
    p_over = sub.add_parser("overhead")
    p_over.add_argument("cpp_json", type=Path)
    p_over.add_argument("out_json", type=Path)
    p_over.add_argument("--passes", type=int, default=15)
    p_cg = sub.add_parser("callgrind")
    p_cg.add_argument("manifest", type=Path)
    p_cg.add_argument("cpp_json", type=Path)
    p_cg.add_argument("out_json", type=Path)
    p_cg.add_argument("configs", nargs="+", help="method/name")
    p_ev = sub.add_parser("evaluations")
    p_ev.add_argument("manifest", type=Path)
    p_ev.add_argument("retarget_bench", type=Path)
    p_ev.add_argument("out_json", type=Path)
    p_ev.add_argument("configs", nargs="+", help="method/name")
    p_once = sub.add_parser("once")
    p_once.add_argument("manifest", type=Path)
    p_once.add_argument("method")
    p_once.add_argument("name")
    args = parser.parse_args()
    if args.command == "export":
        export(args.out_dir)
    elif args.command == "callgrind":
        callgrind_overhead(args.manifest, args.cpp_json, args.out_json, args.configs)
    elif args.command == "evaluations":
        callgrind_evaluations(args.manifest, args.retarget_bench, args.out_json, args.configs)
    elif args.command == "once":
        run_once(args.manifest, args.method, args.name)
    else:
        overhead(args.cpp_json, args.out_json, args.passes)
    return 0


if __name__ == "__main__":
    sys.exit(main())
