# SPDX-License-Identifier: BSD-2-Clause
# Sourced by the packaging tests, with $src set to the source tree: loads bash-completion and
# the two completion scripts, and defines complete_line. Without bash-completion it says so
# and sets completion_available to 0.

bash_completion=/usr/share/bash-completion/bash_completion
completion_available=0
if [[ -r $bash_completion ]]; then
    # shellcheck source=/dev/null
    source "$bash_completion"
    source "$src/packaging/completion/orvane"
    source "$src/packaging/completion/orvane-probe"
    completion_available=1
else
    echo "bash-completion is not installed (Debian package bash-completion): the completion is" \
        "left out; install all the tests need: sudo .ci/install-deps"
fi

# Prints, one a line and sorted, what Tab offers at the end of a command line, through the
# function that "complete" registered for its command. The line is split into words as
# readline splits it: at blanks, and "--opt=value" into "--opt", "=" and "value".
complete_line() {
    local line=$1 word
    COMP_WORDS=()
    read -ra words <<<"$line"
    [[ $line == *' ' || -z $line ]] && words+=('')
    for word in "${words[@]}"; do
        if [[ $word == --*=* ]]; then
            COMP_WORDS+=("${word%%=*}" '=' "${word#*=}")
        else
            COMP_WORDS+=("$word")
        fi
    done
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    local registration function
    registration=$(complete -p "${COMP_WORDS[0]}" 2>/dev/null) || return 1
    function=$(sed -E 's/.*-F ([^ ]+).*/\1/' <<<"$registration")
    "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | sort -u
    return 0
}
