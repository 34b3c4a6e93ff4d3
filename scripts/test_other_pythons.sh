#!/usr/bin/env bash
# Builds and installs the package with each pyenv interpreter from 3.12 on, each into its own
# virtual environment under the build tree, and runs the Python tests there. numpy and
# hypothesis exist for Debian's 3.11 only, so the tests that need them skip themselves.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup_env.sh"

pyenv_root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
interpreters=()
for dir in "$pyenv_root"/versions/3.1[2-9]*; do
  [ -x "$dir/bin/python3" ] && interpreters+=("$dir")
done
if [ ${#interpreters[@]} -eq 0 ]; then
  echo "== Python tests under newer interpreters: skipped, no pyenv Python 3.12 or later"
  exit 0
fi

# Debian's meson 1.0 imports distutils in the target interpreter; setuptools' copy serves.
vorn_install_packages python3-setuptools

DEBIAN_PURE=/usr/lib/python3/dist-packages

# Prints the installed python3-* packages among $@ and everything they depend on.
python_package_closure() {
  local -A seen=()
  local queue=("$@") pkg dep
  while [ ${#queue[@]} -gt 0 ]; do
    pkg=${queue[0]}
    queue=("${queue[@]:1}")
    [ -z "${seen[$pkg]:-}" ] || continue
    seen[$pkg]=1
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || continue
    echo "$pkg"
    # Every installed alternative is taken: a spare pure-Python package does no harm.
    for dep in $(dpkg-query -W -f='${Depends}' "$pkg" | tr ',|' '\n\n' | awk '{print $1}' | sed 's/:.*//'); do
      if [[ $dep == python3-* ]]; then
        queue+=("$dep")
      fi
    done
  done
}

# Links the top-level modules of Debian's meson-python and pytest (with their dependencies)
# into $1, which then goes on PYTHONPATH. Only those: the rest of dist-packages holds modules
# built for 3.11, its pip among them.
make_module_links() {
  local dir=$1 pkg
  rm -rf "$dir"
  mkdir -p "$dir"
  for pkg in $(python_package_closure python3-mesonpy python3-pytest); do
    if dpkg -L "$pkg" | grep -q "^$DEBIAN_PURE/.*\.so$"; then
      echo "$pkg holds compiled modules; it cannot serve another interpreter" >&2
      return 1
    fi
    dpkg -L "$pkg" | sed -n "s|^$DEBIAN_PURE/\([^/]*\).*|\1|p" | sort -u | while read -r entry; do
      ln -sfn "$DEBIAN_PURE/$entry" "$dir/$entry"
    done
  done
  ln -sfn "$DEBIAN_PURE/setuptools/_distutils" "$dir/distutils"
}

modules="$VORN_BUILD/other-pythons/modules"
make_module_links "$modules"

cd "$VORN_ROOT"
for dir in "${interpreters[@]}"; do
  version=$(basename "$dir")
  echo "== Python tests under Python $version"
  start=$SECONDS
  venv="$VORN_BUILD/other-pythons/venv-$version"
  [ -x "$venv/bin/python" ] || "$dir/bin/python3" -m venv "$venv"
  # No package index here: pip builds with what is on PYTHONPATH and looks nothing up. The
  # build directory is a fresh temporary one: meson-python keeps one interpreter file in the
  # source tree, so a kept build directory could reconfigure for another interpreter.
  PYTHONPATH=$modules "$venv/bin/python" -m pip install --quiet --no-index --disable-pip-version-check \
    --no-build-isolation --no-deps --config-settings=compile-args=-j4 "$VORN_ROOT"
  # Debian's pytest 7.2 rewrites asserts with ast nodes that 3.12 deprecates.
  PYTHONPATH=$modules "$venv/bin/python" -P -m pytest -q -p no:cacheprovider \
    -W "ignore::DeprecationWarning:_pytest.assertion.rewrite" tests/python
  echo "Python $version: $((SECONDS - start)) s"
done
