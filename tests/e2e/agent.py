"""In-namespace agent of the end-to-end harness (run by harness.py, never by pytest).

It sets up the private /dev and /run of one test's namespace, starts servers as its own
direct children (so their signal dispositions are the ordinary ones), and serves the
harness's requests on a SOCK_SEQPACKET control socket: open a connection to a server
inside the namespace and hand the descriptor back with SCM_RIGHTS, look at files under
the private /run, poll a server for its exit status.

Usage: agent.py CONTROL_FD CONFIG_JSON
"""

import ctypes
import fcntl
import json
import os
import signal
import socket
import struct
import subprocess
import sys

_MS_BIND = 4096
_MS_REC = 16384
_SIOCGIFFLAGS = 0x8913
_SIOCSIFFLAGS = 0x8914
_IFF_UP = 0x1

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                        ctypes.c_ulong, ctypes.c_char_p]


def _mount(source, target, fstype, flags, data=None):
    if _libc.mount(source.encode(), target.encode(),
                   fstype.encode() if fstype else None, flags,
                   data.encode() if data else None) != 0:
        e = ctypes.get_errno()
        raise OSError(e, "mount %s on %s: %s" % (source, target, os.strerror(e)))


def _loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        ifreq = struct.pack("16sH14s", b"lo", 0, b"")
        flags = struct.unpack("16sH14s", fcntl.ioctl(s, _SIOCGIFFLAGS, ifreq))[1]
        fcntl.ioctl(s, _SIOCSIFFLAGS, struct.pack("16sH14s", b"lo", flags | _IFF_UP, b""))


def _set_up_namespace(config):
    top = config["dir"]
    # Each node is bound onto an empty file, then the whole folder (with those binds)
    # goes over /dev: a plain bind would leave the node binds behind.
    for node in config["dev_nodes"]:
        _mount("/dev/" + node, os.path.join(top, "dev", node), None, _MS_BIND)
    _mount(os.path.join(top, "dev"), "/dev", None, _MS_BIND | _MS_REC)
    _mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777")
    _mount("tmpfs", "/run", "tmpfs", 0, "mode=755")
    _loopback_up()
    if config["make_run_dir"]:
        os.mkdir("/run/rizizuze")
        if config.get("run_as_uid") is not None:
            os.chown("/run/rizizuze", config["run_as_uid"], config["run_as_uid"])
    _prepare(config.get("prepare") or [])


def _prepare(steps):
    for step in steps:
        kind, args = step[0], step[1:]
        if kind == "mkdir":
            os.makedirs(args[0])
        elif kind == "symlink":
            os.symlink(args[0], args[1])
        elif kind == "write":
            with open(args[0], "w") as f:
                f.write(args[1])
        elif kind == "unlink":
            os.unlink(args[0])
        else:
            raise ValueError("unknown prepare step %r" % (kind,))


def _listen_tcp(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", port))
    s.listen(1)
    return s


class Agent:
    def __init__(self, control, config, held):
        self.control = control
        self.config = config
        self.servers = {}
        # Sockets kept open for the namespace's life (a port held busy, say).
        self.held = held

    def run(self):
        while True:
            try:
                data, _, _, _ = self.control.recvmsg(1 << 16)
            except OSError:
                return
            if not data:
                return
            request = json.loads(data)
            fds = []
            try:
                reply, fds = self.handle(request)
            except Exception as error:
                reply = {"error": "%s: %s" % (type(error).__name__, error),
                         "errno": getattr(error, "errno", None)}
            try:
                socket.send_fds(self.control, [json.dumps(reply).encode()], fds)
            except OSError:
                return
            finally:
                for fd in fds:
                    os.close(fd)

    def handle(self, request):
        op = request["op"]
        if op == "start":
            return self.start(request), []
        if op == "poll":
            process = self.servers[request["pid"]]
            return {"returncode": process.poll()}, []
        if op == "connect":
            return self.connect(request)
        if op == "occupy_tcp":
            self.held.append(_listen_tcp(request["port"]))
            return {}, []
        if op == "lstat":
            try:
                st = os.lstat(request["path"])
            except FileNotFoundError:
                return {"exists": False}, []
            return {"exists": True, "mode": st.st_mode, "size": st.st_size}, []
        if op == "read":
            with open(request["path"], "rb") as f:
                return {"data": f.read().decode("latin-1")}, []
        if op == "prepare":
            _prepare(request["steps"])
            return {}, []
        raise ValueError("unknown request %r" % (op,))

    def start(self, request):
        def child_setup():
            if request.get("sigint_ignored"):
                signal.signal(signal.SIGINT, signal.SIG_IGN)
        with open(request["stdout"], "wb") as out, open(request["stderr"], "wb") as err:
            process = subprocess.Popen(
                request["argv"], env=request["env"], cwd=request["cwd"],
                stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                preexec_fn=child_setup)
        self.servers[process.pid] = process
        return {"pid": process.pid}

    def connect(self, request):
        if request["family"] == "tcp":
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            address = ("127.0.0.1", request["port"])
        else:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            address = request["path"]
            bind = request.get("bind")
            if bind is not None:
                if not bind.startswith("\0"):
                    try:
                        os.unlink(bind)
                    except FileNotFoundError:
                        pass
                s.bind(bind)
        try:
            s.connect(address)
        except OSError:
            s.close()
            raise
        fd = os.dup(s.fileno())
        s.close()
        return {}, [fd]


def main():
    control = socket.socket(fileno=int(sys.argv[1]))
    with open(sys.argv[2]) as f:
        config = json.load(f)
    held = []
    try:
        _set_up_namespace(config)
        for port in config.get("occupy_tcp") or []:
            held.append(_listen_tcp(port))
        os.chdir(os.path.join(config["dir"], "clients"))
        ready = {"ready": True}
    except Exception as error:
        ready = {"error": "namespace set-up failed: %s: %s" % (type(error).__name__, error)}
    control.sendmsg([json.dumps(ready).encode()])
    if "error" in ready:
        return 1
    Agent(control, config, held).run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
