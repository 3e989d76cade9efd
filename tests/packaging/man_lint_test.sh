#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The manual pages as their readers' tools see them: mandoc's lint reports nothing above style
# level, and man renders them at 80 columns without a warning.
# Usage: man_lint_test.sh PAGE...
set -uo pipefail
if ! command -v mandoc >/dev/null && ! command -v man >/dev/null; then
    echo "skipped: neither mandoc nor man is installed (Debian packages mandoc and man-db);" \
        "install all the tests need: sudo .ci/install-deps"
    exit 77
fi
source "$(dirname "$0")/lib.bash"
render_at_80_columns() { LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$1" >/dev/null; }
failed=0
for page in "$@"; do
    if command -v mandoc >/dev/null; then
        expect_silent "mandoc -T lint -W warning $page" mandoc -T lint -W warning "$page" || failed=1
    fi
    if command -v man >/dev/null; then
        expect_silent "man --warnings -l $page at 80 columns" render_at_80_columns "$page" || failed=1
    fi
done
exit $failed
