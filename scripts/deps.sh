#!/bin/sh
# Installs the Debian packages that the build, the tests and the tools need,
# when they are missing.  Run as root (or with sudo available).
#   deps.sh [demo|core|all]
# demo: only what scripts/demo.sh builds with (a compiler, CMake, EDFlib, CLI11
# and nlohmann-json for the command, and GoogleTest, which configuring the
# build folder asks for).
set -eu
core="build-essential cmake pkg-config libgtest-dev libbenchmark-dev libedf-dev libcli11-dev nlohmann-json3-dev
libtomlplusplus-dev"
extra="python3 python3-numpy python3-scipy python3-matplotlib python3-mne python3-dask python3-distributed
python3-pytest python3-setuptools python3-venv python3-pip clang libclang-rt-14-dev valgrind mingw-w64 wine wine64 tzdata
libcpp-httplib-dev chromium"
command -v npm >/dev/null 2>&1 || extra="$extra nodejs npm"
demo="build-essential cmake libedf-dev libgtest-dev libcli11-dev nlohmann-json3-dev"
set_name=${1:-all}
case $set_name in
  demo) want=$demo ;;
  core) want=$core ;;
  all) want="$core $extra" ;;
  *) echo "usage: deps.sh [demo|core|all]" >&2; exit 2 ;;
esac

# The live view's uPlot and its browser test's playwright-core, pinned in
# package-lock.json; playwright-core drives the system chromium and downloads
# no browser.  Reinstalled when the lock file is newer than node_modules.
npm_modules() {
  [ "$set_name" = all ] && command -v npm >/dev/null 2>&1 || return 0
  root=$(cd "$(dirname "$0")/.." && pwd)
  [ "$root/node_modules/.package-lock.json" -nt "$root/package-lock.json" ] && return 0
  (cd "$root" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
}

missing=
for p in $want; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
# liblsl (Lab Streaming Layer, for taliqor live and replay) is not in Debian:
# installed from ../shared/debs when that folder holds it.
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
lsl_deb=
for d in "$(dirname "$0")"/../../shared/debs/liblsl-*.deb; do
  [ -f "$d" ] && lsl_deb="$(cd "$(dirname "$d")" && pwd)/$(basename "$d")"
done
if [ "$set_name" != demo ] && [ -n "$lsl_deb" ] && ! installed liblsl; then
  installed libpugixml1v5 || missing="$missing libpugixml1v5"
else
  lsl_deb=
fi
[ -z "$missing" ] && [ -z "$lsl_deb" ] && { npm_modules; exit 0; }

echo "installing:$missing${lsl_deb:+ $lsl_deb}"
if [ "$(id -u)" -eq 0 ]; then
  sudo=
elif command -v sudo >/dev/null 2>&1; then
  sudo=sudo
else
  echo "missing packages:$missing (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# shellcheck disable=SC2086
[ -z "$missing" ] || $sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
[ -z "$lsl_deb" ] || $sudo apt-get install -y -qq --no-install-recommends "$lsl_deb" >/dev/null
npm_modules
