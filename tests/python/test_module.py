"""The module _native: attributes, __all__, class traits, exported symbols, default urdf_dir."""

from __future__ import annotations

import importlib
import importlib.metadata
import importlib.util
import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap
from typing import Any

import pytest

import vorn_py
from vorn_py import _native

EXPECTED_ALL = ["__doc__", "__version__", "RetargetingConfig", "SeqRetargeting", "load_from_file"]
SOURCE_ROOT = pathlib.Path(__file__).resolve().parents[2]


def _project_version() -> str:
    """The version in meson.build's project(), the one source of every other."""
    text = (SOURCE_ROOT / "meson.build").read_text(encoding="utf-8")
    match = re.search(r"^project\(.*?^\s*version:\s*'([^']+)'", text, re.DOTALL | re.MULTILINE)
    assert match is not None, "no version in meson.build's project()"
    return match.group(1)


def test_module_attributes() -> None:
    assert _native.__all__ == EXPECTED_ALL
    assert _native.__doc__ == "Native bindings for vorn-py hand retargeting"
    assert _native.__version__ == "0.4.0"
    standard = {"__name__", "__loader__", "__package__", "__spec__", "__file__"}
    assert set(vars(_native)) - standard == set(EXPECTED_ALL) | {"__all__"}


def test_version_comes_from_the_meson_project() -> None:
    assert _native.__version__ == _project_version()
    assert importlib.metadata.version("vorn_py") == _project_version()


def test_package_reexports_the_public_names() -> None:
    for name in ("RetargetingConfig", "SeqRetargeting", "load_from_file", "__version__"):
        assert getattr(vorn_py, name) is getattr(_native, name)


def test_star_import_copies_doc_and_version() -> None:
    namespace: dict[str, object] = {}
    exec("from vorn_py._native import *", namespace)
    assert namespace["__doc__"] == "Native bindings for vorn-py hand retargeting"
    assert namespace["__version__"] == _native.__version__
    assert namespace["RetargetingConfig"] is _native.RetargetingConfig


def test_load_from_file_is_a_builtin_bound_to_the_module() -> None:
    function = _native.load_from_file
    assert type(function).__name__ == "builtin_function_or_method"
    assert function.__module__ == "vorn_py._native"
    assert function.__self__ is _native
    assert function.__name__ == "load_from_file"
    assert function.__text_signature__ == "(path)"
    assert function.__doc__ is None


def test_reimport_gives_a_new_module_with_the_same_classes() -> None:
    saved = sys.modules.pop("vorn_py._native")
    try:
        fresh = importlib.import_module("vorn_py._native")
        assert fresh is not saved
        assert fresh.__all__ == EXPECTED_ALL
        assert fresh.RetargetingConfig is saved.RetargetingConfig
        assert fresh.SeqRetargeting is saved.SeqRetargeting
        assert fresh.load_from_file is not saved.load_from_file
    finally:
        sys.modules["vorn_py._native"] = saved


@pytest.mark.parametrize("cls", [_native.RetargetingConfig, _native.SeqRetargeting])
def test_class_traits(cls: type) -> None:
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__
    assert cls.__bases__ == (object,)
    assert "__dict__" not in vars(cls)
    assert "__weakref__" not in vars(cls)
    assert cls.__dictoffset__ == 0
    assert cls.__weakrefoffset__ == 0
    with pytest.raises(TypeError, match=re.escape(f"type 'builtins.{cls.__name__}' is not an acceptable base type")):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        cls.extra = 1  # immutable type


def test_class_names() -> None:
    assert _native.RetargetingConfig.__name__ == "RetargetingConfig"
    assert _native.SeqRetargeting.__name__ == "SeqRetargeting"
    assert repr(_native.RetargetingConfig) == "<class 'builtins.RetargetingConfig'>"


def test_seq_retargeting_cannot_be_created_from_python() -> None:
    with pytest.raises(TypeError, match=r"cannot create 'builtins\.SeqRetargeting' instances"):
        _native.SeqRetargeting()
    assert _native.SeqRetargeting.__doc__ is None


def test_retargeting_config_doc_is_its_signature() -> None:
    cls = _native.RetargetingConfig
    assert cls.__doc__ == ""
    assert cls.__text_signature__ == (
        "(type, urdf_path, *, add_dummy_free_joint=False, target_link_human_indices=None, "
        "wrist_link_name=None, target_link_names=None, target_joint_names=None, "
        "target_origin_link_names=None, target_task_link_names=None, "
        "finger_tip_link_names=None, scaling_factor=1.0, normal_delta=4e-3, "
        "huber_delta=2e-2, project_dist=0.03, escape_dist=0.05, has_joint_limits=True, "
        "ignore_mimic_joint=False, low_pass_alpha=0.1, urdf_dir=None)"
    )


@pytest.mark.parametrize(
    ("member", "signature"),
    [
        (_native.RetargetingConfig.build, "($self)"),
        (_native.RetargetingConfig.from_file, "(path)"),
        (_native.SeqRetargeting.retarget, "($self, ref_value, fixed_qpos=None)"),
        (_native.SeqRetargeting.reset, "($self)"),
        (_native.SeqRetargeting.set_qpos, "($self, robot_qpos)"),
        (_native.SeqRetargeting.get_qpos, "($self, fixed_qpos=None)"),
        (_native.SeqRetargeting.link_positions, "($self, robot_qpos, link_names)"),
    ],
)
def test_method_signatures(member: object, signature: str) -> None:
    assert member.__text_signature__ == signature  # type: ignore[attr-defined]
    assert member.__doc__ is None


def test_class_members_in_order() -> None:
    config_members = [n for n in vars(_native.RetargetingConfig) if not n.startswith("__")]
    assert config_members == [
        "from_file", "build", "type_", "urdf_path", "add_dummy_free_joint",
        "target_link_human_indices", "wrist_link_name", "target_link_names",
        "target_joint_names", "target_origin_link_names", "target_task_link_names",
        "finger_tip_link_names", "scaling_factor", "normal_delta", "huber_delta",
        "project_dist", "escape_dist", "has_joint_limits", "ignore_mimic_joint",
        "low_pass_alpha", "urdf_dir",
    ]
    seq_members = [n for n in vars(_native.SeqRetargeting) if not n.startswith("__")]
    assert seq_members == [
        "retarget", "reset", "set_qpos", "get_qpos", "link_positions",
        "joint_names", "link_names", "fixed_dof", "target_dof",
    ]
    assert "__init__" not in vars(_native.RetargetingConfig)
    assert _native.RetargetingConfig.__eq__ is object.__eq__
    assert _native.RetargetingConfig.__hash__ is object.__hash__


def test_only_the_init_function_is_exported() -> None:
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    output = subprocess.run(
        [nm, "-D", "--defined-only", _native.__file__],
        check=True, capture_output=True, text=True,
    ).stdout
    symbols = {line.split()[-1] for line in output.splitlines() if line.strip()}
    assert symbols == {"PyInit__native"}


# ---- the default urdf_dir, seen from copies of the built module in fresh interpreters

_PROBE = textwrap.dedent(
    """\
    import {module} as native
    config = native.RetargetingConfig(
        "position", "hand.urdf", target_link_names=["tip"], target_link_human_indices=[0])
    print(config.urdf_dir)
    """
)


def _probe(path_entry: pathlib.Path, module: str, cwd: pathlib.Path) -> str:
    # -S: no site-packages, so only the copy on PYTHONPATH can be imported.
    env = dict(os.environ, PYTHONPATH=str(path_entry))
    result = subprocess.run(
        [sys.executable, "-S", "-P", "-c", _PROBE.format(module=module)],
        check=True, capture_output=True, text=True, env=env, cwd=cwd,
    )
    return result.stdout.rstrip("\n")


def _copy_module(package_dir: pathlib.Path) -> None:
    package_dir.mkdir(parents=True)
    shutil.copy(_native.__file__, package_dir / pathlib.Path(_native.__file__).name)


def test_default_urdf_dir_is_the_bundled_directory_when_it_exists(tmp_path: pathlib.Path) -> None:
    package = tmp_path / "site" / "vorn_py"
    _copy_module(package)
    (package / "__init__.py").write_text("")
    hands = package / "resources" / "assets" / "robots" / "hands"
    hands.mkdir(parents=True)
    assert _probe(tmp_path / "site", "vorn_py._native", tmp_path) == str(hands)


def test_default_urdf_dir_is_dot_without_the_bundled_directory(tmp_path: pathlib.Path) -> None:
    package = tmp_path / "site" / "vorn_py"
    _copy_module(package)
    (package / "__init__.py").write_text("")
    (package / "resources" / "assets" / "robots").mkdir(parents=True)
    (package / "resources" / "assets" / "robots" / "hands").write_text("a file, not a directory")
    assert _probe(tmp_path / "site", "vorn_py._native", tmp_path) == "."


def test_default_urdf_dir_is_dot_when_the_package_cannot_be_imported(tmp_path: pathlib.Path) -> None:
    # The module imported under its bare name: "vorn_py._native" is nowhere on the path.
    site = tmp_path / "site"
    _copy_module(site)
    (site / "resources" / "assets" / "robots" / "hands").mkdir(parents=True)
    assert _probe(site, "_native", tmp_path) == "."


def test_default_urdf_dir_of_the_installed_package() -> None:
    hands = pathlib.Path(_native.__file__).parent / "resources" / "assets" / "robots" / "hands"
    config = _native.RetargetingConfig(
        "position", "hand.urdf", target_link_names=["tip"], target_link_human_indices=[0]
    )
    assert hands.is_dir()
    assert config.urdf_dir == str(hands)


def _fresh_module() -> tuple[Any, Any]:
    spec = importlib.util.spec_from_file_location("vorn_py._native", _native.__file__)
    assert spec is not None and spec.loader is not None
    return spec, importlib.util.module_from_spec(spec)


def test_execution_appends_to_an_existing_all() -> None:
    spec, module = _fresh_module()
    module.__all__ = ["earlier"]
    spec.loader.exec_module(module)
    assert module.__all__ == ["earlier", *EXPECTED_ALL]
    assert module.RetargetingConfig is _native.RetargetingConfig


def test_execution_refuses_an_all_that_is_not_a_list() -> None:
    spec, module = _fresh_module()
    module.__all__ = ("earlier",)
    with pytest.raises(TypeError, match=re.escape("'tuple' object is not an instance of 'list'")):
        spec.loader.exec_module(module)
