#!/usr/bin/env python3
"""Bus peers for kivsim_hostile.sh: a slow stand-in for the daemon and the
hostile components that kivsim must keep in check.

    hostile_peers.py slow-daemon        joins as vas_kel; reads its 16 attributes
                                        on each read request and acknowledges with 0
                                        only when all 16 values came; answers each
                                        lookup request with result -2 and a blocking
                                        send, after SLOW_SECONDS without reading
    hostile_peers.py flood SECONDS      joins as "flooder", sends vas_kel one lookup
                                        request, then a 64-byte frame every
                                        millisecond without reading its socket
    hostile_peers.py lookup-flood SECONDS NAME
                                        joins as "lookups.PID" and, for SECONDS,
                                        sends vas_kel lookup requests for every
                                        address of NAME (hints: any family, any
                                        socket type) as fast as its socket takes
                                        them, reading every reply
    hostile_peers.py deaf-subscriber    joins as "deaf.PID", subscribes to the host-name
                                        event (category 90, number 0) and never reads
    hostile_peers.py announce COUNT     joins as "announcer.PID", becomes a producer of
                                        category 90, announces COUNT host-name events
                                        of 256 bytes, then asks the name service once
                                        more to show that it is still served
    hostile_peers.py insert NAME        tries to join as NAME
    hostile_peers.py monitor-events     tries to become a producer of category 2 and
                                        to announce a checkpoint
    hostile_peers.py admin-over-bus     sends administration requests on the bus socket
    hostile_peers.py hog COUNT          opens COUNT connections and holds them

The bus socket is $KIV_BUS. Each prints "key=value" lines and exits 0 unless
the bus itself misbehaves.
"""
import errno
import os
import selectors
import signal
import socket
import struct
import sys
import time

HEADER = struct.Struct('<HhhHIIHIIHI')
MAGIC = 0x564B
BROKER, NAMES, EVENTS, STORE, MONITOR, LOGS = [(0, n, 0) for n in range(1, 7)]
ADMIN = (0, 7, 0)
KEYS = ['IPv4Enable', 'IPv6Enable', 'DNSClientEnable', 'DNSLocalHostname', 'DNSServerDiscovery',
        'DNSServers', 'DNSServer.0.IPAddress', 'DNSServer.1.IPAddress', 'DNSServer.2.IPAddress',
        'DNSSearchListDiscovery', 'DNSSearchLists'] + [f'DNSSearchList.{i}.DomainName'
                                                       for i in range(5)]
REFUSED_NOTICE = 128


def text(t):
    return t.encode() + b'\0'


class Bus:
    def __init__(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.sock.connect(os.environ['KIV_BUS'])
        self.seq = 0
        self.pending = []  # frames that came while a call waited for its reply

    def send(self, cls, code, to, payload=b''):
        self.sock.send(HEADER.pack(MAGIC, cls, code, 0, 0, 0, 0, *to, len(payload)) + payload)

    def receive(self, timeout=None):
        if self.pending:
            return self.pending.pop(0)
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(70000)
        except socket.timeout:
            return None
        if not data:
            sys.exit('the bus closed the connection')
        f = HEADER.unpack_from(data)
        return f[1], f[2], tuple(f[4:7]), data[HEADER.size:]

    def call(self, code, to, body=b''):
        """A class-0 request; returns (status, rest of the reply)."""
        self.seq += 1
        self.send(0, code, to, struct.pack('<I', self.seq) + body)
        deadline = time.monotonic() + 10
        kept = []
        while time.monotonic() < deadline:
            frame = self.receive(deadline - time.monotonic())
            if frame is None:
                break
            cls, got, sender, payload = frame
            if cls == 0 and got == code + 1 and sender == to:
                seq, status = struct.unpack_from('<Ii', payload)
                if seq == self.seq:
                    self.pending = kept + self.pending
                    return status, payload[8:]
            kept.append(frame)
        sys.exit(f'no reply to request {code}')

    def notices(self, timeout):
        """Refusal notices that arrive within `timeout` seconds."""
        found = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            frame = self.receive(deadline - time.monotonic())
            if frame and frame[0] == 0 and frame[1] == REFUSED_NOTICE:
                found.append(frame[3][14:].split(b'\0')[0].decode())
        return found


def slow_daemon():
    bus = Bus()
    slow = float(os.environ.get('SLOW_SECONDS', '3'))
    status, _ = bus.call(1, BROKER, text('vas_kel'))
    print(f'insert={status}', flush=True)
    if status != 0:
        return
    bus.call(30, STORE)
    junk = 0
    values = {}

    def report(*_):
        print(f'junk={junk}', flush=True)
        sys.exit(0)
    signal.signal(signal.SIGTERM, report)
    while True:
        cls, code, sender, body = bus.receive()
        if (cls, code) == (4, 51):
            bus.send(0, 40, MONITOR)
        elif (cls, code) == (105, 96):
            values = {}
            for i, key in enumerate(KEYS):
                bus.send(0, 33, STORE, struct.pack('<I', i) + text('Global.Network.' + key))
        elif (cls, code) == (103, 2):
            attr, status = struct.unpack_from('<Ii', body)
            if status == 0:
                values[attr] = body[12:].split(b'\0')[1].decode()
            if len(values) == len(KEYS):
                server = values[6]
                bus.send(0, 34, STORE, struct.pack('<Ii', 1002, 1) +
                         text('Oper.System.DNSServerList') + text(server))
                bus.send(0, 41, MONITOR, struct.pack('<i', 0))
                print(f'applied={server}', flush=True)
        elif cls == 113 and slow > 0:
            print('slow lookup', flush=True)
            time.sleep(slow)
            bus.send(113, 2, sender, body[272:276] + struct.pack('<ii', -2, 0))
        elif cls == 113:
            # Sent with a blocking send, as a component that answers and
            # waits for room to do so.
            bus.send(113, 2, sender, body[272:276] + struct.pack('<ii', -2, 0))
        elif cls == 200:
            junk += 1
            time.sleep(0.0005)


def flood(seconds):
    bus = Bus()
    status, _ = bus.call(1, BROKER, text('flooder'))
    daemon = find_daemon(bus)
    bus.send(113, 1, daemon, b'slow.test'.ljust(272, b'\0') + struct.pack('<i', 1))
    bus.sock.setblocking(False)
    sent = waited = 0
    cut = 'no'
    end = time.monotonic() + seconds
    junk = os.urandom(64)
    while time.monotonic() < end:
        try:
            bus.send(200, 1, daemon, junk)
            sent += 1
        except BlockingIOError:
            waited += 1
        except OSError as e:
            if e.errno in (errno.EPIPE, errno.ECONNRESET):
                cut = 'yes'
                break
            raise
        time.sleep(0.001)
    print(f'sent={sent}')
    print(f'send_would_block={waited}')
    print(f'cut={cut}')


def find_daemon(bus):
    status, rest = bus.call(122, ADMIN, text('vas_kel'))
    if status != 0:
        sys.exit('no vas_kel on the bus')
    return struct.unpack_from('<IIH', rest, rest.index(b'\0') + 1)


def lookup_flood(seconds, name):
    bus = Bus()
    status, _ = bus.call(1, BROKER, text(f'lookups.{os.getpid()}'))
    if status != 0:
        sys.exit(f'lookup-flood: insert refused ({status})')
    daemon = find_daemon(bus)
    bus.sock.setblocking(False)
    selector = selectors.DefaultSelector()
    selector.register(bus.sock, selectors.EVENT_READ | selectors.EVENT_WRITE)
    sent = replies = 0
    cut = 'no'
    end = time.monotonic() + seconds
    while cut == 'no' and time.monotonic() < end:
        for _, events in selector.select(max(0, end - time.monotonic())):
            while events & selectors.EVENT_READ:
                try:
                    data = bus.sock.recv(70000)
                except BlockingIOError:
                    break
                if not data:
                    cut = 'yes'
                    break
                if HEADER.unpack_from(data)[1] == 113:
                    replies += 1
            if cut == 'no' and events & selectors.EVENT_WRITE:
                hints = struct.pack('<iiiB3xi', 0, 0, 0, 1, sent)
                request = name.encode().ljust(256, b'\0') + hints
                try:
                    bus.send(113, 1, daemon, request)
                    sent += 1
                except BlockingIOError:
                    pass
                except OSError as e:
                    if e.errno not in (errno.EPIPE, errno.ECONNRESET):
                        raise
                    cut = 'yes'
    print(f'sent={sent}')
    print(f'replies={replies}')
    print(f'cut={cut}')


def deaf_subscriber():
    bus = Bus()
    bus.call(1, BROKER, text(f'deaf.{os.getpid()}'))
    status, _ = bus.call(22, EVENTS, struct.pack('<BB', 90, 0))
    print(f'subscribed={status}', flush=True)
    signal.sigwait({signal.SIGTERM})


def announce(count):
    bus = Bus()
    bus.call(1, BROKER, text(f'announcer.{os.getpid()}'))
    status, _ = bus.call(20, EVENTS, struct.pack('<BBBB', 90, 0, 1, 0))
    if status != 0:
        sys.exit(f'announce: not a producer ({status})')
    data = b'sw1'.ljust(256, b'\0')
    sent = 0
    try:
        for _ in range(count):
            bus.send(0, 24, EVENTS, struct.pack('<BBIBIII', 90, 0, 2, 1, 0, 0, len(data)) + data)
            sent += 1
        status, _ = bus.call(122, ADMIN, text(f'announcer.{os.getpid()}'))
        alive = 'yes' if status == 0 else 'no'
    except OSError:
        alive = 'no'
    print(f'announced={sent}')
    print(f'alive={alive}')


def insert(name):
    bus = Bus()
    status, _ = bus.call(1, BROKER, text(name))
    print(f'insert={status}')


def monitor_events():
    bus = Bus()
    bus.call(1, BROKER, text('rogue'))
    status, _ = bus.call(20, EVENTS, struct.pack('<BBBB', 2, 0, 1, 0))
    print(f'producer={status}')
    bus.send(0, 24, EVENTS, struct.pack('<BBIBIII', 2, 2, 2, 1, 0, 0, 4) + b'\0\0\0\0')
    print('announce=' + ','.join(bus.notices(1.0)))


def admin_over_bus():
    bus = Bus()
    for name, code, body in (
            ('config_set', 104, struct.pack('<I', 1) + text('Global.Network.DNSServers') + text('3')),
            ('commit', 108, b''), ('monitor', 124, b''), ('checkpoint', 114, struct.pack('<I', 0))):
        status, rest = bus.call(code, ADMIN, body)
        message = rest.split(b'\0')[0].decode()
        print(f'{name}={status} {message}')


def hog(count):
    held = []
    for _ in range(count):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        s.setblocking(False)
        try:
            s.connect(os.environ['KIV_BUS'])
        except (BlockingIOError, InterruptedError):
            pass
        except OSError as e:
            if e.errno != errno.EAGAIN:
                raise
        held.append(s)
    print(f'connections={len(held)}', flush=True)
    signal.sigwait({signal.SIGTERM})


def main():
    command = sys.argv[1]
    if command == 'slow-daemon':
        slow_daemon()
    elif command == 'flood':
        flood(float(sys.argv[2]))
    elif command == 'lookup-flood':
        lookup_flood(float(sys.argv[2]), sys.argv[3])
    elif command == 'deaf-subscriber':
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
        deaf_subscriber()
    elif command == 'announce':
        announce(int(sys.argv[2]))
    elif command == 'insert':
        insert(sys.argv[2])
    elif command == 'monitor-events':
        monitor_events()
    elif command == 'admin-over-bus':
        admin_over_bus()
    elif command == 'hog':
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
        hog(int(sys.argv[2]))
    else:
        sys.exit(f'unknown command {command}')


if __name__ == '__main__':
    main()
