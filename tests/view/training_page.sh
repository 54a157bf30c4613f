#!/bin/sh
# The training page's browser test (training_page.mjs) inside a network
# namespace with only the loopback device up.  Exit 77 (skipped) when
# something it needs is absent.
#   training_page.sh TALIQOR OUTDIR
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
"$exe" help train | grep -q -- "--view" || skip "taliqor was built without train --view (it needs cpp-httplib and toml++)"
[ -f "$(dirname "$exe")/web/training.js" ] || skip "taliqor was built without the live view's page (Debian: libcpp-httplib-dev)"
[ -f "$repo/data/S001R02.edf" ] || skip "the bundled recording data/S001R02.edf is missing"

exec timeout 300 sh "$repo/tests/lsl/loopback.sh" node "$here/training_page.mjs" "$exe" "$repo" "$out"
