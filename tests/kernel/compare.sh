#!/usr/bin/env bash
# Compares the probe's results on the kernel and on the emulator:
#   compare.sh KERNEL_RESULTS EMULATOR_RESULTS DIFFERENCES KERNEL
# Prints a table of every probe whose line differs, with the reason the
# differences file gives for it. Fails when a difference is not listed there
# (for every kernel, or for KERNEL: its version 6.1.0-61 or its release
# 6.1.0-61-amd64) or when a run lacks probes; a listed probe that no longer
# differs is named so that its line can go.
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: compare.sh KERNEL_RESULTS EMULATOR_RESULTS DIFFERENCES KERNEL" >&2; exit 2; }
awk -v release="$4" '
  BEGIN { version = release; sub(/-[a-z][a-z0-9]*$/, "", version) }
  FILENAME == ARGV[1] { kernel[$1] = $2 " " $3 " " $4; order[++n] = $1; next }
  FILENAME == ARGV[2] { emulator[$1] = $2 " " $3 " " $4; if (!($1 in kernel)) order[++n] = $1; next }
  /^[ \t]*(#|$)/ { next }
  # "[6.1.0-50,6.1.0-50-armmp] PROBE REASON": only for those kernels.
  /^\[/ {
    kernels = $1; gsub(/[][]/, "", kernels)
    if (!index("," kernels ",", "," version ",") && !index("," kernels ",", "," release ",")) next
    sub(/^[^ \t]+[ \t]+/, "")
  }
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
    printf "%d probes, %d differ, %d of them listed (linux %s)\n", n, differ, listed, release
    exit bad
  }
' "$1" "$2" "$3"
