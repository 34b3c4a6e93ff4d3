# Sourced by the test and demo commands: installs the Debian packages the project needs
# (only those missing) and provides helpers for the build and the virtual environment.

VORN_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VORN_BUILD=${VORN_BUILD:-$VORN_ROOT/build}
VORN_VENV=${VORN_VENV:-$VORN_BUILD/venv}

VORN_PACKAGES=(
  g++ meson ninja-build pkgconf
  libeigen3-dev libexpat1-dev libnlopt-dev libnlopt-cxx-dev libyaml-cpp-dev libicu-dev
  libgtest-dev libbenchmark-dev
  python3-dev python3-venv python3-pytest python3-numpy python3-hypothesis python3-mypy
  python3-mesonpy python3-matplotlib
)

vorn_install_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing Debian packages: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# Configures (once) and builds the C++ tree in $1 with the meson options that follow.
vorn_build() {
  local dir=$1
  shift
  if [ ! -f "$dir/build.ninja" ]; then
    meson setup "$dir" "$VORN_ROOT" "$@"
  fi
  ninja -C "$dir"
}

# Makes the virtual environment (system packages visible) and installs the package into it.
vorn_install_venv() {
  if [ ! -x "$VORN_VENV/bin/python" ]; then
    /usr/bin/python3 -m venv --system-site-packages "$VORN_VENV"
  fi
  "$VORN_VENV/bin/python" -m pip install --quiet --no-build-isolation --no-deps "$VORN_ROOT"
}
