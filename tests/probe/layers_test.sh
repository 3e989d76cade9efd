#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Keeps the probe's layers: its includes run one way, main -> run -> report -> measure -> cli,
# and the folders below run/ include no operating-system header, only the C++ standard library
# (and the socket error texts the server prints too).
#
#   layers_test.sh SOURCE_DIR
#
# Prints every include that breaks the rule, with its file and line, and fails if there is one.
set -u
root=${1:?usage: layers_test.sh SOURCE_DIR}
cd "$root/probe" || exit 2

# A folder's place in the order: a file may include its own folder's headers and those of the
# folders below it.
rank() {
  case $1 in
    cli) echo 0 ;;
    measure) echo 1 ;;
    report) echo 2 ;;
    run) echo 3 ;;
    main) echo 4 ;;
    *) echo -1 ;;
  esac
}

# Project headers an OS-free folder may include besides the probe's own.
os_free_extras='^(control/sock_error_text\.h|platform/socket_errors\.h)$'

faults=0
fault() {
  echo "$1:$2: $3"
  faults=$((faults + 1))
}

files=$(find . -name '*.h' -o -name '*.cpp' | sed 's|^\./||' | sort)
[ -n "$files" ] || { echo "no sources under $root/probe"; exit 2; }
for file in $files; do
  case $file in
    */*) folder=${file%%/*} ;;
    *) folder=main ;;
  esac
  own=$(rank "$folder")
  if [ "$own" -lt 0 ]; then
    fault "$file" 1 "a folder outside the layers: add it to the order in this test and in docs/development.md"
    continue
  fi
  while IFS=: read -r line text; do
    if [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<([^>]+)\> ]]; then
      header=${BASH_REMATCH[1]}
      # Below run/, only the standard library's own headers: no ".h", no folder, no signals;
      # and two libraries that are data and parsing alone, the monitor's YAML reader and
      # Prometheus's metric families (the part that serves them over HTTP, its exposer, talks
      # to sockets and belongs to run/).
      if [ "$own" -lt 3 ] && [[ $header == */* || $header == *.h || $header == csignal ]] &&
        ! [[ $header == yaml-cpp/* || ($header == prometheus/* && $header != prometheus/exposer.h) ]]; then
        fault "$file" "$line" "<$header>: a system header in an OS-free folder (probe/$folder)"
      fi
    elif [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
      header=${BASH_REMATCH[1]}
      if [[ $header =~ ^probe/([a-z_]+)/[^/]+$ ]]; then
        theirs=$(rank "${BASH_REMATCH[1]}")
        if [ "$theirs" -lt 0 ] || [ "$theirs" -eq 4 ]; then
          fault "$file" "$line" "\"$header\": not a layer of the probe"
        elif [ "$theirs" -gt "$own" ]; then
          fault "$file" "$line" "\"$header\": runs back up from probe/$folder to probe/${BASH_REMATCH[1]}"
        fi
      elif [ "$own" -lt 3 ] && ! [[ $header =~ $os_free_extras ]]; then
        fault "$file" "$line" "\"$header\": outside the probe's OS-free layers (probe/$folder)"
      elif [ "$own" -ge 3 ] && [[ $header == probe/* || $header != */* ]]; then
        fault "$file" "$line" "\"$header\": name a probe header by its folder, probe/<layer>/<file>"
      fi
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include' "$file")
done

if [ "$faults" -gt 0 ]; then
  echo "$faults include(s) break the probe's layers (main -> run -> report -> measure -> cli)"
  exit 1
fi
echo "probe layers hold: $(echo "$files" | wc -l) files"
