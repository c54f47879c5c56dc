#!/usr/bin/env bash
# Installs what building and testing this project needs on Debian 12, and only what is
# missing. Usage: scripts/setup.sh [native|windows|all]   (default: all)
set -euo pipefail

what=${1:-all}
native_packages=(cmake ninja-build g++ clang libclang-rt-14-dev googletest libbenchmark-dev
                 libboost1.81-dev libconcurrentqueue-dev binutils lld chromium libxml2-utils zip ccache)
# clang-tidy with run-clang-tidy, for scripts/lint.sh; clang-format, for scripts/check-format.sh.
native_packages+=(clang-tidy clang-format)
windows_packages=(g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32:i386)

case "$what" in
  native) wanted=("${native_packages[@]}") ;;
  windows) wanted=("${windows_packages[@]}") ;;
  all) wanted=("${native_packages[@]}" "${windows_packages[@]}") ;;
  *) echo "setup.sh: unknown argument '$what' (expected native, windows or all)" >&2; exit 2 ;;
esac

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

missing=()
for package in "${wanted[@]}"; do
  installed "$package" || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: everything needed is installed"
  exit 0
fi

echo "setup: installing ${missing[*]}"
if printf '%s\n' "${missing[@]}" | grep -q ':i386$' &&
   ! dpkg --print-foreign-architectures | grep -qx i386; then
  as_root dpkg --add-architecture i386
fi
as_root apt-get update -qq
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
