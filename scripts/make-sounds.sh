#!/usr/bin/env bash
# Synthesises the application's own notification sounds with sox into resources/sounds/:
# 16-bit stereo WAV at 44100 Hz with fixed lengths in frames (the player converts them to the
# engine rate). The output is deterministic (no dither), so re-running it reproduces the files.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/resources/sounds"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"

rate=44100
# tone FILE SECONDS SYNTH-ARGS... : one faded note (or chord), stereo, 16 bit.
tone() {
    local file=$1 seconds=$2; shift 2
    sox -D -n -r $rate -b 16 -c 2 "$file" synth "$seconds" "$@" fade h 0.005 "$seconds" 0.04 gain -n -3
}
silence() {
    sox -D -n -r $rate -b 16 -c 2 "$1" trim 0 "$2"
}
# finish FRAMES NAME PARTS...: join the parts and cut or pad to exactly FRAMES frames.
finish() {
    local frames=$1 name=$2; shift 2
    sox -D "$@" -b 16 "$tmp/joined.wav"
    sox -V1 -D "$tmp/joined.wav" -b 16 "$out/$name" pad 0 "${frames}s" trim 0 "${frames}s"
}

# Presence: a rising pair of notes when a contact arrives, a falling pair when one leaves (0.48 s).
tone "$tmp/a.wav" 0.24 sine 659.25 sine 1318.5
tone "$tmp/b.wav" 0.24 sine 987.77 sine 1975.5
finish 21168 in-sound.wav "$tmp/a.wav" "$tmp/b.wav"
finish 21168 out-sound.wav "$tmp/b.wav" "$tmp/a.wav"

# Calling: two soft double rings with pauses, looped while a call waits for an answer (4.64 s).
tone "$tmp/ring.wav" 0.4 sine 440 sine 480
silence "$tmp/gap.wav" 0.2
silence "$tmp/pause.wav" 1.32
finish 204624 calling-sound.wav "$tmp/ring.wav" "$tmp/gap.wav" "$tmp/ring.wav" "$tmp/pause.wav" \
    "$tmp/ring.wav" "$tmp/gap.wav" "$tmp/ring.wav" "$tmp/pause.wav"

# Ringtones for invitations (1.95 s each): four short melodies.
melody() {
    local name=$1; shift
    local parts=() i=0
    for note in "$@"; do
        tone "$tmp/m$i.wav" 0.24 sine "$note" sine "$(awk "BEGIN { print $note * 2 }")"
        parts+=("$tmp/m$i.wav")
        i=$((i + 1))
    done
    silence "$tmp/tail.wav" 0.1
    parts+=("$tmp/tail.wav")
    finish 85995 "$name" "${parts[@]}"
}
melody call-sound-1.wav 523.25 659.25 783.99 1046.5 783.99 659.25 523.25
melody call-sound-2.wav 587.33 739.99 880 587.33 739.99 880 1174.66
melody call-sound-3.wav 783.99 659.25 783.99 659.25 783.99 659.25 523.25
melody call-sound-4.wav 440 554.37 659.25 880 659.25 880 1108.73

for f in "$out"/*.wav; do
    printf '%s: %s frames\n' "$(basename "$f")" "$(soxi -s "$f")"
done
