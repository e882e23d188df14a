"""How much of a recording is one tone.

  python3 tone.py FILE RATE FREQ   prints "<the tone's share of the signal> <rms>"

FILE is raw 16-bit mono PCM. The share is the tone's power over the signal's whole power: about 1
for a clean sine at FREQ, near 0 for silence, noise or a sine 15 Hz or more away (the window is
0.5 s, so neighbouring tones are resolved). Goertzel over one window; pure Python.
"""
import math
import struct
import sys


def main():
    path, rate, freq = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    data = open(path, "rb").read()
    count = len(data) // 2
    samples = struct.unpack("<%dh" % count, data[: count * 2])
    # Skip the start (the recorder's own start-up) and keep about 0.5 s.
    samples = samples[len(samples) // 4 :][: rate // 2]
    n = len(samples)
    energy = float(sum(x * x for x in samples))
    if n < rate // 10 or energy == 0:
        print("0 0")
        return
    k = 2.0 * math.cos(2.0 * math.pi * freq / rate)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + k * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - k * s1 * s2
    # A sine of amplitude A over n samples gives a power of (A n / 2)^2 and an energy of A^2 n / 2.
    print("%.3f %.1f" % (power * 2.0 / (n * energy), math.sqrt(energy / n)))


main()
