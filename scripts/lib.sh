# SPDX-License-Identifier: MIT
# Shared by the scripts in this folder: installing what the build and the
# tests need on Debian, and building into build/ (or $BUILD_DIR).
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}

# Debian packages: what building the helper needs (all that
# `scripts/request` installs), what the sandbox needs (unshare and mount,
# ip, dnsmasq), and what the tests and CI need besides (libsystemd-dev for
# the sd-event test and example alone: the client links nothing of it; knot,
# strace, libseccomp-dev and systemd's systemd-analyze for the table that
# compares the confined helper with the unconfined one; groff-base and
# mandoc for the manual pages' checks; e2fsprogs for the file system image
# whose inode stands in for a stream).
build_packages=(cmake ninja-build g++)
sandbox_packages=(dnsmasq-base iproute2 util-linux)
test_packages=(libgtest-dev pkg-config libsystemd-dev binutils groff-base mandoc dpkg-dev knot strace libseccomp-dev systemd e2fsprogs)
packages=("${build_packages[@]}" "${sandbox_packages[@]}" "${test_packages[@]}")

# missing_packages PACKAGE...: prints those that are not installed.
missing_packages() {
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || echo "$package"
  done
}

# install_missing PACKAGE...: installs those that are not installed.
install_missing() {
  local missing=()
  mapfile -t missing < <(missing_packages "$@")
  [[ ${#missing[@]} -eq 0 ]] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # The tests start knotd themselves, in their sandboxes; the package's own
  # service would leave a DNS server running on the machine.
  if [[ " ${missing[*]} " == *" knot "* && -d /run/systemd/system ]]; then
    "${sudo[@]}" systemctl disable --now knot.service >/dev/null 2>&1 || true
  fi
}

# enable_architecture ARCH: lets dpkg install packages of ARCH beside the
# machine's own (multiarch), for cross builds; apt-get update follows in
# install_missing.
enable_architecture() {
  dpkg --print-foreign-architectures | grep -qx "$1" && return 0
  local sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  echo "adding the architecture $1 to dpkg" >&2
  "${sudo[@]}" dpkg --add-architecture "$1"
}

# install_missing_packages [PACKAGE...]: everything the build, the sandbox
# and the tests need, and the packages named.
install_missing_packages() {
  install_missing "${packages[@]}" "$@"
}

# build DIR [CMAKE_OPTION...] [-- TARGET...]: configures DIR and builds the
# targets (all of them by default).
build() {
  local dir=$1 options=() targets=()
  shift
  while [[ $# -gt 0 && $1 != -- ]]; do options+=("$1"); shift; done
  [[ $# -gt 0 ]] && shift
  targets=("$@")
  cmake -S "$root" -B "$dir" -G Ninja "${options[@]}" >/dev/null
  cmake --build "$dir" ${targets[@]/#/--target=} >/dev/null
}
