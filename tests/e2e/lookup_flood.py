#!/usr/bin/env python3
"""A component that keeps the daemon busy with names that never resolve, for
silent_upstream_test.sh.

It joins the bus, finds the daemon and sends KEEP lookups of distinct slow
names at once. It waits until the replies that come at once have come (up to
WAIT seconds for EXPECT of them), then, for SECONDS, answers every reply with
a new request at once (KEEP stay in flight), as a component that retries as
fast as it is refused.

    lookup_flood.py BUS --keep N --expect N --seconds S

Prints "key=value" lines: refused_at_once (EAI_AGAIN replies without
addresses to the first KEEP), sent, refused and answered (every other reply)
over the whole run, then "done". Exits 1 when the bus or the daemon does not
behave as a bus peer must.
"""
import argparse
import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rogue_component import ADMIN, BROKER, LOOKUP_CLASS, REQUEST_TAIL, Bus  # noqa: E402

EAI_AGAIN = -3
WAIT = 10


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('bus')
    parser.add_argument('--keep', type=int, required=True)
    parser.add_argument('--expect', type=int, required=True)
    parser.add_argument('--seconds', type=float, required=True)
    args = parser.parse_args()

    bus = Bus(args.bus)
    reply = bus.call(1, BROKER, b'flooder\0')
    bus.address = struct.unpack_from('<IIH', reply)
    reply = bus.call(122, ADMIN, b'vas_kel\0')
    daemon = struct.unpack_from('<IIH', reply, reply.index(b'\0') + 1)

    sent = refused = answered = 0

    def send():
        nonlocal sent
        sent += 1
        name = f'flood{sent}.lab.'.encode()
        bus.send(LOOKUP_CLASS, 1, daemon, name.ljust(256, b'\0') + REQUEST_TAIL.pack(0, 0, 0, 0, sent))

    def take(timeout):
        """One reply from the daemon: True when it was a refusal, None on time-out."""
        nonlocal refused, answered
        while True:
            frame = bus.receive(timeout)
            if frame is None:
                return None
            cls, code, sender, payload = frame
            if cls == LOOKUP_CLASS and code == 2 and sender == daemon and len(payload) >= 12:
                _, result, count = struct.unpack_from('<iii', payload)
                if result == EAI_AGAIN and count == 0:
                    refused += 1
                    return True
                answered += 1
                return False

    for _ in range(args.keep):
        send()
    deadline = time.monotonic() + WAIT
    while refused + answered < args.expect and time.monotonic() < deadline:
        take(deadline - time.monotonic())
    print(f'refused_at_once={refused}', flush=True)

    for _ in range(refused + answered):
        send()
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        if take(end - time.monotonic()) is not None:
            send()
    print(f'sent={sent}')
    print(f'refused={refused}')
    print(f'answered={answered}')
    print('done')


if __name__ == '__main__':
    main()
