#!/usr/bin/env bash
# Compiles each source with a compiler command, JOBS at a time, and fails listing the sources
# that do not compile, each with the compiler's messages.
#   windows_build_check.sh JOBS SOURCE_ROOT COMPILER [FLAGS...] -- SOURCES...
set -u
jobs=$1 root=$2
shift 2
command=()
while [[ $1 != -- ]]; do
    command+=("$1")
    shift
done
shift
logs=$(mktemp -d) || exit 1
trap 'rm -rf "$logs"' EXIT

log_of() { printf '%s/%s.log' "$logs" "${1//\//_}"; }

running=0
for source in "$@"; do
    if ((running >= jobs)); then
        wait -n
        running=$((running - 1))
    fi
    ("${command[@]}" "$root/$source" >"$(log_of "$source")" 2>&1 ||
        touch "$(log_of "$source").failed") &
    running=$((running + 1))
done
wait

failed=()
for source in "$@"; do
    if [[ -e $(log_of "$source").failed ]]; then failed+=("$source"); fi
done
if ((${#failed[@]})); then
    for source in "${failed[@]}"; do
        echo "== $source"
        cat "$(log_of "$source")"
    done
    echo "${#failed[@]} of $# sources do not compile for Windows: ${failed[*]}"
    exit 1
fi
echo "all $# sources compile for Windows"
