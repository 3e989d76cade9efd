#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Drives the bash completion of orvane and orvane-probe in a non-interactive bash, as Tab
# would at the end of each line below, and compares the candidates it offers.
# Usage: completion_test.sh SOURCE_DIR
set -uo pipefail
src=$1
source "$src/tests/packaging/complete.bash"
if ((!completion_available)); then
    echo "skipped: bash-completion is not installed (no $bash_completion; Debian package" \
        "bash-completion); install it, or all the tests need: sudo .ci/install-deps"
    exit 77
fi

# line | candidates, exactly (sorted); a leading ~ means "at least these".
cases=(
    'orvane |-c|-e|-h|--help'
    'orvane -|-c|-e|-h|--help'
    'orvane -e 7007 -|-c|-e'
    'orvane -e |7|7007'
    'orvane -C |19|7019'
    'orvane-probe |chargen|connect|echo|-h|--help|load|monitor|sweep|udp'
    'orvane-probe c|chargen|connect'
    'orvane-probe udp --w|--wait|--window'
    'orvane-probe chargen --|--connections|--dscp|--help|--interval|--json|--lines|--port|--time|--verify'
    'orvane-probe connect -|-4|-6|-c|--connections|--dscp|-h|--help|-i|--interval|--json|-p|--port|-s|--size|-t|--time'
    'orvane-probe sweep --t|--tries'
    'orvane-probe sweep -|-4|-6|--dscp|-h|--help|-i|--interval|--json|-p|--port|-s|--size|--tries|--wait'
    'orvane-probe load --c|--chargen-port|--connect-probe|--connections'
    'orvane-probe load --chargen-port |19|7019'
    'orvane-probe sweep --tries |'
    'orvane-probe echo -p |7|7007'
    'orvane-probe chargen -p |19|7019'
    'orvane-probe chargen --port=7|7019'
    'orvane-probe udp -s |'
    'orvane-probe udp -w 8 --json localh|~localhost'
    'orvane-probe monitor -|--config|-h|--help|--listen|-p|--port'
    'orvane-probe monitor --listen |'
    'orvane-probe nosuchmode -|'
)

failed=0
for case in "${cases[@]}"; do
    line=${case%%|*}
    want=${case#*|}
    got=$(complete_line "$line" | paste -sd '|')
    if [[ $want == '~'* ]]; then
        ok=1
        IFS='|' read -ra needed <<<"${want#\~}"
        for w in "${needed[@]}"; do grep -qxF -- "$w" <<<"${got//|/$'\n'}" || ok=0; done
    else
        [[ $got == "$(tr '|' '\n' <<<"$want" | sort -u | paste -sd '|')" ]] && ok=1 || ok=0
    fi
    if ((ok)); then
        echo "ok    [$line] -> $got"
    else
        echo "FAIL  [$line] -> got '$got', want '$want'"
        failed=$((failed + 1))
    fi
done
echo "$((${#cases[@]} - failed)) passed, $failed failed"
((failed == 0))
