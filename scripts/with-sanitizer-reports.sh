#!/usr/bin/env bash
# Runs a command with the sanitizers' reports of every process it starts written to files rather
# than to each process's standard error, and fails when any process wrote one, printing them all.
# For suites whose processes' output nobody reads to the end: the end-to-end tests launch the app
# many times through WebKitWebDriver, and a report of one of those launches would otherwise pass
# unseen. CTest runs the end-to-end suite of a HUB_SANITIZE build through this.
#
#   scripts/with-sanitizer-reports.sh COMMAND [ARGS...]
#
# Exits with the command's status, or 1 when that is 0 and a report was written.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi

reports=$(mktemp -d "${TMPDIR:-/tmp}/hub-sanitizer-reports.XXXXXX")
trap 'rm -rf "$reports"' EXIT
# A later option of the same name overrides an earlier one; each process appends its id.
for options in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS; do
  export "$options=${!options:+${!options}:}log_path=$reports/report"
done

status=0
"$@" || status=$?

written=0
for report in "$reports"/report.*; do
  [ -e "$report" ] || continue
  written=$((written + 1))
  echo "== sanitizer report $(basename "$report"):" >&2
  cat "$report" >&2
done
if [ "$written" -gt 0 ]; then
  echo "with-sanitizer-reports: $written process(es) wrote a sanitizer report" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
