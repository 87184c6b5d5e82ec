"""The direct link's return-path probes as a copy of ours answers them: a challenge (kind 5) is
echoed (kind 6) with its nonce, from the socket it came to."""

import selectors
import struct
import threading

PROBE_SIZE = 18


def echo_of(data, sender_id):
    """The echo for a challenge, or None for anything else."""
    if len(data) < PROBE_SIZE or data[:6] != b"XPCV\x01\x05":
        return None
    return b"XPCV\x01\x06" + struct.pack("<I", sender_id) + data[10:PROBE_SIZE]


class Echoer:
    """Reads every datagram that comes to `socks` and echoes the challenges, until closed; what
    else comes is dropped."""

    def __init__(self, socks, sender_id=1):
        self.sender_id = sender_id
        self.selector = selectors.DefaultSelector()
        for sock in socks:
            sock.setblocking(False)
            self.selector.register(sock, selectors.EVENT_READ)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            for key, _ in self.selector.select(timeout=0.1):
                sock = key.fileobj
                try:
                    while True:
                        data, sender = sock.recvfrom(4096)
                        echo = echo_of(data, self.sender_id)
                        if echo:
                            sock.sendto(echo, sender)
                except (BlockingIOError, OSError):
                    pass

    def close(self):
        self.stop.set()
        self.thread.join(timeout=5)
        self.selector.close()
