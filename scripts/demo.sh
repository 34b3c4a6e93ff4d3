#!/usr/bin/env bash
# Retargets a generated 20-second hand motion with every shipped configuration: installs what
# is missing, installs the package into the virtual environment under the build tree, prints
# a timing and residual table and writes a figure (default demo-out/vorn_demo.png).
# Arguments are passed to examples/demo.py (--seconds, --fps, --out).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup_env.sh"

vorn_install_packages "${VORN_PACKAGES[@]}"
vorn_install_venv
cd "$VORN_ROOT"
exec "$VORN_VENV/bin/python" examples/demo.py "$@"
