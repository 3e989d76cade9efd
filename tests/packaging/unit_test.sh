#!/usr/bin/env bash
# The systemd unit as systemd itself judges it, without starting it: "systemd-analyze verify"
# must find nothing wrong, and the offline security review must put the overall exposure at
# 2.0 or below; both for the unit as shipped and with the drop-in for ports below 1024 (read
# after the unit, as systemd reads drop-ins). The unit runs the executable given here (verify
# wants it to exist); its manual page is checked after the package is installed.
# Usage: unit_test.sh CONFIGURED_UNIT ORVANE LOW_PORTS_DROP_IN
set -uo pipefail
unit=$1 orvane=$(realpath "$2") low_ports=$3
if ! command -v systemd-analyze >/dev/null; then
    echo "skipped: systemd-analyze is not installed (Debian package systemd);" \
        "install all the tests need: sudo .ci/install-deps"
    exit 77
fi
source "$(dirname "$0")/lib.bash"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

failed=0
for drop_in in "" "$low_ports"; do
    echo "--- orvane.service${drop_in:+ with $(basename "$drop_in")}"
    sed -E "s|^ExecStart=[^ ]+|ExecStart=$orvane|" "$unit" >"$dir/orvane.service"
    [[ -n $drop_in ]] && cat "$drop_in" >>"$dir/orvane.service"
    verify_our_unit "$dir/orvane.service" --man=no || failed=1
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
done
exit $failed
