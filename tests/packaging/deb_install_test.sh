#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Installs the package on this machine, uses what it installed as a user would, and removes
# it again, checking that every file it brought is gone. The package is removed however the
# test ends. Needs root; CI runs it (.ci/run), a developer's ctest does not.
# Usage: deb_install_test.sh ORVANE_DEB SOURCE_DIR
set -uo pipefail
deb=$(realpath "$1") src=$2
source "$src/tests/packaging/lib.bash"

if dpkg-query -W -f='${Status}' orvane 2>/dev/null | grep -q 'ok installed'; then
    echo "FAIL: a package orvane is installed already; this test installs and removes its own"
    exit 1
fi
failures=0
check() {
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}

# Every file the package holds (directories aside: /usr/bin and the like stay, of course).
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }')
echo "the package holds $(wc -l <<<"$files") files:"
sed 's/^/  /' <<<"$files"

remove() {
    stop_server
    dpkg-query -W orvane >/dev/null 2>&1 && dpkg --purge orvane >/dev/null
    local left
    left=$(while read -r f; do [[ -e $f || -L $f ]] && echo "$f"; done <<<"$files")
    if [[ -n $left ]]; then
        echo "FAIL: dpkg --purge left these files behind:"
        echo "$left"
        failures=$((failures + 1))
    else
        echo "ok: after dpkg --purge none of the $(wc -l <<<"$files") files is left"
    fi
    echo "$failures failed"
    ((failures == 0))
}
trap 'remove; exit $?' EXIT

check "dpkg -i installs it" dpkg -i "$deb"
[[ $(dpkg -L orvane | sort | comm -23 <(sort <<<"$files") -) == "" ]]
check "dpkg -L lists every file of the package" test $? -eq 0

# The programs from PATH, and one version everywhere.
version=$(dpkg-query -W -f='${Version}' orvane)
check "orvane is /usr/bin/orvane on PATH" test "$(command -v orvane)" = /usr/bin/orvane
check "orvane -h states the package's version $version" \
    grep -qxF "Orvane v$version: UDP 'echo', TCP 'echo' and 'chargen' services" <(orvane -h 2>&1)
check "orvane-probe -h states the same version" \
    grep -qF "Orvane probe v$version:" <(orvane-probe -h)

# The manual pages through man, the completion through bash-completion's own loader.
if command -v man >/dev/null; then
    check "man finds orvane(1)" test "$(man -w orvane)" = /usr/share/man/man1/orvane.1.gz
    check "man finds orvane-probe(1)" test "$(man -w orvane-probe)" = /usr/share/man/man1/orvane-probe.1.gz
    man_orvane() { MANWIDTH=80 man --warnings orvane >/dev/null; }
    check "man orvane renders at 80 columns" expect_silent "man orvane" man_orvane
fi
if [[ -r /usr/share/bash-completion/bash_completion ]]; then
    for command in orvane orvane-probe; do
        check "bash-completion loads the completion of $command" bash -c \
            "source /usr/share/bash-completion/bash_completion && __load_completion $command && complete -p $command >/dev/null"
    done
fi
if command -v systemd-analyze >/dev/null; then
    check "systemd-analyze verify (with the manual page) on the installed unit" \
        verify_our_unit /lib/systemd/system/orvane.service
fi

# Run once: the installed server on free loopback ports, and the installed probe against it.
if start_server /usr/bin/orvane; then
    check "orvane-probe udp: 200 datagrams echoed intact" \
        orvane-probe udp -p "$echo_port" -n 200 -w 8 --wait 0.5 127.0.0.1
    check "orvane-probe chargen --verify: the stream intact" \
        orvane-probe chargen -p "$chargen_port" --verify -t 0.5 127.0.0.1
    stop_server
else
    check "the installed orvane starts on a free pair of loopback ports" false
fi

# The unit's confinement as far as this machine can apply it without systemd as PID 1: an
# unprivileged user with no capabilities and no way to gain any, a read-only file system,
# private /tmp, IPC and host name. The server must serve all the same, and must be refused a
# port below 1024.
if command -v unshare >/dev/null && command -v setpriv >/dev/null && ((EUID == 0)); then
    confine=(unshare --mount --ipc --uts --propagation private sh -c '
        mount -o remount,bind,ro / && mount -t tmpfs tmpfs /tmp &&
        exec setpriv --reuid=61184 --regid=61184 --clear-groups --no-new-privs \
            --inh-caps=-all --bounding-set=-all "$@"' confined)
    if start_server "${confine[@]}" /usr/bin/orvane; then
        check "confined: udp echo served" \
            orvane-probe udp -p "$echo_port" -n 200 -w 8 --wait 0.5 127.0.0.1
        check "confined: chargen served" \
            orvane-probe chargen -p "$chargen_port" --verify -t 0.5 127.0.0.1
        status=$(grep -E '^(Uid|CapEff|CapBnd|NoNewPrivs)' "/proc/$server_pid/status" | tr -s '\t' ' ' | paste -sd ';')
        root=$(awk '$5 == "/" { print $6 }' "/proc/$server_pid/mountinfo")
        echo "  confined server: $status; / mounted $root"
        check "confined: / is read-only for it" grep -qE '(^|,)ro(,|$)' <<<"$root"
        stop_server
    else
        check "confined: the server starts" false
    fi
    # Unless this host lets anyone bind low ports.
    if (($(sysctl -n net.ipv4.ip_unprivileged_port_start) > 19)); then
    "${confine[@]}" /usr/bin/orvane -e 7 -c 19 </dev/null >/dev/null 2>"${TMPDIR:-/tmp}/orvane-confined.$$"
    low=$?
    check "confined: port 7 refused with status 2 ($(tr -d '\n' <"${TMPDIR:-/tmp}/orvane-confined.$$"))" test $low -eq 2
    rm -f "${TMPDIR:-/tmp}/orvane-confined.$$"
    fi
else
    echo "skipped: the confined run needs root, unshare and setpriv (Debian package util-linux;" \
        "install all the tests need: sudo .ci/install-deps)"
fi

check "dpkg -r removes it" dpkg -r orvane
