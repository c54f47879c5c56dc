#!/usr/bin/env bash
# Installs what the mingw-i686 preset needs on Debian 12, only when something is missing: the
# mingw-w64 i686 cross compiler (posix threads), its binutils, and 32-bit Wine to run the tests.
#
#   scripts/setup-windows-toolchain.sh          install what is missing
#   scripts/setup-windows-toolchain.sh --check  only say what is missing (exit 1 if anything)
#
# The i386 architecture is added and the package lists are updated only when an install is
# needed; everything missing goes in with one apt-get install --no-install-recommends.
set -euo pipefail

packages=(g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32:i386)

check_only=false
case "${1:-}" in
  "") ;;
  --check) check_only=true ;;
  *) echo "setup-windows-toolchain.sh: unknown argument '$1' (expected --check or nothing)" >&2
     exit 2 ;;
esac

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

missing=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup-windows-toolchain: mingw-w64 i686 and Wine are installed"
  exit 0
fi
if $check_only; then
  echo "setup-windows-toolchain: missing ${missing[*]}"
  exit 1
fi

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

echo "setup-windows-toolchain: installing ${missing[*]}"
if printf '%s\n' "${missing[@]}" | grep -q ':i386$' &&
   ! dpkg --print-foreign-architectures | grep -qx i386; then
  as_root dpkg --add-architecture i386
fi
as_root apt-get update -qq
as_root env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
