#!/usr/bin/env python3
"""The emulated gateway's time client: "vsntp.py SERVER" asks SERVER by SNTP
and sets the clock; prints nothing when it did, the reason when not."""

import socket
import struct
import sys
import time

NTP_EPOCH = 2208988800


def main():
    server = sys.argv[-1]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(5)
    try:
        s.sendto(b"\x23" + bytes(47), (server, 123))  # version 4, client
        data, _ = s.recvfrom(512)
    except OSError as e:
        print("vsntp: no time from %s: %s" % (server, e))
        return 1
    if len(data) < 48:
        print("vsntp: short answer from %s" % server)
        return 1
    seconds, fraction = struct.unpack("!II", data[40:48])
    time.clock_settime(time.CLOCK_REALTIME, seconds - NTP_EPOCH + fraction / 2**32)
    return 0


if __name__ == "__main__":
    sys.exit(main())
