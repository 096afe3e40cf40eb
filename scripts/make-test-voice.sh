#!/usr/bin/env bash
# Makes tests/data/voice.wav, the engine tests' real-voice fixture: a few seconds of synthetic
# speech (espeak-ng) with 50 Hz mains hum and broadband hiss mixed in, 12 kHz mono, 16-bit PCM.
# Needs espeak-ng and sox; only for regenerating the committed file.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../tests/data/voice.wav}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

espeak-ng -v en -s 150 -w "$tmp/speech.wav" \
  "The quick brown fox jumps over the lazy dog. Please call me back when the meeting is over."
# Speech peaks at -6 dB of full scale; hum at -14 dB and hiss at -34 dB, both steady over the file.
sox "$tmp/speech.wav" -r 12000 -c 1 -b 16 "$tmp/speech12.wav" norm -6
dur=$(soxi -D "$tmp/speech12.wav")
sox -R -n -r 12000 -c 1 -b 16 "$tmp/hum.wav" synth "$dur" sine 50 vol 0.2
sox -R -n -r 12000 -c 1 -b 16 "$tmp/hiss.wav" synth "$dur" whitenoise vol 0.02
sox -R -m -v 1 "$tmp/speech12.wav" -v 1 "$tmp/hum.wav" -v 1 "$tmp/hiss.wav" -b 16 "$out"
soxi "$out"
