#!/usr/bin/env python3
"""The demo's measuring helper (scripts/demo.d/measure.py) on small made-up inputs: the
packets and loss it counts per RTP stream of a capture (gaps, sequence wrap-around,
duplicates and late packets, RTCP and SIP left out) and the tone it finds in a recording
(silence around and within the sound, WAV and raw input). The real call is
test_demo_e2e's."""

import math
import os
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.environ.get(
    "VIDIV_DEMO_HELPERS",
    os.path.join(os.path.dirname(__file__), "..", "..", "..", "scripts", "demo.d")))
import measure  # noqa: E402

PHONE = ("10.77.0.10", 5004)
FAR = ("10.77.0.20", 10200)


def rtp(sequence, ssrc=0x1234, kind=0):
    return struct.pack("!BBHII", 0x80, kind, sequence & 0xFFFF, 160 * sequence, ssrc) + bytes(160)


def address(text):
    return bytes(int(part) for part in text.split("."))


def frame(source, destination, payload):
    """An Ethernet frame carrying `payload` in UDP over IPv4."""
    udp = struct.pack("!HHHH", source[1], destination[1], 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                     address(source[0]), address(destination[0])) + udp
    return bytes(6) + bytes(6) + b"\x08\x00" + ip


def pcap(frames):
    data = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)
    for number, body in enumerate(frames):
        data += struct.pack("<IIII", number, 0, len(body), len(body)) + body
    return data


def streams_of(frames):
    with tempfile.NamedTemporaryFile(suffix=".pcap") as file:
        file.write(pcap(frames))
        file.flush()
        return measure.rtp_streams(measure.udp_datagrams(file.name))


def sine(frequency, seconds, rate=8000, amplitude=8000):
    return [int(amplitude * math.sin(2 * math.pi * frequency * i / rate))
            for i in range(int(seconds * rate))]


class RtpStreams(unittest.TestCase):
    def test_packets_and_loss(self):
        cases = [
            ("in order", list(range(100, 150)), 50, 0),
            ("two gaps", [n for n in range(100, 150) if n not in (110, 120, 121)], 47, 3),
            ("across the wrap", [(65520 + n) & 0xFFFF for n in range(40)], 40, 0),
            ("gap across the wrap", [(65530 + n) & 0xFFFF for n in range(40) if n != 6], 39, 1),
            # A copy or a late packet fills no gap twice and opens none.
            ("duplicate and late", list(range(20)) + [19, 15] + list(range(20, 30)), 32, 0),
            ("late across the wrap",
             [65533, 65534, 0, 65535, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11], 15, 0),
        ]
        for name, sequences, packets, lost in cases:
            with self.subTest(name):
                found = streams_of([frame(PHONE, FAR, rtp(n)) for n in sequences])
                self.assertEqual(found, [("10.77.0.10:5004", "10.77.0.20:10200", 0, packets, lost)])

    def test_each_direction_and_source_apart_and_non_rtp_left_out(self):
        frames = []
        for n in range(20):
            frames.append(frame(PHONE, FAR, rtp(n, kind=8)))
            frames.append(frame(FAR, PHONE, rtp(500 + 2 * n, ssrc=7, kind=8)))  # every other
            # RTCP (a sender report), SIP and a telephone event of the same stream.
            frames.append(frame(PHONE, FAR, struct.pack("!BBHI", 0x80, 200, 6, 1) + bytes(20)))
            frames.append(frame(PHONE, ("10.77.0.1", 5060), b"SIP/2.0 200 OK\r\n" + bytes(20)))
        frames.append(frame(PHONE, FAR, rtp(20, kind=101)))
        self.assertEqual(streams_of(frames), [
            ("10.77.0.10:5004", "10.77.0.20:10200", 8, 21, 0),
            ("10.77.0.20:10200", "10.77.0.10:5004", 8, 20, 19),
        ])

    def test_a_few_stray_datagrams_are_no_stream(self):
        self.assertEqual(streams_of([frame(PHONE, FAR, rtp(n)) for n in range(5)]), [])

    def test_a_file_that_is_no_capture_is_refused(self):
        with tempfile.NamedTemporaryFile() as file:
            file.write(b"not a capture at all, just text")
            file.flush()
            with self.assertRaises(ValueError):
                list(measure.udp_datagrams(file.name))


class Tone(unittest.TestCase):
    def test_frequency(self):
        silence = [0] * 4000
        noise = [(-1) ** i * 20 for i in range(4000)]  # below the level of sound
        cases = [
            ("plain", sine(440, 2), 440),
            ("silence before, within and after", silence + sine(1000, 1) + silence
             + sine(1000, 1) + noise, 1000),
            ("odd frequency", sine(1234.5, 1.5), 1234.5),
            ("quiet", sine(700, 1, amplitude=400), 700),
        ]
        for name, samples, expected in cases:
            with self.subTest(name):
                self.assertAlmostEqual(measure.tone_frequency(samples, 8000), expected, delta=0.5)

    def test_no_sound_is_no_tone(self):
        for samples in ([], [0] * 16000, [(-1) ** i * 20 for i in range(16000)]):
            self.assertEqual(measure.tone_frequency(samples, 8000), 0)

    def test_reads_wav_and_raw(self):
        samples = sine(1000, 1, rate=16000)
        stereo = b"".join(struct.pack("<hh", s, -s) for s in samples)
        wav = (b"RIFF" + struct.pack("<I", 36 + len(stereo)) + b"WAVEfmt "
               + struct.pack("<IHHIIHH", 16, 1, 2, 16000, 64000, 4, 16)
               + b"data" + struct.pack("<I", len(stereo)) + stereo)
        tone = sine(440, 1)
        raw = struct.pack(f"<{len(tone)}h", *tone)
        for name, data, rate, frequency in (("stereo WAV", wav, 16000, 1000),
                                            ("raw 8 kHz", raw, 8000, 440)):
            with self.subTest(name), tempfile.NamedTemporaryFile() as file:
                file.write(data)
                file.flush()
                read, read_rate = measure.read_samples(file.name)
                self.assertEqual(read_rate, rate)
                self.assertAlmostEqual(measure.tone_frequency(read, read_rate), frequency,
                                       delta=0.5)


if __name__ == "__main__":
    unittest.main()
