#!/usr/bin/env python3
"""Writes the rtp_receive target's seeds and the inputs of its regressions:
python3 tests/fuzz/rtp_receive_seeds.py (from the source root)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
AUDIO, VIDEO, RTX, AS_IS = 0, 1, 2, 3


def rtp(pt, seq, ts, ssrc=0, marker=False, ext=b"", payload=b""):
    first = 0x80 | (0x10 if ext else 0)
    header = struct.pack(">BBHII", first, (0x80 if marker else 0) | pt, seq & 0xFFFF,
                         ts & 0xFFFFFFFF, ssrc)
    if ext:
        ext += b"\0" * (-len(ext) % 4)
        header += struct.pack(">HH", 0xBEDE, len(ext) // 4) + ext
    return header + payload


def frame(source, datagram, step_us=0, deafen=False, mute=False):
    shift = 0
    while step_us > 255:
        step_us >>= 1
        shift += 1
    control = source | (4 if deafen else 0) | (8 if mute else 0) | (shift << 4)
    return struct.pack("<BBH", control, step_us, len(datagram)) + datagram


def opus(seq, ts, speaker=True, silence=False):
    # Audio level (id 1) and the speaker element (id 9).
    ext = bytes([0x10, 0x30]) + (bytes([0x90, 0x01]) if speaker else b"")
    payload = b"\xf8\xff\xfe" if silence else b"\x78" + bytes(range(40))
    return rtp(120, seq, ts, ext=ext, payload=payload)


def vp8(seq, ts, key, first=True, last=True, picture=1):
    descriptor = bytes([0x90 if first else 0x80, 0x80, 0x80 | (picture >> 8) & 0x7F,
                        picture & 0xFF])
    body = b""
    if first:
        # Frame tag (bit 0 clear: key frame), start code, 16 x 16.
        body = (bytes([0x10, 0x02, 0x00, 0x9D, 0x01, 0x2A, 16, 0, 16, 0]) if key
                else bytes([0x31, 0x01, 0x00]))
    return rtp(101, seq, ts, marker=last, payload=descriptor + body + bytes(range(24)))


def rtx(seq, original):
    header_end = 12
    return rtp(102, seq, struct.unpack(">I", original[4:8])[0],
               payload=original[2:4] + original[header_end:])


def rtcp(pt, count, body):
    words = (4 + len(body)) // 4 - 1
    return struct.pack(">BBH", 0x80 | count, pt, words) + body


def sender_report(ssrc):
    return rtcp(200, 0, struct.pack(">IIIIII", ssrc, 0xE0000000, 0, 90000, 10, 1000))


def receiver_report(ssrc, media):
    return rtcp(201, 1, struct.pack(">I", ssrc) + struct.pack(">IIIIII", media, 0, 100, 0, 0, 0))


def write(folder, name, frames, under=""):
    path = os.path.join(HERE, folder, "rtp_receive", under)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as out:
        out.write(b"".join(frames))


def seeds():
    write("seeds", "opus_with_speaker", [
        frame(AUDIO, opus(100 + i, 960 * i, silence=i >= 8), 20000) for i in range(12)])
    video = []
    seq = 500
    for n in range(6):
        key = n == 0
        for part in range(3):
            packet = vp8(seq, 3000 * n, key, part == 0, part == 2, picture=n)
            video.append(frame(VIDEO, packet, 33000 if part == 0 else 100))
            if n == 2 and part == 1:
                video.append(frame(RTX, rtx(7000 + n, packet), 20000))
            seq += 1
    write("seeds", "vp8_key_delta_rtx", video)
    nack = rtcp(205, 1, struct.pack(">IIHH", 11, 1001, 500, 0x0003))
    pli = rtcp(206, 1, struct.pack(">II", 11, 1001))
    bye = rtcp(203, 1, struct.pack(">I", 10))
    write("seeds", "rtcp_sr_rr_pli_nack_bye", [
        frame(AS_IS, sender_report(10), 1000), frame(AS_IS, receiver_report(11, 1001), 1000),
        frame(AS_IS, sender_report(11) + pli, 1000), frame(AS_IS, nack, 1000),
        frame(AS_IS, bye, 1000)])


def regressions():
    # Second bytes WebRTC reads as RTCP, on every source.
    rtcp_types = []
    for source in (AUDIO, VIDEO, RTX):
        for second in (64, 72, 95, 192, 193):
            packet = bytearray(rtp(0, 1, 0, payload=bytes(8)))
            packet[1] = second
            rtcp_types.append(frame(source, bytes(packet), 1000))
    write("regressions", "payload_type_read_as_rtcp", rtcp_types)

    # A frame's first packet, numbers stepped more than half a lap past it,
    # then the frame's last packet: unwrapped in two laps.
    for steps, name in ((34, "frame_across_half_a_lap"), (66, "frame_across_a_lap")):
        frames = [frame(VIDEO, vp8(1000, 90000, True, True, False), 1000)]
        for i in range(1, steps + 1):
            frames.append(frame(VIDEO, vp8(1000 + 999 * i, 90000 + 30 * i, False), 100))
        frames.append(frame(VIDEO, vp8(1001, 90000, True, False, True), 100))
        # The same through retransmission.
        last = vp8(1001, 90000, True, False, True)
        frames.append(frame(RTX, rtx(5, last), 100))
        write("regressions", name, frames)

    # The same with the stepping packets sent as retransmissions: what
    # reaches the video stream is the original's number.
    frames = [frame(VIDEO, vp8(1000, 90000, True, True, False), 1000)]
    for i in range(1, 67):
        frames.append(frame(RTX, rtx(5 + i, vp8(1000 + 999 * i, 90000 + 30 * i, False)), 100))
    frames.append(frame(VIDEO, vp8(1001, 90000, True, False, True), 100))
    write("regressions", "frame_across_a_lap_retransmitted", frames)

    # Played on the real clock (real_clock/): frames whose timestamps barely
    # move while time passes bend WebRTC's timing filter to a slope near
    # zero; a frame a second or so of ticks back, inside the arrival-clock
    # window, is then put hours before the clock started.
    base = 0x40000000
    write("regressions", "three_frames_bend_the_timing_filter", [
        frame(VIDEO, vp8(1, base, True, picture=0), 1000),
        frame(VIDEO, vp8(2, base + 1, False, picture=1), 100000),
        frame(VIDEO, vp8(3, base - 135000, True, picture=2), 100000)], under="real_clock")
    write("regressions", "four_frames_and_a_pause_bend_the_timing_filter", [
        frame(VIDEO, vp8(1, base, True, picture=0), 1000),
        frame(VIDEO, vp8(2, base + 1, False, picture=1), 100000),
        frame(VIDEO, vp8(3, base + 2, False, picture=2), 1000000),
        frame(VIDEO, vp8(4, base - 70000, True, picture=3), 100000)], under="real_clock")

    # A frame whose first packet comes only after the listener gave up
    # asking for it (its tenth request, about a second): WebRTC times the
    # frame by it, its timestamp barely moved, and the filter's slope is
    # near zero; a key frame 1.5 s of ticks behind is then put hours back,
    # before a clock that counts from the machine's start.
    write("regressions", "frame_completed_after_its_request_expired", [
        frame(VIDEO, vp8(1, base, True, picture=0), 1000),
        frame(VIDEO, vp8(3, base + 3, False, first=False, last=True, picture=1), 30000),
        frame(VIDEO, vp8(2, base + 3, False, first=True, last=False, picture=1), 1200000),
        frame(VIDEO, vp8(4, base + 110700 - 135000, True, picture=2), 10000)],
        under="real_clock")

    # Frames further back than the machine has been up (6.6 hours of the
    # 90 kHz clock, the most a 32-bit step can say): after a key frame, its
    # delta frame; after a key and a delta frame, a new key frame.
    back = 2**31 - 1
    write("regressions", "delta_frame_before_the_clock_starts", [
        frame(VIDEO, vp8(1, 2**31 + 5000, True, picture=0), 1000),
        frame(VIDEO, vp8(2, 2**31 + 5000 - back, False, picture=1), 33000)])
    write("regressions", "key_frame_before_the_clock_starts", [
        frame(VIDEO, vp8(1, 2**31 + 5000, True, picture=0), 1000),
        frame(VIDEO, vp8(2, 2**31 + 8000, False, picture=1), 33000),
        frame(VIDEO, vp8(3, 2**31 + 8000 - back, True, picture=2), 33000)])


if __name__ == "__main__":
    seeds()
    regressions()
