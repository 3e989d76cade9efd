#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Keeps the documentation from drifting away from the programs: every option and mode that
# "orvane -h" and "orvane-probe -h" print must be known to the manual page and the bash
# completion, every JSON member each probe mode writes must be in the probe's manual page,
# and the README's table of modes must hold every mode and no other. The manual pages are the
# reference; the README only points to them. Names each thing missing, and where.
# Usage: docs_drift_test.sh ORVANE ORVANE_PROBE SOURCE_DIR
set -uo pipefail
orvane=$1 probe=$2 src=$3
source "$src/tests/packaging/complete.bash"

readme=$src/README.md
failures=0
missing() {
    echo "MISSING: $*"
    failures=$((failures + 1))
}

# A manual page as plain text, one paragraph to a line as far as the width allows.
render() {
    if command -v mandoc >/dev/null; then
        mandoc -T ascii -O width=250 "$1"
    else
        LC_ALL=C MANWIDTH=250 man -l "$1" 2>/dev/null
    fi | sed 's/.\x08//g'
}
if ! command -v mandoc >/dev/null && ! command -v man >/dev/null; then
    echo "skipped: neither mandoc nor man is installed (Debian packages mandoc and man-db);" \
        "install all the tests need: sudo .ci/install-deps"
    exit 77
fi
has_word() { grep -qE -- "(^|[^A-Za-z0-9_-])$2([^A-Za-z0-9_-]|\$)" <<<"$1"; }
# Without bash-completion the completion's part of the comparison is left out.
offers() { ((!completion_available)) || complete_line "$1" | grep -qxF -- "$2"; }

# --- orvane ---------------------------------------------------------------------------------
server_page=$(render "$src/docs/orvane.1")
server_help=$("$orvane" -h 2>&1)
server_options=$(grep -oE '\[-[A-Za-z0-9]+' <<<"$server_help" | tr -d '[')
[[ -n $server_options ]] || missing "no options found in 'orvane -h': has its usage line changed?"
for option in $server_options -h; do
    has_word "$server_page" "$option" || missing "orvane option $option: not in docs/orvane.1"
    offers "orvane -" "$option" || missing "orvane option $option: not offered by packaging/completion/orvane"
done

# --- orvane-probe: modes and options ---------------------------------------------------------
probe_page_source=$(<"$src/docs/orvane-probe.1")
probe_page=$(render "$src/docs/orvane-probe.1")
# "mode NAME" for each mode, then "SECTION LINE OPTION" for each option on each option line,
# SECTION being "common" or the mode the options belong to.
probe_table=$("$probe" -h | awk '
    /^  Modes:/ { section = "modes"; next }
    /^  Options/ { section = "common"; next }
    /^  [^ ].*:$/ { section = $1; sub(/[^a-z0-9-].*/, "", section); next }
    /^  [^ ]/ { section = ""; next }
    section == "modes" && /^    [a-z]/ { print "mode", $1; next }
    section != "" && /^    -/ {
        text = $0; sub(/^ +/, "", text); sub(/  .*/, "", text)
        n = split(text, words, /[ ,]+/)
        for (i = 1; i <= n; ++i) if (words[i] ~ /^--?[A-Za-z0-9]/) print section, NR, words[i]
    }')
modes=$(awk '$1 == "mode" { print $2 }' <<<"$probe_table")
[[ -n $modes ]] || missing "no modes found in 'orvane-probe -h': has its layout changed?"

completed_modes=
for mode in $modes; do
    if offers "orvane-probe " "$mode"; then
        completed_modes+=" $mode"
    else
        missing "orvane-probe mode $mode: not offered by packaging/completion/orvane-probe (_orvane_probe_modes)"
    fi
    grep -qxE "\.It Cm $mode" <<<"$probe_page_source" || missing "orvane-probe mode $mode: no '.It Cm $mode' entry in docs/orvane-probe.1"
    grep -qE -- "^\| \`$mode\` \|" "$readme" || missing "orvane-probe mode $mode: no row in the table of modes in README.md"
done
# A row for a mode the probe no longer has.
for row in $(grep -oE '^\| `[a-z0-9-]+` \|' "$readme" | tr -d '|` '); do
    grep -qxF -- "$row" <<<"$modes" || missing "README.md: its table of modes has a row for '$row', which 'orvane-probe -h' does not list"
done

while read -r section line option; do
    [[ $section == mode ]] && continue
    # A mode the completion does not know at all is reported once, above.
    if [[ $section == common ]]; then targets=$completed_modes; else targets=$section; fi
    for mode in $targets; do
        [[ " $completed_modes " == *" $mode "* ]] || continue
        offers "orvane-probe $mode -" "$option" && continue
        # Not offered where the probe itself refuses it.
        # (The -h ends any command line it accepts before anything is sent.)
        [[ $("$probe" "$mode" "$option" 1 -h 2>&1) == *"is not for"* ]] && continue
        missing "orvane-probe $mode option $option: not offered by packaging/completion/orvane-probe"
    done
    has_word "$probe_page" "$option" || missing "orvane-probe option $option ($section): not in docs/orvane-probe.1"
done <<<"$probe_table"

# --- orvane-probe: JSON members --------------------------------------------------------------
# Each mode runs briefly against a server of our own on loopback.
source "$src/tests/packaging/lib.bash"
trap stop_server EXIT
start_server "$orvane"
if [[ -z $server_pid ]]; then
    missing "no free pair of loopback ports found for the JSON check in 10 tries"
else
    # "SECTION KEY" for each member the probe's page lists: "common" under "Every object", then
    # the mode of each ".Cm MODE" / "adds:" heading.
    page_keys=$(awk '
        /^\.Sh JSON OUTPUT/ { on = 1; section = "common"; next }
        /^\.Sh / { on = 0 }
        /^\.Ss / { section = "common" }
        !on { next }
        $0 == "adds:" && previous ~ /^\.Cm [a-z0-9-]+$/ { split(previous, w, " "); section = w[2] }
        /^\.(It )?Cm / { for (i = 1; i <= NF; ++i) if ($i !~ /^(\.It|\.Cm|Cm|,|and)$/) print section, $i }
        { previous = $0 }' <<<"$probe_page_source")
    # How each mode runs briefly: a time limit, or for the sweep (which takes none) a small
    # range and short tries; the load's phases take the time limit each.
    declare -A run_args=([sweep]='-s 1600 --tries 1 --wait 0.05')
    for mode in $modes; do
        # The monitor writes no JSON: its figures are metrics (tests/e2e/monitor_e2e_test.cpp).
        [[ $mode == monitor ]] && continue
        port=$echo_port
        [[ $mode == chargen ]] && port=$chargen_port
        read -ra args <<<"${run_args[$mode]--t 0.3}"
        # The load's chargen readers go to our server too.
        [[ $mode == load ]] && args+=(--chargen-port "$chargen_port" -c 1)
        # The summary object, then the JSON lines of live figures.
        for live in "" "-i 0.1"; do
            json=$(timeout 20 "$probe" "$mode" -p "$port" "${args[@]}" $live --json 127.0.0.1 2>/dev/null)
            status=$?
            if [[ $status -ge 2 || -z $json ]]; then
                missing "orvane-probe $mode: no JSON from '$mode -p PORT ${args[*]} $live --json 127.0.0.1' (status $status); teach this test how to run it (run_args)"
                continue
            fi
            for key in $(grep -oE '"[a-z_0-9]+":' <<<"$json" | tr -d '":' | sort -u); do
                grep -qxE "(common|$mode) $key" <<<"$page_keys" ||
                    missing "orvane-probe $mode JSON member $key: not listed for $mode in docs/orvane-probe.1 (JSON OUTPUT)"
            done
        done
    done
fi

if ((failures)); then
    echo "$failures things printed by -h or --json are missing from the documentation"
    exit 1
fi
echo "documentation matches the options, modes and JSON members the programs print"
