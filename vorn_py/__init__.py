"""Retargets human hand motion onto robot hands."""

from vorn_py._native import (
    RetargetingConfig,
    SeqRetargeting,
    __version__,
    load_from_file,
)

__all__ = ["RetargetingConfig", "SeqRetargeting", "load_from_file", "__version__"]
