"""Floods the local map server of the real plug-in in the simulated host, as an attacker on the
pilot's computer would, and prints what it cost and whether the web map is still answered:

1. 64 connections send 8 KB header lines for 6 s;
2. the same, each connecting again once the server closes it;
3. 70 event streams held open, then 50 requests for /state.

For each flood: the bytes the clients got off (the server reads at most a head of each connection;
the rest sits in socket buffers), the plug-in process's CPU time, and how /state fares meanwhile.

    CORVANE_BUILD_DIR=build/dev python3 bench/plugin/map_flood.py
"""
import os
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from simrun import Runner, free_udp_port, temp_sim_root  # noqa: E402

FLOOD_SECONDS = 6


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


PORT = free_tcp_port()
HOST = f"Host: 127.0.0.1:{PORT}\r\n"
LINE = b"X-Filler: " + b"x" * 8170 + b"\r\n"


def flood(totals, stop, again):
    sent, first = 0, True
    while not stop.is_set() and (again or first):
        first = False
        s = socket.socket()
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8192)
            s.settimeout(1)
            s.connect(("127.0.0.1", PORT))
            s.sendall(f"GET /state HTTP/1.1\r\n{HOST}".encode())
            while not stop.is_set():
                s.sendall(LINE)
                sent += len(LINE)
        except OSError:
            pass
        finally:
            s.close()
    totals.append(sent)


def state_time():
    """Seconds until /state is answered, or None when it is not."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=15) as s:
            s.sendall(f"GET /state HTTP/1.1\r\n{HOST}\r\n".encode())
            return time.monotonic() - start if s.recv(4096).startswith(b"HTTP/1.1 200") else None
    except OSError:
        return None


def summary(times):
    ok = sorted(t for t in times if t is not None)
    text = f"/state answered {len(ok)}/{len(times)}"
    if ok:
        p99 = ok[min(len(ok) - 1, int(0.99 * len(ok)))]
        text += f", median {statistics.median(ok) * 1000:.2f} ms, p99 {p99 * 1000:.2f} ms"
    return text


def main():
    ini = [f"port = {free_udp_port()}", "online = 0", "map_public = 0", f"map_port = {PORT}"]
    with temp_sim_root() as root, Runner("--duration", "90", "--fps", "30", sim_root=root, home=root,
                                         ini_lines=ini) as pilot:
        if not pilot.wait_log(f"Orbalan map live position on http://localhost:{PORT}", 20):
            sys.exit("the local map server did not start")

        def cpu():
            with open(f"/proc/{pilot.proc.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

        for again in (False, True):
            cpu0, totals, stop = cpu(), [], threading.Event()
            threads = [threading.Thread(target=flood, args=(totals, stop, again)) for _ in range(64)]
            start = time.monotonic()
            for t in threads:
                t.start()
            probes = []
            while time.monotonic() - start < FLOOD_SECONDS:
                probes.append(state_time())
                time.sleep(0.2)
            stop.set()
            for t in threads:
                t.join()
            what = "64 connections, each connecting again when closed," if again else "64 connections"
            print(f"{what} got {sum(totals) / 1e6:.1f} MB of 8 KB header lines off in "
                  f"{time.monotonic() - start:.1f} s; the plug-in used {cpu() - cpu0:.2f} s of CPU; "
                  f"meanwhile {summary(probes)}")
            time.sleep(6)  # the flood's last connections time out

        streams = []
        for _ in range(70):
            s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
            s.sendall(f"GET /stream HTTP/1.1\r\n{HOST}\r\n".encode())
            streams.append(s)
        time.sleep(0.5)
        print(f"70 event streams open: {summary([state_time() for _ in range(50)])}")
        for s in streams:
            s.close()


if __name__ == "__main__":
    main()
