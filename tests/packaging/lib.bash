# SPDX-License-Identifier: BSD-2-Clause
# Sourced by the packaging tests.

# expect_silent WHAT COMMAND...: runs COMMAND and passes when it exits with 0 and prints
# nothing, as lint and verification tools do when content.
expect_silent() {
    local what=$1 output
    shift
    output=$("$@" 2>&1)
    if [[ $? -ne 0 || -n $output ]]; then
        echo "FAIL: $what reports:"
        echo "$output"
        return 1
    fi
    echo "ok: $what reports nothing"
}

# systemd-analyze verify loads the units ours refers to and others of the machine as well, and
# prints what it finds in any of them (Debian's irtt.service, for one, draws a warning about
# its user): only what it says of our own unit is a finding here. A line that names no unit is
# kept, as is a failing status that no line about another unit explains.
# verify_our_unit UNIT_FILE [OPTION...]: systemd-analyze verify with those options on the unit.
verify_our_unit() {
    local file=$1 output status line ours=() others=()
    shift
    output=$(systemd-analyze verify "$@" "$file" 2>&1)
    status=$?
    while IFS= read -r line; do
        [[ -z $line ]] && continue
        if [[ $line =~ ^([^[:space:]:]*/)?([A-Za-z0-9@._\\-]+\.(service|socket|target|timer|mount|automount|path|slice|scope|swap|device))[:[:space:]] ]] &&
            [[ ${BASH_REMATCH[2]} != "$(basename "$file")" ]]; then
            others+=("$line")
        else
            ours+=("$line")
        fi
    done <<<"$output"
    ((${#others[@]})) && printf 'not ours, not judged: %s\n' "${others[@]}"
    if ((${#ours[@]})) || ((status != 0 && ${#others[@]} == 0)); then
        echo "FAIL: systemd-analyze verify reports (status $status):"
        printf '%s\n' "${ours[@]}"
        return 1
    fi
    echo "ok: systemd-analyze verify reports nothing about $(basename "$file")"
}

# start_server COMMAND...: starts COMMAND -e ECHO -c CHARGEN on loopback ports found free by
# trying (a port taken makes the server exit at once, with status 2), in a session of its own
# so that it takes no terminal's keys. Sets server_pid, echo_port and chargen_port; returns 1
# if ten tries found no free pair. COMMAND may be a wrapper that execs the server, so that
# server_pid is the server's own.
start_server() {
    local try
    server_pid=
    for try in 1 2 3 4 5 6 7 8 9 10; do
        echo_port=$((20000 + RANDOM % 20000))
        chargen_port=$((echo_port + 1))
        setsid "$@" -e "$echo_port" -c "$chargen_port" </dev/null >/dev/null 2>&1 &
        server_pid=$!
        sleep 0.3
        kill -0 "$server_pid" 2>/dev/null && return 0
        wait "$server_pid" 2>/dev/null
        server_pid=
    done
    return 1
}

# stop_server: ends the server start_server started, if it still runs.
stop_server() {
    if [[ -n ${server_pid-} ]]; then
        kill "$server_pid" 2>/dev/null
        wait "$server_pid" 2>/dev/null
        server_pid=
    fi
    return 0
}
