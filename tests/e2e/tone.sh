# How much of a recording is one tone: tone_share FILE RATE FREQ prints "<share> <rms>".
#
# FILE is raw 16-bit little-endian mono PCM. The share is the tone's power over the signal's whole
# power: about 1 for a clean sine at FREQ, near 0 for silence, noise or a sine 15 Hz or more away
# (the window is 0.5 s, so neighbouring tones are resolved). Goertzel over one window, after
# skipping the first quarter of the recording (the recorder's own start-up). od and awk rather than
# Python: they start at once on a busy machine.
tone_share() {
  local file=$1 rate=$2 freq=$3 count
  count=$(($(stat -c %s "$file") / 2))
  od -An -v -td2 -w2 "$file" | awk -v rate="$rate" -v freq="$freq" -v skip=$((count / 4)) -v n=$((rate / 2)) '
    BEGIN { k = 2 * cos(2 * 3.141592653589793 * freq / rate); s1 = 0; s2 = 0; used = 0; energy = 0 }
    NR > skip && used < n {
      x = $1 + 0; s0 = x + k * s1 - s2; s2 = s1; s1 = s0; energy += x * x; used++
    }
    END {
      if (used < rate / 10 || energy == 0) { print "0 0"; exit }
      power = s1 * s1 + s2 * s2 - k * s1 * s2
      # A sine of amplitude A over n samples: power (A n / 2)^2, energy A^2 n / 2.
      printf "%.3f %.1f\n", power * 2 / (used * energy), sqrt(energy / used)
    }'
}
