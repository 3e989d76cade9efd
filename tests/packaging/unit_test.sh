#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The systemd units as systemd itself judges them, without starting them: "systemd-analyze
# verify" must find nothing wrong, and the offline security review must put the overall
# exposure at 2.0 or below; for orvane.service as shipped and with the drop-in for ports below
# 1024 (read after the unit, as systemd reads drop-ins), and for the probe's monitor unit. Each
# unit runs the executable given here (verify wants it to exist); their manual pages are
# checked after the package is installed.
# Usage: unit_test.sh CONFIGURED_UNIT ORVANE LOW_PORTS_DROP_IN [MONITOR_UNIT ORVANE_PROBE]
set -uo pipefail
unit=$1 orvane=$(realpath "$2") low_ports=$3
monitor_unit=${4-} probe=${5:+$(realpath "$5")}
if ! command -v systemd-analyze >/dev/null; then
    echo "skipped: systemd-analyze is not installed (Debian package systemd);" \
        "install all the tests need: sudo .ci/install-deps"
    exit 77
fi
source "$(dirname "$0")/lib.bash"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# review NAME SOURCE_UNIT EXECUTABLE [DROP_IN]
failed=0
review() {
    local name=$1 source=$2 executable=$3 drop_in=${4-}
    echo "--- $name${drop_in:+ with $(basename "$drop_in")}"
    sed -E "s|^ExecStart=[^ ]+|ExecStart=$executable|" "$source" >"$dir/$name"
    [[ -n $drop_in ]] && cat "$drop_in" >>"$dir/$name"
    verify_our_unit "$dir/$name" --man=no || failed=1
    # The threshold is in tenths: 20 is an exposure of 2.0.
    local review status overall
    review=$(systemd-analyze security --offline=true --threshold=20 "$dir/$name" 2>&1)
    status=$?
    grep '✗' <<<"$review"
    overall=$(grep -i 'overall exposure' <<<"$review")
    echo "$overall"
    if ((status != 0)) || [[ -z $overall ]]; then
        echo "FAIL: the overall exposure is above 2.0 (or the review did not run; status $status)"
        failed=1
    fi
}
for drop_in in "" "$low_ports"; do
    review orvane.service "$unit" "$orvane" "$drop_in"
done
[[ -n $monitor_unit ]] && review orvane-probe-monitor.service "$monitor_unit" "$probe"
exit $failed
