"""The network test harness: every network test runs in private namespaces
that it makes itself, with its own resolver files, DNS server, mail servers and
sinks, and touches nothing outside.

A test calls `enter()` before anything else. The test re-executes itself under
`unshare` in a new network, mount and UTS namespace; /etc/resolv.conf, hosts
and nsswitch.conf are bind-mounted from the test's directory. Two network
namespaces are linked by a veth pair:

- the test's own (the gateway, the DNS server, local clients): 198.18.0.1/24;
- the peers' (mail exchangers, sinks, remote clients), held by one process;
  each server there gets its own address from 198.18.0.2 up.

Two are needed because the gateway listens on port 25 of every local address.
Only addresses in 127.0.0.0/8 and 198.18.0.0/24 are accepted. Every process the
harness starts is killed by pid (TERM, then KILL) at the end of its `with`
block and at exit; start them from the main thread (a child's death signal is
tied to the thread that started it).
"""
import atexit
import ctypes
import ipaddress
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))
OWN_ADDRESS = "198.18.0.1"
NET = ipaddress.ip_network("198.18.0.0/24")
LOOPBACK = ipaddress.ip_network("127.0.0.0/8")
_INNER = "TOLVANE_NETNS_INNER"
_PIDS = "TOLVANE_NETNS_PIDS"  # file the inner side lists its pids in (own test)

# Programs the harness runs, and the Debian package that brings each.
_TOOLS = {
    "unshare": "util-linux",
    "nsenter": "util-linux",
    "mount": "mount",
    "ip": "iproute2",
    "dnsmasq": "dnsmasq-base",
    "smtp-sink": "postfix",
}

_state = {"dir": None, "holder": None, "peer_addrs": [], "next": 2, "procs": []}
_lock = threading.Lock()


class HarnessError(Exception):
    pass


def _which(tool):
    for d in ("/usr/sbin", "/usr/bin", "/sbin", "/bin"):
        p = os.path.join(d, tool)
        if os.access(p, os.X_OK):
            return p
    return shutil.which(tool)


def _need(tool):
    path = _which(tool)
    if not path:
        raise HarnessError(f"the network test harness needs '{tool}' (Debian package {_TOOLS.get(tool, tool)}); run scripts/deps.sh")
    return path


def check_address(address):
    """Gives the address as text; refuses any outside 127.0.0.0/8 and 198.18.0.0/24."""
    try:
        a = ipaddress.ip_address(address)
    except ValueError:
        raise HarnessError(f"not an IPv4 address: {address!r}") from None
    if a.version != 4 or not (a in LOOPBACK or a in NET):
        raise HarnessError(f"address {address} is outside 127.0.0.0/8 and 198.18.0.0/24")
    if a == NET.network_address or a == NET.broadcast_address:
        raise HarnessError(f"address {address} is not a host address")
    return str(a)


def in_peers(address):
    """True when a server on this address runs in the peers' namespace."""
    a = ipaddress.ip_address(check_address(address))
    return a in NET and str(a) != OWN_ADDRESS


# ---------------------------------------------------------------- entering


def _userns_allowed():
    try:
        with open("/proc/sys/kernel/unprivileged_userns_clone") as f:
            if f.read().strip() == "0":
                return False
    except OSError:
        pass
    try:
        with open("/proc/sys/user/max_user_namespaces") as f:
            if f.read().strip() == "0":
                return False
    except OSError:
        pass
    return subprocess.run([_need("unshare"), "--user", "--map-root-user", "true"], capture_output=True).returncode == 0


def enter(after=None):
    """The first call of a network test. In the caller's process it re-executes
    the test in the namespaces and exits with the test's status (after calling
    `after(status)` there, outside the namespaces). Inside, it prepares the
    namespaces and returns."""
    if os.environ.get(_INNER) == "1":
        _setup_inside()
        return
    try:
        unshare = _need("unshare")
        for tool in ("nsenter", "ip", "mount"):
            _need(tool)
        if not os.path.exists(PYTHON):
            raise HarnessError(f"the network test harness needs {PYTHON} (Debian package python3)")
        cmd = [unshare, "--net", "--mount", "--uts", "--fork", "--kill-child"]
        if os.geteuid() != 0:
            if not _userns_allowed():
                raise HarnessError(
                    "the network test harness needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN) "
                    "or a kernel that allows unprivileged user namespaces"
                )
            cmd += ["--user", "--map-root-user"]
    except HarnessError as e:
        print(f"FAILED: {e}", file=sys.stderr)
        sys.exit(2)
    env = dict(os.environ, **{_INNER: "1"})
    sys.stdout.flush()
    sys.stderr.flush()
    r = subprocess.run(cmd + [PYTHON, os.path.abspath(sys.argv[0])] + sys.argv[1:], env=env)
    status = r.returncode
    if after is not None:
        status = after(status)
    sys.exit(status)


def _run(*argv, peers=False, check=True):
    if peers:
        argv = (_need("nsenter"), f"--net=/proc/{_state['holder'].pid}/ns/net") + argv
    r = subprocess.run(list(argv), capture_output=True, text=True)
    if check and r.returncode != 0:
        raise HarnessError(f"{' '.join(argv)}: {r.stderr.strip() or r.returncode}")
    return r


def _pdeathsig():
    # The child dies with the test even when the test is killed.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def _note_pid(pid):
    path = os.environ.get(_PIDS)
    if path:
        with open(path, "a") as f:
            f.write(f"{pid}\n")


def _setup_inside():
    d = tempfile.mkdtemp(prefix="tolvane-net-")
    _state["dir"] = d
    atexit.register(_teardown)
    _run("mount", "--make-rprivate", "/")
    _run("ip", "link", "set", "lo", "up")
    # The resolver files are the test's own, in this mount namespace only.
    write_file("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:2\n")
    write_file("nsswitch.conf", "hosts: files dns\n")
    hosts([])
    for name in ("resolv.conf", "hosts", "nsswitch.conf"):
        target = os.path.join("/etc", name)
        if not os.path.exists(target):
            raise HarnessError(f"{target} does not exist: nothing to bind the test's own file over")
        _run("mount", "--bind", os.path.join(d, name), target)
    # The peers' namespace is held by one process; nsenter enters it.
    holder = subprocess.Popen(
        [_need("unshare"), "--net", PYTHON, "-c", "import signal; signal.pause()"],
        preexec_fn=_pdeathsig,
        stdin=subprocess.DEVNULL,
    )
    _state["holder"] = holder
    _state["procs"].append(holder)
    _note_pid(holder.pid)
    netns = f"/proc/{holder.pid}/ns/net"
    deadline = time.monotonic() + 5
    while os.readlink(netns) == os.readlink("/proc/self/ns/net"):
        if time.monotonic() > deadline:
            raise HarnessError("the peers' namespace did not come up")
        time.sleep(0.01)
    _run("ip", "link", "add", "tv0", "type", "veth", "peer", "name", "tv1", "netns", str(holder.pid))
    _run("ip", "addr", "add", f"{OWN_ADDRESS}/24", "dev", "tv0")
    _run("ip", "link", "set", "tv0", "up")
    _run("ip", "link", "set", "lo", "up", peers=True)
    _run("ip", "link", "set", "tv1", "up", peers=True)


def _teardown():
    for p in reversed(_state["procs"]):
        _kill(p)
    _state["procs"].clear()
    if _state["dir"]:
        shutil.rmtree(_state["dir"], ignore_errors=True)
        _state["dir"] = None


def _kill(p):
    if p.poll() is not None:
        return
    try:
        p.send_signal(signal.SIGTERM)
        p.wait(2)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    except ProcessLookupError:
        pass


def peers_namespace():
    """The path of the peers' network namespace (for `nsenter --net=`)."""
    return f"/proc/{_state['holder'].pid}/ns/net"


def workdir():
    """The test's own directory, removed at exit."""
    return _state["dir"]


def write_file(name, text):
    """Writes a file of the test's directory in place (a bind mount of it stays valid)."""
    path = os.path.join(_state["dir"], name)
    with open(path, "w") as f:
        f.write(text)
    return path


def hosts(entries):
    """Rewrites the hosts file: localhost plus (address, name, aliases...) rows."""
    lines = ["127.0.0.1 localhost"]
    for row in entries:
        check_address(row[0])
        lines.append(" ".join(row))
    write_file("hosts", "\n".join(lines) + "\n")


def peer_address(address=None):
    """An address in the peers' namespace: the one given, else the next free one."""
    with _lock:
        if address is None:
            while f"198.18.0.{_state['next']}" in _state["peer_addrs"]:
                _state["next"] += 1
            if _state["next"] > 254:
                raise HarnessError("no free peer address")
            address = f"198.18.0.{_state['next']}"
            _state["next"] += 1
        if not in_peers(address):
            raise HarnessError(f"address {address} is not in the peers' range 198.18.0.2-254")
        if address not in _state["peer_addrs"]:
            _run("ip", "addr", "add", f"{address}/24", "dev", "tv1", peers=True)
            _state["peer_addrs"].append(address)
    return address


def nsenter_argv(argv):
    """argv run in the peers' namespace."""
    return [_need("nsenter"), f"--net={peers_namespace()}"] + list(argv)


def peer_socket(source=None):
    """A TCP socket made in the peers' namespace (bound to source when given),
    for a remote client written in the test itself."""
    if source is not None:
        source = peer_address(source)
    out = {}

    def make():
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            fd = os.open(peers_namespace(), os.O_RDONLY)
            try:
                if libc.setns(fd, 0x40000000) != 0:  # CLONE_NEWNET, this thread only
                    raise OSError(ctypes.get_errno(), "setns")
            finally:
                os.close(fd)
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if source is not None:
                s.bind((source, 0))
            out["sock"] = s
        except Exception as e:  # handed to the caller's thread
            out["error"] = e

    t = threading.Thread(target=make)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["sock"]


class Process:
    """A process the harness started: killed by pid at the end of its block and at exit."""

    def __init__(self, argv, peers=False, stdout=None, stderr=None, env=None):
        """stdout and stderr: None (inherited), DEVNULL, or a path to write to."""
        if peers:
            argv = nsenter_argv(argv)
        self.files = []
        if isinstance(stdout, str):
            stdout = self._open(stdout)
        if isinstance(stderr, str):
            stderr = self._open(stderr)
        self.proc = subprocess.Popen(
            argv,
            preexec_fn=_pdeathsig,
            stdin=subprocess.DEVNULL,
            stdout=stdout,
            stderr=stderr,
            env=env,
        )
        self.pid = self.proc.pid
        _state["procs"].append(self.proc)
        _note_pid(self.pid)

    def _open(self, path):
        f = open(path, "wb")
        self.files.append(f)
        return f

    def stop(self):
        _kill(self.proc)
        if self.proc in _state["procs"]:
            _state["procs"].remove(self.proc)
        for f in self.files:
            f.close()
        self.files.clear()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def wait_for(predicate, seconds, what=None):
    """Polls predicate until it gives a true value (returned); fails after seconds."""
    deadline = time.monotonic() + seconds
    while True:
        v = predicate()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {seconds} s: {what or predicate}")
        time.sleep(0.05)


def _wait_ready(proc, path, seconds, what):
    def ready():
        if proc.proc.poll() is not None:
            raise HarnessError(f"{what} ended at start: status {proc.proc.returncode}")
        return os.path.exists(path) and os.path.getsize(path) > 0

    wait_for(ready, seconds, what + " ready")


def _port_open(address, port, peers):
    def probe():
        try:
            s = peer_socket() if peers else socket.socket()
            with s:
                s.settimeout(0.5)
                s.connect((address, port))
                return True
        except OSError:
            return False

    return probe


# ---------------------------------------------------------------- servers


class Server:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self.process.stop()


class Dns(Server):
    """dnsmasq on 127.0.0.1:53, answering with authority from a table of rows:
    ("MX", name, preference, exchanger), ("A", name, address), ("PTR", address, name).
    zones lists the domains served, and "0.18.198.in-addr.arpa" or
    "127.in-addr.arpa" for the reverse ones. Inside a zone an unknown name gives
    NXDOMAIN and a known name without the type no data; outside every zone the
    answer is REFUSED. dnsmasq serves reverse records only from host records:
    a PTR row's name, which must lie in a zone, also answers A with its address."""

    REVERSE = {"0.18.198.in-addr.arpa": "198.18.0.0/24", "127.in-addr.arpa": "127.0.0.0/8"}

    def __init__(self, records, zones):
        self.dir = tempfile.mkdtemp(prefix="dns-", dir=workdir())
        self.log = os.path.join(self.dir, "queries.log")
        args = [
            _need("dnsmasq"),
            "--keep-in-foreground",
            "--conf-file=/dev/null",
            "--no-resolv",
            "--no-hosts",
            "--no-poll",
            "--bind-interfaces",
            "--listen-address=127.0.0.1",
            "--port=53",
            "--pid-file=",
            "-u",
            "root",
            "-g",
            "root",
            "--log-queries",
            f"--log-facility={self.log}",
            # Every query on this address is answered as the zones' own server.
            "--auth-server=ns.harness.invalid,127.0.0.1",
        ]
        forward = [z.strip(".").lower() for z in zones if z.strip(".").lower() not in self.REVERSE]
        reverse = [self.REVERSE[z.strip(".").lower()] for z in zones if z.strip(".").lower() in self.REVERSE]
        ptr = {}  # zone -> addresses of its PTR rows
        pairs = set()
        for row in records:
            if row[0].upper() == "PTR":
                _, address, name = row
                address = check_address(address)
                zone = self._zone_of(name, forward)
                ptr.setdefault(zone, []).append(address)
                pairs.add((name.lower(), address))
                args.append(f"--host-record={name},{address}")
        for row in records:
            kind = row[0].upper()
            if kind == "MX":
                _, name, pref, target = row
                args.append(f"--mx-host={name},{target},{int(pref)}")
            elif kind == "A":
                _, name, address = row
                a = ipaddress.ip_address(check_address(address))
                if (name.lower(), str(a)) not in pairs:
                    # A raw record, so an A row brings no PTR of its own.
                    args.append(f"--dns-rr={name},1,{a.packed.hex()}")
            elif kind != "PTR":
                raise HarnessError(f"unknown DNS row {row!r}")
        if reverse:
            # The reverse zones' own holder: an address without a PTR row is unknown there.
            args.append("--auth-zone=reverse.harness.invalid," + ",".join(reverse))
        for z in forward:
            args.append(",".join([f"--auth-zone={z}"] + [f"{a}/32" for a in ptr.get(z, [])]))
        self.process = Process(args, stdout=subprocess.DEVNULL, stderr=os.path.join(self.dir, "stderr"))
        wait_for(self._ready, 5, "dnsmasq ready")

    @staticmethod
    def _zone_of(name, zones):
        n = name.strip(".").lower()
        for z in sorted(zones, key=len, reverse=True):
            if n == z or n.endswith("." + z):
                return z
        raise HarnessError(f"PTR name {name} is in no zone")

    def _ready(self):
        if self.process.proc.poll() is not None:
            with open(os.path.join(self.dir, "stderr")) as f:
                raise HarnessError(f"dnsmasq ended: {f.read().strip()}")
        if not os.path.exists(self.log):
            return False
        with open(self.log) as f:
            return "started" in f.read()

    def queries(self):
        """The (type, name) pairs asked so far."""
        out = []
        if not os.path.exists(self.log):
            return out
        with open(self.log) as f:
            for line in f:
                i = line.find(" auth[")
                if i < 0:
                    continue
                rest = line[i + 6 :]
                kind, _, tail = rest.partition("] ")
                out.append((kind, tail.split(" ")[0]))
        return out


class Message:
    def __init__(self, path):
        with open(path, "rb") as f:
            raw = f.read()
        head, _, self.data = raw.partition(b"\n\n")
        meta = json.loads(head)
        self.path = path
        self.sender = meta["sender"]
        self.recipients = meta["recipients"]
        self.peer = meta.get("peer")

    def __repr__(self):
        return f"Message({self.sender!r}, {self.recipients!r}, {len(self.data)} bytes)"


class Mx(Server):
    """A real ESMTP server (aiosmtpd) in the peers' namespace on address:25. It
    stores each accepted message as one file and answers RCPT and end-of-data
    from a table keyed by recipient: {recipient: "550 5.1.1 No such user"} for
    RCPT, or {recipient: {"rcpt": ..., "data": ...}}; 250 by default. The table
    is re-read at every transaction (`set_replies` changes it)."""

    def __init__(self, address=None, replies=None, port=25, name=None):
        self.address = peer_address(address)
        self.port = port
        self.dir = tempfile.mkdtemp(prefix="mx-", dir=workdir())
        self.store = os.path.join(self.dir, "messages")
        os.mkdir(self.store)
        self.control = os.path.join(self.dir, "replies.json")
        self.set_replies(replies or {})
        ready = os.path.join(self.dir, "ready")
        self.process = Process(
            [
                PYTHON,
                os.path.join(HERE, "mx_server.py"),
                self.address,
                str(port),
                self.store,
                self.control,
                ready,
                name or f"mx.{self.address}",
            ],
            peers=True,
            stderr=os.path.join(self.dir, "stderr"),
        )
        _wait_ready(self.process, ready, 10, "mail exchanger")

    def set_replies(self, replies):
        tmp = self.control + ".new"
        with open(tmp, "w") as f:
            json.dump(replies, f)
        os.replace(tmp, self.control)

    def messages(self):
        """The stored messages, oldest first."""
        return [Message(os.path.join(self.store, n)) for n in sorted(os.listdir(self.store)) if n.endswith(".msg")]


class Scripted(Server):
    """A raw TCP server that plays steps on every connection, for what a real
    server does not do. Steps: ("send", text), ("line",) reads one line,
    ("until", text) reads until the input holds text, ("sleep", seconds),
    ("hold", seconds) stops reading for that long, ("close",). After the last
    step it reads until the client closes. Texts are latin-1."""

    def __init__(self, address=None, steps=(), port=25):
        # In the peers' namespace unless the address is the test's own.
        peers = address is None or in_peers(address)
        self.address = peer_address(address) if peers else address
        self.port = port
        self.dir = tempfile.mkdtemp(prefix="scripted-", dir=workdir())
        with open(os.path.join(self.dir, "steps.json"), "w") as f:
            json.dump([list(s) for s in steps], f)
        ready = os.path.join(self.dir, "ready")
        self.process = Process(
            [PYTHON, os.path.join(HERE, "scripted_server.py"), self.address, str(port), self.dir, ready],
            peers=peers,
            stderr=os.path.join(self.dir, "stderr"),
        )
        _wait_ready(self.process, ready, 10, "scripted server")

    def received(self):
        """What each connection sent so far, in order of connection."""
        names = sorted(n for n in os.listdir(self.dir) if n.startswith("conn-"))
        out = []
        for n in names:
            with open(os.path.join(self.dir, n), "rb") as f:
                out.append(f.read())
        return out


class Sink(Server):
    """smtp-sink in the peers' namespace on address:25; `count()` is its
    count of messages received."""

    def __init__(self, address=None, port=25):
        self.address = peer_address(address)
        self.dir = tempfile.mkdtemp(prefix="sink-", dir=workdir())
        self.out = os.path.join(self.dir, "stdout")
        self.process = Process(
            [_need("smtp-sink"), "-c", "-u", "root", f"{self.address}:{port}", "16"],
            peers=True,
            stdout=self.out,
            stderr=os.path.join(self.dir, "stderr"),
        )
        wait_for(_port_open(self.address, port, True), 10, "smtp-sink ready")

    def count(self):
        with open(self.out, "rb") as f:
            text = f.read().decode("latin-1")
        i = text.rfind("mesg=")
        if i < 0:
            return 0
        digits = ""
        for c in text[i + 5 :]:
            if not c.isdigit():
                break
            digits += c
        return int(digits or 0)
