#!/usr/bin/env python3
"""An HTTP/2 server over TLS on loopback that gives every request the same
answer, chosen on its command line: what a client meets when the peer is a
proxy, a balancer or a misconfigured service rather than the gRPC service it
asked for. Prints its port on the first line of its output, then serves until
it is killed or --limit seconds have passed.

  h2answer.py --cert server.pem --key server.key --status 503
              [--header name=value ...] [--body-hex HEX] [--trailer name=value ...]
"""
import argparse
import select
import socket
import ssl
import threading
import time

import h2.config
import h2.connection
import h2.events


def pairs(items):
    out = []
    for item in items:
        name, _, value = item.partition("=")
        out.append((name.lower(), value))
    return out


def answer(conn, stream, args):
    headers = [(":status", str(args.status))] + pairs(args.header)
    body = bytes.fromhex(args.body_hex)
    trailers = pairs(args.trailer)
    conn.send_headers(stream, headers, end_stream=not body and not trailers)
    if body:
        conn.send_data(stream, body, end_stream=not trailers)
    if trailers:
        conn.send_headers(stream, trailers, end_stream=True)


def serve(tls, args):
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    tls.sendall(conn.data_to_send())
    while True:
        data = tls.recv(65536)
        if not data:
            return
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.DataReceived):
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                answer(conn, event.stream_id, args)
        tls.sendall(conn.data_to_send())


def connection(raw, context, args):
    raw.settimeout(10)
    try:
        with context.wrap_socket(raw, server_side=True) as tls:
            serve(tls, args)
    except (OSError, ssl.SSLError, h2.exceptions.ProtocolError):
        pass  # the client went away: its call ends there


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--status", type=int, default=200)
    p.add_argument("--header", action="append", default=[])
    p.add_argument("--body-hex", default="")
    p.add_argument("--trailer", action="append", default=[])
    p.add_argument("--limit", type=float, default=120)
    args = p.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(["h2"])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)

    end = time.monotonic() + args.limit
    while time.monotonic() < end:
        ready, _, _ = select.select([listener], [], [], 0.2)
        if ready:
            raw, _ = listener.accept()
            threading.Thread(target=connection, args=(raw, context, args), daemon=True).start()


if __name__ == "__main__":
    main()
