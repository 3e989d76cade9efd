# Sourced by the packaging tests. expect_silent WHAT COMMAND...: runs COMMAND and passes when
# it exits with 0 and prints nothing, as lint and verification tools do when content.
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
