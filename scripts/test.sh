#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, runs the C++ tests, installs the
# package into a virtual environment under the build tree and runs the Python tests, then
# the same with each pyenv Python from 3.12 on, where there is one.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup_env.sh"

vorn_install_packages "${VORN_PACKAGES[@]}"

echo "== C++ tests"
vorn_build "$VORN_BUILD" -Dtests=true -Dbench=false
meson test -C "$VORN_BUILD" --suite core --suite binding --print-errorlogs --num-processes "$(nproc)"

echo "== Python tests"
vorn_install_venv
cd "$VORN_ROOT"
# -P keeps the source tree's vorn_py, which has no built extension, from shadowing the
# installed package.
"$VORN_VENV/bin/python" -P -m pytest -q -p no:cacheprovider tests/python
bash "$VORN_ROOT/scripts/test_other_pythons.sh"
bash "$VORN_ROOT/scripts/sanitize.sh"

echo "== Stub check"
# Run outside the source tree for the same reason; mypy's cache stays in the build tree.
(cd "$VORN_BUILD" && "$VORN_VENV/bin/python" -P -m mypy.stubtest vorn_py._native)
