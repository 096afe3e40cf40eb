#!/usr/bin/env bash
# What `make run` does after building: cleans the demo recording with the telephone profile,
# plots the profile's response, and says what happened.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
in=examples/demo-voice.wav
profile=examples/telephone.ini
out=$build/demo-clean.wav
plot=$build/demo-response.svg

for f in "$build/sonvar" "$in" "$profile"; do
  [ -e "$f" ] || { echo "run-demo: missing $f (run 'make run' from the top of the tree)" >&2; exit 1; }
done

rate=$(soxi -r "$in")
summary=$("$build/sonvar" process "$in" "$out" --profile "$profile")
"$build/sonvar" response --profile "$profile" --rate "$rate" -o "$plot" >/dev/null

# RMS level of the first 0.25 s, where the recording holds only hum and hiss.
noise_db() { sox "$1" -n trim 0 0.25 stats 2>&1 | awk '/^RMS lev dB/ {print $4}'; }

echo
echo "Sonvar demo"
echo "  cleaned   $in ($(soxi -d "$in"), $rate Hz) with $profile"
echo "  levels    ${summary##*"$out": }"
echo "  noise     $(noise_db "$in") dBFS before the voice starts -> $(noise_db "$out") dBFS"
echo "  files     $out    (listen: play $out, or aplay / ffplay)"
echo "            $plot   (the filter's response; open it in a browser)"
