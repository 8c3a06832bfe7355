#!/usr/bin/env bash
# Compares the probe's results on the kernel and on the emulator:
#   compare.sh KERNEL_RESULTS EMULATOR_RESULTS DIFFERENCES
# Prints a table of every probe whose line differs, with the reason the
# differences file gives for it. Fails when a difference is not listed there
# or when a run lacks probes; a listed probe that no longer differs is named
# so that its line can go.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: compare.sh KERNEL_RESULTS EMULATOR_RESULTS DIFFERENCES" >&2; exit 2; }
awk '
  FILENAME == ARGV[1] { kernel[$1] = $2 " " $3 " " $4; order[++n] = $1; next }
  FILENAME == ARGV[2] { emulator[$1] = $2 " " $3 " " $4; if (!($1 in kernel)) order[++n] = $1; next }
  /^[ \t]*(#|$)/ { next }
  {
    id = $1; sub(/^[^ \t]+[ \t]+/, "")
    if (id in reason) { printf "differences: %s is listed twice\n", id; bad = 1 }
    reason[id] = $0
  }
  END {
    fmt = "%-36s | %-28s | %-28s | %s\n"
    printf fmt, "probe", "kernel", "emulator", "reason"
    for (i = 1; i <= n; i++) {
      id = order[i]
      k = (id in kernel) ? kernel[id] : "(missing)"
      e = (id in emulator) ? emulator[id] : "(missing)"
      if (k == e) continue
      differ++
      if (id in reason) { listed++; why = reason[id] }
      else { why = "NOT LISTED: an emulator fault"; bad = 1 }
      if (k == "(missing)" || e == "(missing)") bad = 1
      printf fmt, id, k, e, why
      seen[id] = 1
    }
    for (id in reason)
      if (!(id in seen)) printf "note: %s is listed but no longer differs\n", id
    printf "%d probes, %d differ, %d of them listed\n", n, differ, listed
    exit bad
  }
' "$1" "$2" "$3"
