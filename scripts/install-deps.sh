#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are missing;
# with none, the packages a plain build needs (BUILD_PACKAGES of
# scripts/common.sh: the compiler, CMake, Ninja, SQLite, jsoncpp and libcurl's
# development files). Runs apt-get as root, or through sudo otherwise.
set -euo pipefail
here=$(dirname "$0")
# shellcheck source=scripts/common.sh
. "$here/common.sh"
wanted=("$@")
[ ${#wanted[@]} -gt 0 ] || wanted=("${BUILD_PACKAGES[@]}")
missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
