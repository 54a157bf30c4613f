#!/bin/sh
# A page's browser test (PAGE.mjs: live_page or training_page) inside a
# network namespace with only the loopback device up, so that no LSL or HTTP
# traffic leaves this machine.  Exit 77 (skipped) when something it needs is
# absent.
#   browser_page.sh PAGE TALIQOR OUTDIR
set -eu
page=$1
exe=$2
out=$3
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
skip() {
  echo "skipped: $*"
  exit 77
}
[ -x /usr/bin/chromium ] || skip "chromium is not installed (Debian: chromium; scripts/deps.sh installs it)"
command -v node >/dev/null || skip "node is not installed (Debian: nodejs)"
[ -d "$repo/node_modules/playwright-core" ] || skip "playwright-core is missing: run 'npm ci' in $repo (scripts/deps.sh does)"
[ -f "$repo/data/S001R02.edf" ] || skip "the bundled recording data/S001R02.edf is missing"
case $page in
live_page)
  "$exe" help | grep -q "taliqor live" || skip "taliqor was built without liblsl (see scripts/deps.sh)"
  [ -f "$(dirname "$exe")/web/index.html" ] || skip "taliqor was built without the live view (Debian: libcpp-httplib-dev)"
  cfg=$repo/tests/lsl/lsl_api.cfg
  [ -f "$cfg" ] || skip "the loopback-only LSL configuration $cfg is missing"
  export LSLAPICFG="$cfg"
  ;;
training_page)
  "$exe" help train | grep -q -- "--view" || skip "taliqor was built without train --view (it needs cpp-httplib and toml++)"
  [ -f "$(dirname "$exe")/web/training.js" ] || skip "taliqor was built without the live view's page (Debian: libcpp-httplib-dev)"
  ;;
*)
  echo "browser_page.sh: no page test named $page (live_page or training_page)" >&2
  exit 2
  ;;
esac
exec timeout 300 sh "$repo/tests/lsl/loopback.sh" node "$here/$page.mjs" "$exe" "$repo" "$out"
