#!/bin/sh
# The live view's browser test (live_page.mjs) inside a network namespace
# with only the loopback device up, so that no LSL or HTTP traffic leaves
# this machine.  Exit 77 (skipped) when something it needs is absent.
#   live_page.sh TALIQOR OUTDIR
set -eu
exe=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
skip() {
  echo "skipped: $*"
  exit 77
}
[ -x /usr/bin/chromium ] || skip "chromium is not installed (Debian: chromium; scripts/deps.sh installs it)"
command -v node >/dev/null || skip "node is not installed (Debian: nodejs)"
[ -d "$repo/node_modules/playwright-core" ] || skip "playwright-core is missing: run 'npm ci' in $repo (scripts/deps.sh does)"
"$exe" help | grep -q "taliqor live" || skip "taliqor was built without liblsl (see scripts/deps.sh)"
[ -f "$(dirname "$exe")/web/index.html" ] || skip "taliqor was built without the live view (Debian: libcpp-httplib-dev)"
[ -f "$repo/data/S001R02.edf" ] || skip "the bundled recording data/S001R02.edf is missing"
cfg=$repo/tests/lsl/lsl_api.cfg
[ -f "$cfg" ] || skip "the loopback-only LSL configuration $cfg is missing"

export LSLAPICFG="$cfg"
exec timeout 300 sh "$repo/tests/lsl/loopback.sh" node "$here/live_page.mjs" "$exe" "$repo" "$out"
