#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The licence, in the two places it is given: LICENSE in the source tree and the Debian
# copyright file that the package installs. The copyright file must be in Debian's
# machine-readable format, name the licence by its SPDX name, and give word for word the
# terms and the holder of LICENSE, so that the two cannot drift apart.
# Usage: licence_test.sh SOURCE_DIR
set -uo pipefail
src=$1
licence=$src/LICENSE copyright=$src/packaging/copyright
failed=0
check() {
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAIL: $what"
        failed=1
    fi
}

check "LICENSE exists" test -s "$licence"
check "LICENSE is the BSD 2-Clause License" grep -qx 'BSD 2-Clause License' "$licence"
# "Copyright (c) 2026, The Orvane developers" -> "2026 The Orvane developers"
holder=$(sed -nE 's/^Copyright \(c\) ([0-9, -]+), (.+)$/\1 \2/p' "$licence")
check "LICENSE names the year and the holder ('$holder')" test -n "$holder"

check "the copyright file is in the machine-readable format" \
    test "$(head -1 "$copyright")" = \
    'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/'

# The paragraph of the files, and the stand-alone paragraph of the licence's terms.
files_paragraph=$(awk '/^Files: \*$/ { on = 1 } on && /^$/ { exit } on' "$copyright")
check "every file is under BSD-2-Clause" grep -qx 'License: BSD-2-Clause' <<<"$files_paragraph"
check "the copyright file names the holder of LICENSE ('$holder')" \
    grep -qxF "Copyright: $holder" <<<"$files_paragraph"
# The terms as the format writes them in the second licence paragraph (indented by one
# blank, a lone '.' for an empty line), back in plain text.
terms=$(awk '/^License: BSD-2-Clause$/ { n++ } n == 2 && !/^License:/ {
                 if (!/^ /) exit; sub(/^ /, ""); if ($0 == ".") $0 = ""; print }' "$copyright")
licence_terms=$(sed -n '/^Redistribution and use/,$p' "$licence")
check "the copyright file gives the terms of LICENSE word for word" \
    test "$terms" = "$licence_terms"
if [[ $terms != "$licence_terms" ]]; then
    diff <(echo "$licence_terms") <(echo "$terms") | sed 's/^/  | /'
fi

# Every source file says its licence at the top, where a reader of that file alone finds it.
unmarked=$(cd "$src" && git ls-files 2>/dev/null |
    grep -E '(\.(cpp|h|c|py|sh|bash)|CMakeLists\.txt)$|^\.ci/|^bench/run$|^tests/path/testbed$|^tests/fuzz/run$|^packaging/(completion|maintainer-scripts)/' |
    grep -v '/corpus/' | while read -r f; do
        head -3 "$f" | grep -q 'SPDX-License-Identifier: BSD-2-Clause' || echo "$f"
    done)
check "every source file carries SPDX-License-Identifier: BSD-2-Clause" test -z "$unmarked"
[[ -n $unmarked ]] && sed 's/^/  | /' <<<"$unmarked"
exit $failed
