#!/usr/bin/env bash
# Runs each example on a fresh emulated board and checks what it does:
#   check.sh EXAMPLE_BIN_DIR [QZ_SIM]
# QZ_SIM is the emulator to run them with (default: qz-sim on the PATH).
# Prints one "ok" or "FAIL" line per check; the exit status is the number
# of failed checks.
set -uo pipefail
bin=${1:?usage: check.sh EXAMPLE_BIN_DIR [QZ_SIM]}
sim=${2:-qz-sim}
data=$(cd "$(dirname "$0")" && pwd)/data
work=$(mktemp -d "${TMPDIR:-/tmp}/qz-examples.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0

ok() { echo "ok - $1"; }
fail() {
  echo "FAIL - $1"
  sed 's/^/    /' "$work/out" "$work/err" 2>/dev/null
  failed=$((failed + 1))
}
new_board() { rm -rf "$work/board" && "$sim" init "$work/board" >/dev/null; }
on_board() { "$sim" run "$work/board" -- "$@" >"$work/out" 2>"$work/err"; }
# The value of "KEY: value" in the section of qz-sim show that starts at SECTION.
shown() { "$sim" show "$work/board" | awk -v sect="$1" -v key="$2" '
  function indent(s) { match(s, /^ */); return RLENGTH }
  $0 == sect { inside = 1; depth = indent($0); next }
  inside && indent($0) <= depth { inside = 0 }
  inside && $1 == key ":" { sub(/^[^:]*: /, ""); print; exit }'; }

# capture: a 100 kHz, 0.5 V sine, triggered rising through 0 V.
new_board
if on_board "$bin/capture" && awk '
  /^#/ { next }
  { n++; t[n] = $1; v[n] = $2 + 0; if ($1 == "0.000") at = n }
  END {
    if (n != 48 || !at || at < 2) exit 1
    if (v[at] < -0.005 || v[at - 1] >= v[at] || v[at - 1] > 0.005) exit 1
    for (i = 1; i <= n; i++) { if (v[i] > max) max = v[i]; if (v[i] < min) min = v[i] }
    if (max < 0.48 || max > 0.52 || min > -0.48 || min < -0.52) exit 1
  }' "$work/out"; then
  ok "capture: 48 samples in volts, rising through 0 V at the trigger, peaks at 0.5 V"
else
  fail "capture"
fi

# arbitrary_csv: the file's period on output 1; a bad file changes nothing.
new_board
if on_board "$bin/arbitrary_csv" "$data/waveform.csv" 2000 0.8 &&
   grep -qx "output 1 plays 256 samples from $data/waveform.csv: 2000 Hz, 0.800 V" "$work/out" &&
   [ "$(shown '  output 1:' enabled)" = yes ] && [ "$(shown '  output 1:' amplitude)" = "0.8 V" ] &&
   [ "$("$sim" show "$work/board" | grep -m1 'shape:')" = "      shape: arbitrary" ]; then
  ok "arbitrary_csv: output 1 plays the 256 samples of the file at 2000 Hz, 0.8 V"
else
  fail "arbitrary_csv"
fi
printf '0.5, 0.25\n# comment\n1.5\n' >"$work/bad.csv"
new_board
before=$("$sim" show "$work/board" | sed '/^  time:/d')
if ! on_board "$bin/arbitrary_csv" "$work/bad.csv" &&
   grep -qx "$work/bad.csv:3: not a sample from -1 to 1: 1.5" "$work/err" &&
   [ "$("$sim" show "$work/board" | sed '/^  time:/d')" = "$before" ]; then
  ok "arbitrary_csv: a sample outside -1..1 is refused with its line, the board untouched"
else
  fail "arbitrary_csv, bad file"
fi

# calibrate: a board off by known amounts, wired as each step asks.
calibrate() {  # ground|wrong: how step 2 is wired
  local step2=$1 line pid from to
  coproc CAL { "$sim" run "$work/board" -- "$bin/calibrate" 1 0.5 5 2>"$work/err"; }
  pid=$CAL_PID
  exec {from}<&"${CAL[0]}" {to}>&"${CAL[1]}"
  : >"$work/out"
  while IFS= read -r line <&"$from"; do
    echo "$line" >>"$work/out"
    case $line in
      "step 1 of 4:"*) "$sim" set "$work/board" in1.source ground ;;
      "step 2 of 4:"*) [ "$step2" = wrong ] || "$sim" set "$work/board" in1.source dc 0.5 ;;
      "step 3 of 4:"*) "$sim" set "$work/board" in1.source dc 5 ;;
      "step 4 of 4:"*) "$sim" set "$work/board" in1.source loopback ;;
    esac >/dev/null
    case $line in "step "*" of 4:"*) echo >&"$to" ;; esac
  done
  exec {from}<&- {to}>&-
  wait "$pid"
}
off_board() {
  new_board
  for setting in "out1.gain 1.03" "out1.offset 15" "in1.gain.lv 0.98" "in1.offset.lv -20"; do
    "$sim" set "$work/board" $setting >/dev/null
  done
}
off_board
if calibrate right && [ "$(grep -c '^step [1-4] stored:' "$work/out")" = 4 ] &&
   awk '/^check:/ { err = $(NF-1) + 0; found = 1 }
        END { exit !(found && err < 0.002 && err > -0.002) }' "$work/out"; then
  ok "calibrate: four steps stored, output 1 at 0.5 V then reads 0.5 V within 2 mV"
else
  fail "calibrate"
fi
off_board
record=$("$sim" show "$work/board" | sed -n '/^calibration:/,$p')
if ! calibrate wrong && grep -q "the board's calibration record is as before" "$work/err" &&
   [ "$("$sim" show "$work/board" | sed -n '/^calibration:/,$p')" = "$record" ]; then
  ok "calibrate: a step that fails (no reference at step 2) puts the old record back"
else
  fail "calibrate, failing step"
fi

# regset: the register set loaded into a chip at 0x20 on bus 1.
new_board
"$sim" attach "$work/board" i2c 1 0x20
if on_board "$bin/regset" "$data/register_chip.xml" &&
   grep -qx 'compare: the device holds every register written' "$work/out" &&
   [ "$(grep -c '^\[qz_i2c\] Addr: ' "$work/out")" = 4 ] &&
   "$sim" i2c "$work/board" 1 0x20 | grep -qx '00: 3c a5 0f 00 00 00 00 00 00 00 00 00 00 00 00 00'; then
  ok "regset: the chip holds the register set, compare agrees, print lists 4 registers"
else
  fail "regset"
fi
new_board
if ! on_board "$bin/regset" "$data/register_chip.xml" &&
   grep -qx 'compare: a register differs or could not be read' "$work/out"; then
  ok "regset: without the chip, compare reports the difference and the exit status says so"
else
  fail "regset, no chip"
fi

exit "$failed"
