#!/usr/bin/env bash
# Makes examples/demo-voice.wav: a few seconds of synthetic speech spoiled by 50 Hz mains hum
# (with its third harmonic) and broadband hiss, 16 kHz mono 16-bit. The WAV is committed; this
# script is only needed to make it again (needs espeak-ng and sox).
set -euo pipefail
cd "$(dirname "$0")/.."
out=examples/demo-voice.wav
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

rate=16000
espeak-ng -v en-gb -s 150 -w "$tmp/speech-raw.wav" \
  "This is the Sonvar demo. The hum and the hiss should be gone."
# Speech at a normal level, padded with a little silence at both ends.
sox "$tmp/speech-raw.wav" -r $rate -c 1 -b 16 "$tmp/speech.wav" norm -6 pad 0.3 0.4
len=$(soxi -D "$tmp/speech.wav")
# -R: repeatable noise, so the file is the same on every run.
sox -R -n -r $rate -c 1 -b 16 "$tmp/hum.wav" synth "$len" sine 50 sine 150 remix 1v0.08,2v0.025
sox -R -n -r $rate -c 1 -b 16 "$tmp/hiss.wav" synth "$len" whitenoise vol 0.015
sox -R -m -v 1 "$tmp/speech.wav" -v 1 "$tmp/hum.wav" -v 1 "$tmp/hiss.wav" -b 16 "$out" trim 0 "$len"
soxi "$out" | grep -E 'Sample Rate|Duration|Precision'
