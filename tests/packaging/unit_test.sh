#!/usr/bin/env bash
# The systemd unit as systemd itself judges it, without starting it: "systemd-analyze verify"
# must find nothing wrong, and the offline security review must put the overall exposure at
# 2.0 or below. The unit runs the executable given here (verify wants it to exist); whether
# its manual page is installed is checked where it is, after the package is installed.
# Usage: unit_test.sh CONFIGURED_UNIT ORVANE
set -uo pipefail
unit=$1 orvane=$2
if ! command -v systemd-analyze >/dev/null; then
    echo "skipped: systemd-analyze is not installed (Debian package systemd)"
    exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed -E "s|^ExecStart=[^ ]+|ExecStart=$orvane|" "$unit" >"$dir/orvane.service"

source "$(dirname "$0")/lib.bash"
failed=0
expect_silent "systemd-analyze verify" systemd-analyze verify --man=no "$dir/orvane.service" || failed=1

# The threshold is in tenths: 20 is an exposure of 2.0.
review=$(systemd-analyze security --offline=true --threshold=20 "$dir/orvane.service" 2>&1)
status=$?
grep '✗' <<<"$review"
overall=$(grep -i 'overall exposure' <<<"$review")
echo "$overall"
if ((status != 0)) || [[ -z $overall ]]; then
    echo "FAIL: the overall exposure is above 2.0 (or the review did not run; status $status)"
    failed=1
fi
exit $failed
