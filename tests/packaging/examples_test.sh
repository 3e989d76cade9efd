#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Runs every example command of the README (its sh blocks and its table of modes) and of the
# manual pages' EXAMPLES, so that none can go stale. Each runs on loopback: the examples' ports
# 7007 and 7019 become those of an orvane of our own, host.example and 192.0.2.10 become
# 127.0.0.1, and router.example (a classic server on the well-known ports) becomes an xinetd
# of our own on ::1 with -6, 127.0.0.1 otherwise. Probe runs are cut short (-t 0.3; the sweep
# waits 0.05 s a try). Commands that install, build or act on the installed service are
# skipped, each with its reason; a command chained with && is judged part by part. An example
# passes when it exits with 0, prints what its "# prints: TEXT" comment says, writes valid JSON
# where it asks for --json, and draws the picture it asks for.
# Usage: examples_test.sh ORVANE ORVANE_PROBE SOURCE_DIR
set -uo pipefail
orvane=$1 probe=$2 src=$3
source "$src/tests/packaging/lib.bash"

work=$(mktemp -d)
xinetd_pid=
cleanup() {
    stop_server
    if [[ -n $xinetd_pid ]]; then
        kill "$xinetd_pid" 2>/dev/null
        wait "$xinetd_pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# The examples call the programs by name, as an installed system would.
mkdir "$work/bin" "$work/run"
ln -s "$orvane" "$work/bin/orvane"
ln -s "$probe" "$work/bin/orvane-probe"
export PATH=$work/bin:$PATH

failures=0 passed=0 skipped=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
skip() {
    echo "skipped: $1"
    echo "    because it $2"
    skipped=$((skipped + 1))
}

# --- the examples ----------------------------------------------------------------------------
# "FILE<TAB>COMMAND" for each example, in the order the documents give them.
examples() {
    awk '/^```sh$/ { on = 1; next } /^```/ { on = 0 } on && NF { print "README.md\t" $0 }
         /^\| `[a-z0-9-]+` \|/ { n = split($0, cell, "|"); c = cell[n - 1]
             if (match(c, /`orvane-probe [^`]*`/)) print "README.md\t" substr(c, RSTART + 1, RLENGTH - 2) }' \
        "$src/README.md"
    for page in "$src"/docs/*.1; do
        awk -v file="docs/${page##*/}" '
            /^\.Sh / { on = ($0 == ".Sh EXAMPLES"); literal = 0; next }
            !on { next }
            /^\.Bd -literal/ { literal = 1; next }
            /^\.Ed/ { literal = 0; next }
            /^\.Dl / { print file "\t" substr($0, 5); next }
            literal && NF { print file "\t" $0 }' "$page" |
            sed 's/\\-/-/g; s/\\&//g; s/\\e/\\/g'
    done
}

# --- the servers they run against ------------------------------------------------------------
start_server "$orvane" || { echo "FAIL: no free pair of loopback ports found in 10 tries"; exit 1; }

# xinetd's own echo and chargen, as a classic server on the well-known ports would offer them
# (UNLISTED lets an internal service take another port).
classic_reason=
start_classic() {
    if ! command -v xinetd >/dev/null; then
        classic_reason="needs xinetd (Debian package xinetd) to stand for a classic server"
        return
    fi
    local try service
    for try in 1 2 3 4 5 6 7 8 9 10; do
        classic_echo=$((20000 + RANDOM % 20000))
        classic_chargen=$((classic_echo + 1))
        {
            printf 'defaults\n{\n\tflags = NOLIBWRAP\n\tinstances = UNLIMITED\n\tper_source = UNLIMITED\n'
            printf '\tcps = 1000000 1\n\tlog_type = FILE /dev/null\n}\n'
            for service in "echo stream tcp $classic_echo 127.0.0.1 no" "echo dgram udp $classic_echo 127.0.0.1 yes" \
                "echo dgram udp $classic_echo ::1 yes IPv6" "chargen stream tcp $classic_chargen 127.0.0.1 no"; do
                read -r name type protocol port bind wait flags <<<"$service"
                printf 'service %s\n{\n\tid = %s-%s-%s\n\ttype = INTERNAL UNLISTED\n\tsocket_type = %s\n' \
                    "$name" "$name" "$type" "${bind//[.:]/}" "$type"
                printf '\tprotocol = %s\n\tport = %s\n\tbind = %s\n\twait = %s\n\tdisable = no\n' \
                    "$protocol" "$port" "$bind" "$wait"
                [[ -n $flags ]] && printf '\tflags = %s\n' "$flags"
                printf '}\n'
            done
        } >"$work/xinetd.conf"
        xinetd -dontfork -pidfile "$work/xinetd.pid" -f "$work/xinetd.conf" </dev/null >/dev/null 2>&1 &
        xinetd_pid=$!
        sleep 0.5
        # A port taken by another program leaves that service out: all four must answer.
        if kill -0 "$xinetd_pid" 2>/dev/null && echo x | timeout 2 "$probe" udp -t 0.2 -p "$classic_echo" ::1 >/dev/null 2>&1 &&
            timeout 2 "$probe" chargen -t 0.2 --lines -p "$classic_chargen" 127.0.0.1 >/dev/null 2>&1 &&
            timeout 2 "$probe" echo -t 0.2 -p "$classic_echo" 127.0.0.1 >/dev/null 2>&1; then
            return
        fi
        kill "$xinetd_pid" 2>/dev/null
        wait "$xinetd_pid" 2>/dev/null
        xinetd_pid=
    done
    classic_reason="found no free pair of loopback ports for xinetd in 10 tries"
}
start_classic

# --- how each example runs -------------------------------------------------------------------
# The example as the test runs it, in $command; returns 1 (with $reason) if it cannot run.
adapt() {
    command=$1 reason=
    local words=" $1 " mode
    # Hosts and ports as the documents write them.
    if [[ $words == *" router.example "* ]]; then
        [[ -z $classic_reason ]] || { reason=$classic_reason; return 1; }
        mode=$(awk '{ print $2 }' <<<"$command")
        local host=127.0.0.1 port=$classic_echo
        [[ $words == *" -6 "* ]] && host=::1
        [[ $mode == chargen ]] && port=$classic_chargen
        local ports="-p $port"
        [[ $mode == load ]] && ports+=" --chargen-port $classic_chargen"
        command=$(sed -E "s/^orvane-probe $mode /orvane-probe $mode $ports /; s/(^| )router\.example( |$)/\1$host\2/" <<<"$command")
    fi
    command=$(sed -E "s/(^| )(host\.example|192\.0\.2\.10)( |$)/\1127.0.0.1\3/g
                      s/(^|[^0-9])7007([^0-9]|$)/\1$echo_port\2/g; s/(^|[^0-9])7019([^0-9]|$)/\1$chargen_port\2/g
                      s#(^|[ |])\./build/release/#\1#g; s/(^| )timeout [0-9]+ /\1timeout 1 /" <<<"$command")
    # Short probe runs.
    if [[ $command == orvane-probe\ * ]]; then
        mode=$(awk '{ print $2 }' <<<"$command")
        if [[ $mode == sweep ]]; then
            command+=" --wait 0.05"
        elif [[ " $command " == *" -t "* ]]; then
            command=$(sed -E 's/ -t [0-9.]+/ -t 0.3/' <<<"$command")
        else
            command=$(sed -E "s/^orvane-probe $mode /orvane-probe $mode -t 0.3 /" <<<"$command")
        fi
    fi
    # Nothing leaves the machine: every address left must be loopback, and no name is looked up.
    local address
    for address in $(grep -oE '(^|[^0-9.])[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+' <<<"$command" | grep -oE '[0-9.]+$'); do
        [[ $address == 127.0.0.1 ]] || { reason="names $address, which this test does not stand in for"; return 2; }
    done
    for address in $(grep -oE '[0-9A-Fa-f]*:[0-9A-Fa-f]*:[0-9A-Fa-f:]*' <<<"$command"); do
        [[ $address == ::1 ]] || { reason="names $address, which this test does not stand in for"; return 2; }
    done
    # Files it writes stay in the directory the test gives it.
    if sed 's#>[[:space:]]*/dev/null##g' <<<"$command" | grep -qE '>[[:space:]]*/'; then
        reason="writes outside the directory this test gives it"
        return 2
    fi
    if grep -qE '[a-z0-9-]\.(example|com|net|org)([^a-z]|$)' <<<"$command"; then
        reason="names a host this test does not stand in for"
        return 2
    fi
    return 0
}

# Starts an example that starts the server, on ports of its own, and ends it.
run_server_example() {
    local example=$1 cmd=$2 try pid
    cmd=$(sed -E 's#(^| )\./build/release/#\1#; s/ -e [0-9]+ -c [0-9]+//' <<<"$cmd")
    for try in 1 2 3 4 5 6 7 8 9 10; do
        local port=$((20000 + RANDOM % 20000))
        setsid bash -c "exec $cmd -e $port -c $((port + 1))" </dev/null >/dev/null 2>&1 &
        pid=$!
        sleep 0.3
        if kill -0 "$pid" 2>/dev/null; then
            kill "$pid"
            wait "$pid" 2>/dev/null
            passed=$((passed + 1))
            echo "ok: $example (it served on $port and $((port + 1)))"
            return
        fi
        wait "$pid" 2>/dev/null
    done
    fail "$example: the server did not keep running on any of 10 pairs of free ports"
}

# The tools examples use besides ours, and the Debian package of each.
declare -A packages=([nc]=netcat-openbsd [socat]=socat)

run_example() {
    local example=$1 cmd=$2 expected=$3 output status tool
    for tool in "${!packages[@]}"; do
        if [[ " $cmd " =~ [\ \|]$tool\  ]] && ! command -v "$tool" >/dev/null; then
            skip "$example" "needs $tool (Debian package ${packages[$tool]}), which is not installed"
            return
        fi
    done
    adapt "$cmd"
    case $? in
        1) skip "$example" "$reason"; return ;;
        2) fail "$example: $reason"; return ;;
    esac
    output=$(cd "$work/run" && printf 'hello\n' | timeout 60 bash -c "$command" 2>"$work/stderr")
    status=$?
    if ((status != 0)); then
        fail "$example: exit status $status, run as: $command"
        sed 's/^/    /' "$work/stderr"
        return
    fi
    if [[ -n $expected && $output != "$expected" ]]; then
        fail "$example: printed '$output', not '$expected'"
        return
    fi
    if [[ " $command " == *" --json "* ]] && command -v jq >/dev/null &&
        ! jq -e . >/dev/null 2>&1 <<<"$output"; then
        fail "$example: --json printed what is not JSON: $output"
        return
    fi
    if [[ $command =~ --plot[\ =]([^ ]+) ]] && ! grep -q '<svg' "$work/run/${BASH_REMATCH[1]}" 2>/dev/null; then
        fail "$example: drew no picture in ${BASH_REMATCH[1]}"
        return
    fi
    passed=$((passed + 1))
    echo "ok: $example"
}

count=0
while IFS=$'\t' read -r file line; do
    count=$((count + 1))
    # A comment "# prints: TEXT" says what the command prints.
    expected=
    [[ $line =~ \#\ prints:\ (.*)$ ]] && expected=${BASH_REMATCH[1]}
    line=$(sed -E 's/[[:space:]]+#.*$//; s/[[:space:]]+$//' <<<"$line")
    # Each part of a chain on its own, in order.
    parts=$(sed 's/ && /\n/g' <<<"$line")
    while read -r part; do
        example="$file: $part"
        case $part in
            "sudo apt-get "* | "apt-get "*)
                skip "$example" "installs Debian packages on the whole system" ;;
            "sudo .ci/install-deps" | ".ci/install-deps")
                skip "$example" "installs what the tests need on the whole system" ;;
            "cmake --preset "* | "cmake --build "* | "cmake --workflow "* | "cmake --install "*)
                skip "$example" "builds the project, as the build that runs this test has" ;;
            *"dpkg "*)
                skip "$example" "installs or removes the package on the whole system (deb_install_test.sh does in CI)" ;;
            *systemctl* | *journalctl*)
                skip "$example" "acts on the installed service (deb_install_test.sh does in CI)" ;;
            *setcap*)
                skip "$example" "gives an installed executable a capability" ;;
            *tests/path/testbed*)
                skip "$example" "makes network namespaces as root (the path tests run the bed)" ;;
            *"orvane-probe monitor"* | *"127.0.0.1:19007"*)
                skip "$example" "runs until it is stopped, or talks to a monitor that does (the monitor's end-to-end test runs both against a real Prometheus)" ;;
            *"&")
                fail "$example: runs in the background, where this test could not end it" ;;
            orvane)
                skip "$example" "serves on ports 7 and 19, which tests leave alone" ;;
            "orvane "* | "./build/release/orvane "*)
                run_server_example "$example" "$part" ;;
            *)
                run_example "$example" "$part" "$expected" ;;
        esac
    done <<<"$parts"
done < <(examples)

# The documents must still have examples to run: an extraction that finds none is broken.
((count >= 10)) || fail "found only $count examples in README.md and docs/*.1: has their layout changed?"
echo "$passed examples ran as documented, $skipped skipped, $failures failed"
((failures == 0))
