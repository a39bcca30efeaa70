"""A mail exchanger for the network tests (started by netns.Mx): an ESMTP
server on address:port that stores each accepted message as one file (a JSON
line with the envelope, an empty line, the data bytes) and answers RCPT and
end-of-data from the reply table in the control file, re-read at every
transaction.

usage: mx_server.py ADDRESS PORT STORE CONTROL READY NAME"""
import asyncio
import json
import os
import signal
import sys

from aiosmtpd.smtp import SMTP


class Handler:
    def __init__(self, store, control):
        self.store = store
        self.control = control
        self.table = {}
        self.serial = 0

    def reply(self, rcpt, kind):
        entry = self.table.get(rcpt.lower())
        if isinstance(entry, str):
            return entry if kind == "rcpt" else None
        if isinstance(entry, dict):
            return entry.get(kind)
        return None

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        try:
            with open(self.control) as f:
                self.table = {k.lower(): v for k, v in json.load(f).items()}
        except (OSError, ValueError):
            self.table = {}
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        r = self.reply(address, "rcpt")
        if r and not r.startswith("2"):
            return r
        envelope.rcpt_tos.append(address)
        return r or "250 OK"

    async def handle_DATA(self, server, session, envelope):
        for rcpt in envelope.rcpt_tos:
            r = self.reply(rcpt, "data")
            if r:
                if not r.startswith("2"):
                    return r
                break
        else:
            r = "250 OK: queued"
        self.serial += 1
        meta = {"sender": envelope.mail_from, "recipients": envelope.rcpt_tos, "peer": session.peer[0]}
        name = os.path.join(self.store, f"{self.serial:06d}")
        with open(name + ".tmp", "wb") as f:
            f.write(json.dumps(meta).encode() + b"\n\n" + envelope.original_content)
        os.rename(name + ".tmp", name + ".msg")
        return r


async def main():
    address, port, store, control, ready, name = sys.argv[1:7]
    handler = Handler(store, control)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SMTP(handler, hostname=name, ident="mx", decode_data=False), host=address, port=int(port)
    )
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    with open(ready, "w") as f:
        f.write("ready\n")
    await stop.wait()
    server.close()


asyncio.run(main())
