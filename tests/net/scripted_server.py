"""A raw TCP server for the network tests (started by netns.Scripted): it
plays the steps of DIR/steps.json on every connection and records what each
connection sent into DIR/conn-NNNN. Every read gives up after 10 seconds.

usage: scripted_server.py ADDRESS PORT DIR READY"""
import json
import os
import socket
import sys
import threading
import time

READ_LIMIT = 10.0


def serve(conn, steps, path):
    got = bytearray()
    out = open(path, "wb")

    def read_more():
        chunk = conn.recv(65536)
        if chunk:
            got.extend(chunk)
            out.write(chunk)
            out.flush()
        return chunk

    conn.settimeout(READ_LIMIT)
    pos = 0  # how much of the input the steps have consumed
    try:
        for step in steps:
            kind = step[0]
            if kind == "send":
                conn.sendall(step[1].encode("latin-1"))
            elif kind == "line":
                while got.find(b"\n", pos) < 0:
                    if not read_more():
                        return
                pos = got.find(b"\n", pos) + 1
            elif kind == "until":
                want = step[1].encode("latin-1")
                while got.find(want, pos) < 0:
                    if not read_more():
                        return
                pos = got.find(want, pos) + len(want)
            elif kind in ("sleep", "hold"):
                time.sleep(float(step[1]))
            elif kind == "close":
                return
            else:
                raise ValueError(f"unknown step {step!r}")
        while read_more():
            pass
    except OSError:
        pass
    finally:
        out.close()
        conn.close()


def main():
    address, port, d, ready = sys.argv[1:5]
    with open(os.path.join(d, "steps.json")) as f:
        steps = json.load(f)
    hold = any(s[0] == "hold" for s in steps)
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if hold:
        # A small receive buffer, so a client's sends block while the server holds.
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    ls.bind((address, int(port)))
    ls.listen(16)
    with open(ready, "w") as f:
        f.write("ready\n")
    n = 0
    while True:
        conn, _ = ls.accept()
        n += 1
        threading.Thread(target=serve, args=(conn, steps, os.path.join(d, f"conn-{n:04d}")), daemon=True).start()


main()
