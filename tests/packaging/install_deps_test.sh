#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# .ci/install-deps, with dpkg-query and apt-get replaced by stand-ins that report the packages
# named in MISSING as not installed and record what apt-get is asked: it must install exactly
# what is missing of what the tests need, refresh the package lists first, and touch nothing
# on a machine that has everything.
# Usage: install_deps_test.sh SOURCE_DIR
set -uo pipefail
src=$1
stubs=$(mktemp -d)
trap 'rm -rf "$stubs"' EXIT
cat >"$stubs/dpkg-query" <<'STUB'
#!/usr/bin/env bash
package=${!#}
[[ " $MISSING " == *" $package "* ]] && exit 1
printf 'install ok installed'
STUB
cat >"$stubs/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "apt-get $*" >>"$APT_LOG"
STUB
chmod +x "$stubs/dpkg-query" "$stubs/apt-get"

# arguments | missing | what apt-get is asked, calls separated by ';' | exit status
cases=(
  '|||0'
  '|bash-completion lintian|apt-get update -qq;apt-get install -y -qq bash-completion lintian|0'
  '|nftables valgrind|apt-get update -qq;apt-get install -y -qq nftables|0'
  '|llvm clang||0'
  '--sanitizers|llvm|apt-get update -qq;apt-get install -y -qq llvm|0'
  '--sanitizers|||0'
  '--bogus|lintian||1'
)
failed=0
for case in "${cases[@]}"; do
  IFS='|' read -r args missing want status <<<"$case"
  # Without root it may only say what is missing.
  if ((EUID != 0)) && [[ -n $want ]]; then
    want='' status=1
  fi
  : >"$stubs/log"
  # shellcheck disable=SC2086 # the arguments are words
  MISSING=$missing APT_LOG=$stubs/log INSTALL_DEPS_POLICY_RC_D=$stubs/policy-rc.d PATH=$stubs:$PATH "$src/.ci/install-deps" $args \
    >"$stubs/out" 2>&1
  got_status=$?
  got=$(paste -sd ';' "$stubs/log")
  if [[ $got != "$want" || $got_status != "$status" ]]; then
    echo "FAIL: install-deps ${args:-(no arguments)} with ${missing:-nothing} missing:"
    echo "  apt-get asked: '${got}' (want '${want}'), exit status $got_status (want $status)"
    sed 's/^/  | /' "$stubs/out"
    failed=1
  else
    echo "ok: install-deps ${args:-(no arguments)} with ${missing:-nothing} missing"
  fi
done
exit $failed
