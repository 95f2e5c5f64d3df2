#!/usr/bin/env python3
"""A small SNTP server for the emulated gateway's time client: answers every
request with this machine's clock (stratum 2). Runs inside the scenario's
network namespace; exits after --max-life seconds."""

import argparse
import socket
import struct
import time

NTP_EPOCH = 2208988800  # seconds from 1900 to 1970


def stamp(t):
    return struct.pack("!II", int(t) + NTP_EPOCH, int((t % 1) * 2**32))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=123)
    parser.add_argument("--log", required=True, help="one line per answered request")
    parser.add_argument("--max-life", type=float, default=900)
    args = parser.parse_args()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((args.listen, args.port))
    end = time.monotonic() + args.max_life
    while time.monotonic() < end:
        s.settimeout(max(0.1, end - time.monotonic()))
        try:
            data, peer = s.recvfrom(512)
        except socket.timeout:
            continue
        if len(data) < 48:
            continue
        received = time.time()
        version = (data[0] >> 3) & 7
        header = struct.pack("!BBbb", (version << 3) | 4, 2, 4, -20)  # server, stratum 2
        reply = (header + struct.pack("!II", 0, 0) + b"LOCL" + stamp(received)
                 + data[40:48] + stamp(received) + stamp(time.time()))
        s.sendto(reply, peer)
        with open(args.log, "a", encoding="utf-8") as f:
            f.write("%.3f %s\n" % (received, peer[0]))


if __name__ == "__main__":
    main()
