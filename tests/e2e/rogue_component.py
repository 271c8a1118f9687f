#!/usr/bin/env python3
"""A rogue bus component for rogue_component_test.sh.

It joins the bus as an ordinary component, finds the daemon, and sends it
messages of every class with payloads of 0, 1, N-1, N, N+1 and 65,536 bytes
of random contents (N = 276, the size of a lookup request). It counts the
lookup replies it gets back, and reads the daemon's resident memory and open
descriptors after a warm-up and at the end.

    rogue_component.py BUS DAEMON_PID [--messages N] [--warmup N] [--seed N]

Prints "key=value" lines, the last one "done". Exits 1 when the bus or the
daemon does not behave as a bus peer must (no reply to the insert or the
find, or the daemon gone), never because of the figures: those are for the
calling scenario to judge.

Flow control: kivsim drops a frame for a component whose socket is full,
which would make an unanswered request the simulator's fault. So, once the
bytes sent since the last sync could fill the daemon's socket, the rogue
sends a sync (a whole lookup request whose name has no end, which the daemon
refuses at once with the request's id) and waits for its reply; the daemon
handles its socket in order, so the reply means everything before it was
taken. The scenario checks kivsim's log for dropped frames besides.
"""
import argparse
import os
import random
import socket
import struct
import sys
import time

HEADER = struct.Struct('<HhhHIIHIIHI')  # magic, class, code, 0, from, to, size
MAGIC = 0x564B
BROKER = (0, 1, 0)
ADMIN = (0, 7, 0)
LOOKUP_CLASS = 113
REQUEST_SIZE = 276  # LookupRequest
REQUEST_TAIL = struct.Struct('<iiiB3xi')  # socktype, protocol, family, use_hints, id
MAX_PAYLOAD = 65536
CLASSES = list(range(0, 121)) + [-1, -2, -113, -32768, 32767]
SIZES = [0, 1, REQUEST_SIZE - 1, REQUEST_SIZE, REQUEST_SIZE + 1, MAX_PAYLOAD]
# What may be in flight towards the daemon between two syncs; its socket
# holds about 200 kB, counted with each datagram's overhead.
FLIGHT_BUDGET = 120_000
DATAGRAM_OVERHEAD = 1024
WAIT_SECONDS = 30
# glibc places each thread arena's heap at a multiple of its largest size.
ARENA_ALIGNMENT = 64 << 20


class Bus:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.sock.connect(path)
        self.address = (0, 0, 0)
        self.seq = 0

    def send(self, cls, code, to, payload=b''):
        header = HEADER.pack(MAGIC, cls, code, 0, *self.address, *to, len(payload))
        self.sock.sendall(header + payload)

    def receive(self, timeout):
        """One frame as (class, code, from, payload), or None on time-out."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(HEADER.size + MAX_PAYLOAD)
        except socket.timeout:
            return None
        if not data:
            sys.exit('rogue: the bus closed')
        fields = HEADER.unpack_from(data)
        return fields[1], fields[2], tuple(fields[4:7]), data[HEADER.size:]

    def call(self, code, to, body):
        """A class-0 request; returns the reply's payload after seq and status."""
        self.seq += 1
        self.send(0, code, to, struct.pack('<I', self.seq) + body)
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            frame = self.receive(deadline - time.monotonic())
            if frame is None:
                break
            cls, got_code, sender, payload = frame
            if cls == 0 and got_code == code + 1 and sender == to:
                seq, status = struct.unpack_from('<Ii', payload)
                if seq == self.seq:
                    if status != 0:
                        sys.exit(f'rogue: request {code} refused with {status}: {payload[8:]!r}')
                    return payload[8:]
        sys.exit(f'rogue: no reply to request {code}')


def threads(pid):
    return len(os.listdir(f'/proc/{pid}/task'))


def resources(pid):
    """Resident kB outside the resolver threads, their stacks' and arenas'
    resident kB, and open descriptors.

    Each resolver thread that runs at the same time as others brings a stack
    and, at its first allocation, a malloc arena of its own, which stay
    mapped for the next threads: they grow with the highest number of
    resolutions at once (bounded by the pool), not with the messages, so
    they are counted apart from what would show a leak."""
    with open(f'/proc/{pid}/limits') as limits:
        stack_kb = next(int(line.split()[3]) // 1024 for line in limits
                        if line.startswith('Max stack size'))
    own = threads_kb = 0
    with open(f'/proc/{pid}/smaps') as smaps:
        thread_memory = False
        for line in smaps:
            fields = line.split()
            if '-' in fields[0] and len(fields) >= 5 and fields[4].isdigit():
                start, end = (int(x, 16) for x in fields[0].split('-'))
                anonymous = len(fields) == 5 and fields[1] == 'rw-p'
                thread_memory = anonymous and (
                    (end - start) // 1024 == stack_kb or start % ARENA_ALIGNMENT == 0)
            elif fields[0] == 'Rss:':
                if thread_memory:
                    threads_kb += int(fields[1])
                else:
                    own += int(fields[1])
    return own, threads_kb, len(os.listdir(f'/proc/{pid}/fd'))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('bus')
    parser.add_argument('pid', type=int)
    parser.add_argument('--messages', type=int, default=100_000)
    parser.add_argument('--warmup', type=int, default=10_000)
    parser.add_argument('--seed', type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    pool = rng.randbytes(1 << 20)  # random contents, sliced at random places

    bus = Bus(args.bus)
    reply = bus.call(1, BROKER, b'rogue\0')
    bus.address = struct.unpack_from('<IIH', reply)
    reply = bus.call(122, ADMIN, b'vas_kel\0')
    daemon = struct.unpack_from('<IIH', reply, reply.index(b'\0') + 1)

    next_id = 1
    whole_ids = set()    # ids of the lookup requests that carry one
    short_sent = 0       # lookup requests too short to carry an id
    replies = {}         # id -> replies received
    short_replies = 0    # replies with id 0
    other_frames = 0     # anything else the daemon sent the rogue
    in_flight = 0

    def take(frame):
        nonlocal short_replies, other_frames
        cls, code, sender, payload = frame
        if cls == LOOKUP_CLASS and code == 2 and sender == daemon and len(payload) >= 12:
            reply_id = struct.unpack_from('<i', payload)[0]
            if reply_id == 0:
                short_replies += 1
            else:
                replies[reply_id] = replies.get(reply_id, 0) + 1
            return reply_id
        other_frames += 1
        return None

    def drain():
        bus.sock.settimeout(0.0)
        while True:
            try:
                data = bus.sock.recv(HEADER.size + MAX_PAYLOAD)
            except BlockingIOError:
                return
            if not data:
                sys.exit('rogue: the bus closed')
            fields = HEADER.unpack_from(data)
            take((fields[1], fields[2], tuple(fields[4:7]), data[HEADER.size:]))

    def sync():
        nonlocal next_id, in_flight
        sync_id = next_id
        next_id += 1
        whole_ids.add(sync_id)
        payload = b'x' * 256 + REQUEST_TAIL.pack(0, 0, 0, 0, sync_id)
        bus.send(LOOKUP_CLASS, 1, daemon, payload)
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            frame = bus.receive(deadline - time.monotonic())
            if frame is None:
                break
            if take(frame) == sync_id:
                in_flight = 0
                return
        sys.exit(f'rogue: no reply to sync {sync_id}; daemon alive: {os.path.exists(f"/proc/{args.pid}")}')

    def lookup_payload(size):
        nonlocal next_id, short_sent
        payload = bytearray(random_bytes(size))
        if size < REQUEST_SIZE:
            short_sent += 1
            return bytes(payload)
        request_id = next_id
        next_id += 1
        whole_ids.add(request_id)
        if rng.random() < 0.25:
            # A short printable name under the test zone, without hints:
            # a real query through named to the upstream server (NXDOMAIN).
            name = f'r{rng.getrandbits(32):x}.lab.'.encode()
            payload[:256] = name.ljust(256, b'\0')
            payload[268] = 0
        struct.pack_into('<i', payload, 272, request_id)
        return bytes(payload)

    def settle():
        # Lookups resolve beside the loop, so a sync's reply can overtake
        # replies to real queries sent before it: wait for those too, and for
        # the resolver threads to end, so that no query's socket or thread is
        # counted in the figures.
        deadline = time.monotonic() + WAIT_SECONDS
        while any(i not in replies for i in whole_ids) and time.monotonic() < deadline:
            frame = bus.receive(0.1)
            if frame is not None:
                take(frame)
        while threads(args.pid) > 1 and time.monotonic() < deadline:
            time.sleep(0.1)
            drain()

    def random_bytes(size):
        start = rng.randrange(len(pool) - size + 1)
        return pool[start:start + size]

    figures = {}
    for n in range(1, args.messages + 1):
        cls = rng.choice(CLASSES)
        size = rng.choice(SIZES)
        code = rng.randrange(-32768, 32768)
        payload = lookup_payload(size) if cls == LOOKUP_CLASS else random_bytes(size)
        bus.send(cls, code, daemon, payload)
        in_flight += size + DATAGRAM_OVERHEAD
        if in_flight > FLIGHT_BUDGET:
            sync()
        else:
            drain()
        if n == args.warmup:
            sync()
            settle()
            (figures['warmup_rss_kb'], figures['warmup_thread_kb'],
             figures['warmup_fds']) = resources(args.pid)
    sync()
    settle()
    figures['end_rss_kb'], figures['end_thread_kb'], figures['end_fds'] = resources(args.pid)

    unanswered = sorted(i for i in whole_ids if i not in replies)
    repeated = sorted(i for i, count in replies.items() if count != 1 or i not in whole_ids)
    print(f'messages={args.messages}')
    print(f'lookup_requests={len(whole_ids) + short_sent}')
    print(f'lookup_replies={sum(replies.values()) + short_replies}')
    print(f'unanswered={" ".join(map(str, unanswered[:10]))}')
    print(f'repeated={" ".join(map(str, repeated[:10]))}')
    print(f'short_requests={short_sent}')
    print(f'short_replies={short_replies}')
    print(f'other_frames={other_frames}')
    for key, value in figures.items():
        print(f'{key}={value}')
    print('done')


if __name__ == '__main__':
    main()
