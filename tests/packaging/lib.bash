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
