#!/usr/bin/env python3
"""Measures a demo call: the RTP streams of a capture and the tone of a recording.

  measure.py rtp CAPTURE.pcap     one line per RTP stream: source destination
                                  payload-type packets lost
  measure.py tone FILE            the frequency of the tone in FILE (a 16-bit WAV, or raw
                                  16-bit mono samples at 8 kHz), 0 when it holds none

Only the standard library: the demo runs on a machine that has just been set up.
"""

import statistics
import struct
import sys
from collections import OrderedDict

# RTCP's packet types 200-204 read as RTP payload types 72-76 with the marker bit set.
RTCP_TYPES = range(72, 77)
SIP_STARTS = (b"SIP/", b"INVITE", b"ACK", b"BYE", b"CANCEL", b"REGISTER", b"OPTIONS",
              b"PRACK", b"SUBSCRIBE", b"NOTIFY", b"PUBLISH", b"INFO", b"REFER",
              b"MESSAGE", b"UPDATE")
# Streams shorter than this are stray datagrams that happen to look like RTP.
MIN_PACKETS = 10


def udp_datagrams(path):
    """(source, destination, payload) of each UDP datagram over IPv4 in a classic pcap
    file of Ethernet frames."""
    with open(path, "rb") as stream:
        data = stream.read()
    if len(data) < 24:
        return
    magic = data[:4]
    if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        order = "<"
    elif magic in (b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"):
        order = ">"
    else:
        raise ValueError(f"{path}: not a classic pcap file")
    if struct.unpack(order + "I", data[20:24])[0] != 1:
        raise ValueError(f"{path}: not an Ethernet capture")
    at = 24
    while at + 16 <= len(data):
        captured = struct.unpack(order + "I", data[at + 8:at + 12])[0]
        frame = data[at + 16:at + 16 + captured]
        at += 16 + captured
        datagram = parse_frame(frame)
        if datagram:
            yield datagram


def parse_frame(frame):
    if len(frame) < 14 + 20 + 8 or frame[12:14] != b"\x08\x00":
        return None
    ip = frame[14:]
    header = (ip[0] & 0x0F) * 4
    if ip[0] >> 4 != 4 or ip[9] != 17 or len(ip) < header + 8:
        return None
    # A fragment after the first carries no UDP header.
    if struct.unpack("!H", ip[6:8])[0] & 0x1FFF:
        return None
    total = min(struct.unpack("!H", ip[2:4])[0], len(ip))
    source = ".".join(str(b) for b in ip[12:16])
    destination = ".".join(str(b) for b in ip[16:20])
    sport, dport = struct.unpack("!HH", ip[header:header + 4])
    return (f"{source}:{sport}", f"{destination}:{dport}", ip[header + 8:total])


def is_rtp(payload):
    return (len(payload) >= 12 and payload[0] >> 6 == 2
            and payload[1] & 0x7F not in RTCP_TYPES
            and not payload.startswith(SIP_STARTS))


def rtp_streams(datagrams):
    """[(source, destination, payload type, packets, lost)] per stream (addresses and
    SSRC), in the order they started. Lost: the sequence numbers the stream skipped,
    counted over wrap-arounds; a packet seen twice or late fills no gap twice."""
    streams = OrderedDict()
    for source, destination, payload in datagrams:
        if not is_rtp(payload):
            continue
        sequence = struct.unpack("!H", payload[2:4])[0]
        ssrc = struct.unpack("!I", payload[8:12])[0]
        key = (source, destination, ssrc)
        stream = streams.setdefault(key, {"types": {}, "seen": set(), "last": None,
                                          "extended": 0, "lowest": None, "highest": None})
        kind = payload[1] & 0x7F
        stream["types"][kind] = stream["types"].get(kind, 0) + 1
        if stream["last"] is None:
            extended = sequence
        else:
            # The shortest way round from the last number: forward or back by < 32768.
            step = (sequence - stream["last"]) & 0xFFFF
            if step >= 0x8000:
                step -= 0x10000
            extended = stream["extended"] + step
        stream["last"], stream["extended"] = sequence, extended
        stream["seen"].add(extended)
        if stream["lowest"] is None or extended < stream["lowest"]:
            stream["lowest"] = extended
        if stream["highest"] is None or extended > stream["highest"]:
            stream["highest"] = extended
    result = []
    for (source, destination, _), stream in streams.items():
        packets = sum(stream["types"].values())
        if packets < MIN_PACKETS:
            continue
        # The audio's type: most packets carry it (telephone events come on the side).
        kind = max(stream["types"], key=stream["types"].get)
        expected = stream["highest"] - stream["lowest"] + 1
        result.append((source, destination, kind, packets, expected - len(stream["seen"])))
    return result


def read_samples(path):
    """(samples, rate) of a 16-bit WAV file (its first channel) or of raw 16-bit mono
    samples at 8 kHz."""
    with open(path, "rb") as stream:
        data = stream.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        count = len(data) // 2
        return list(struct.unpack(f"<{count}h", data[:2 * count])), 8000
    at, channels, rate = 12, 0, 8000
    while at + 8 <= len(data):
        chunk, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        body = data[at + 8:]
        if chunk == b"fmt " and size >= 16:
            channels, rate, bits = (struct.unpack("<H", body[2:4])[0],
                                    struct.unpack("<I", body[4:8])[0],
                                    struct.unpack("<H", body[14:16])[0])
            if bits != 16:
                raise ValueError(f"{path}: {bits}-bit samples")
        elif chunk == b"data" and channels:
            # A recorder stopped before it closed the file leaves the size unset.
            length = len(body) if size == 0 or size > len(body) else size
            count = length // 2
            samples = struct.unpack(f"<{count}h", body[:2 * count])
            return list(samples[::channels]), rate
        at += 8 + size + (size & 1)
    raise ValueError(f"{path}: no samples")


def tone_frequency(samples, rate, block_seconds=0.1, quiet=100):
    """The frequency of a steady tone: in each block of sound (RMS above `quiet`), the
    rising zero crossings, placed between samples by linear interpolation, give the
    period; the median over the blocks leaves out the edges of the sound and any gap.
    0 when no block holds a tone."""
    size = int(rate * block_seconds)
    estimates = []
    for start in range(0, len(samples) - size + 1, size):
        block = samples[start:start + size]
        mean = sum(block) / size
        values = [v - mean for v in block]
        if (sum(v * v for v in values) / size) ** 0.5 < quiet:
            continue
        crossings = [i - 1 + values[i - 1] / (values[i - 1] - values[i])
                     for i in range(1, size) if values[i - 1] < 0 <= values[i]]
        if len(crossings) >= 3:
            estimates.append(rate * (len(crossings) - 1) / (crossings[-1] - crossings[0]))
    return statistics.median(estimates) if estimates else 0.0


def main(arguments):
    if len(arguments) != 2 or arguments[0] not in ("rtp", "tone"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        if arguments[0] == "rtp":
            for stream in rtp_streams(udp_datagrams(arguments[1])):
                print(*stream)
        else:
            print(f"{tone_frequency(*read_samples(arguments[1])):.1f}")
    except (OSError, ValueError, struct.error) as error:
        print(f"measure.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
