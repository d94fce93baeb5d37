"""Runs the built tarvenhost for end-to-end tests.

The program keeps its log in the fixed folder /usr/local/Veltora. Each server
therefore runs in a private mount namespace (unshare --mount) where a tmpfs
covers /usr/local and the test's temporary data folder is bound to
/usr/local/Veltora, so the machine's real folders are never touched. Where
namespaces cannot be made, the tests that need them are skipped with a loud
note on stderr, and fail instead when CI=true (CI must run them all).
"""
import functools
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BINARY = os.environ.get("TARVENHOST", "")

# With VELTORA_TEST_ETC set, /etc is also covered by an overlay whose upper
# layer (on the private tmpfs) starts as a copy of that folder: the program
# sees the test's configuration files (the registry under /etc/Veltora) and
# writes nothing to the machine's /etc.
_PRIVATE_FOLDERS = (
    'mount --make-rprivate / && mount -t tmpfs tmpfs /usr/local && '
    'mkdir /usr/local/Veltora && mount --bind "$VELTORA_TEST_DATA" /usr/local/Veltora && '
    '{ [ -z "$VELTORA_TEST_ETC" ] || { mkdir -p /usr/local/.etc/upper /usr/local/.etc/work && '
    'cp -a "$VELTORA_TEST_ETC"/. /usr/local/.etc/upper/ && '
    'mount -t overlay overlay -o lowerdir=/etc,upperdir=/usr/local/.etc/upper,workdir=/usr/local/.etc/work /etc; }; } && '
    'exec "$@"'
)


def namespaces_available():
    if not shutil.which("unshare"):
        return False
    probe = subprocess.run(["unshare", "--mount", "sh", "-c", "mount -t tmpfs tmpfs /mnt"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return probe.returncode == 0


NAMESPACES = namespaces_available()
IN_CI = os.environ.get("CI") == "true"
_NO_NAMESPACE = "needs a private mount namespace (unshare --mount as root) to keep /usr/local/Veltora private"

if not NAMESPACES:
    print("\n" + "!" * 78 + "\n"
          "!! No private mount namespace here (unshare --mount is missing or not permitted).\n"
          "!! The end-to-end tests that need one %s.\n" % ("FAIL (CI=true)" if IN_CI else "are SKIPPED") +
          "!" * 78 + "\n", file=sys.stderr, flush=True)


def needs_namespace(test):
    """Runs the test in a private mount namespace's world: skipped loudly where
    none can be made, failed there when CI=true."""
    if NAMESPACES:
        return test
    if not IN_CI:
        return unittest.skip(_NO_NAMESPACE)(test)

    @functools.wraps(test)
    def fail(self, *args, **kwargs):
        self.fail(_NO_NAMESPACE + "; CI=true requires it")
    return fail


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class PortTaken(AssertionError):
    """The program could not listen on its port: another program holds it."""


def start_on_free_port(start, close=None, attempts=5):
    """Calls start(port) with a free loopback port and waits until the program
    it gives listens there; gives (program, port). A port is free when it is
    chosen, but another program may take it before the server binds it: the
    suite's files run at once, and the kernel may hand the same port to a
    second server or to a fake service that listens wherever it is put. The
    program then cannot listen, and it is started again on another port. A
    program that does not listen goes to `close` (Program.close by default)
    before the error goes on."""
    close = close or Program.close
    for attempt in range(attempts):
        port = free_port()
        program = start(port)
        try:
            program.wait_listening(port)
            return program, port
        except PortTaken:
            close(program)
            if attempt + 1 == attempts:
                raise
        except BaseException:
            close(program)
            raise


def start_listening(args, env=None):
    """Starts the program with --port on a free loopback port ahead of `args`
    and waits until it listens; gives (program, port)."""
    return start_on_free_port(lambda port: Program(["--port=%d" % port] + list(args), env=env))


def _listening_sockets(port):
    """The inodes of the sockets that listen on TCP `port`, IPv4 and IPv6."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.readlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:  # 0A: LISTEN
                inodes.add(fields[9])
    return inodes


def listener_left(port, data):
    """Whether a process of the run whose data folder is `data` (the program,
    or a child that inherited its environment) still listens on `port`. A
    listener of another program there, such as another test's server that
    took the freed port, does not count."""
    inodes = _listening_sockets(port)
    if not inodes:
        return False
    marker = b"\0VELTORA_TEST_DATA=" + os.fsencode(data) + b"\0"
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                environment = b"\0" + f.read()
        except OSError:
            continue  # ended meanwhile
        if marker in environment + b"\0" and _holds_socket(int(name), inodes):
            return True
    return False


def _holds_socket(pid, inodes):
    """Whether process `pid` has one of the sockets `inodes` open."""
    folder = "/proc/%d/fd" % pid
    try:
        names = os.listdir(folder)
    except OSError:
        return False
    for name in names:
        try:
            link = os.readlink(os.path.join(folder, name))
        except OSError:
            continue  # closed meanwhile
        if link.startswith("socket:[") and link[len("socket:["):-1] in inodes:
            return True
    return False


class Program:
    """One run of tarvenhost with its own data folder."""

    def __init__(self, args, env=None, private=True):
        self.data = tempfile.mkdtemp(prefix="tarvenhost-e2e-")
        self.env = dict(os.environ)
        self.env["VELTORA_TEST_DATA"] = self.data
        self.env.update(env or {})
        command = [BINARY] + list(args)
        if private:
            command = ["unshare", "--mount", "sh", "-c", _PRIVATE_FOLDERS, "sh"] + command
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        self.stdout = self.stderr = None

    def wait(self, timeout=60):
        """Waits for the end; gives the exit status."""
        out, err = self.process.communicate(timeout=timeout)
        self.stdout, self.stderr = out.decode("utf-8", "replace"), err.decode("utf-8", "replace")
        return self.process.returncode

    def wait_listening(self, port, timeout=60):
        """Waits until this program listens on `port` (a listener of another
        program there does not count). Raises PortTaken when the program ended
        because the port was in use."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                stderr = self.process.stderr.read().decode()
                error = PortTaken if "Address already in use" in stderr else AssertionError
                raise error("the server ended with status %s: %s" % (self.process.returncode, stderr))
            # A socket in the listening state accepts: its backlog holds
            # clients until the program takes them.
            if self.listens_on(port):
                return
            time.sleep(0.1)
        raise AssertionError("the server does not listen on port %d" % port)

    def listens_on(self, port):
        """Whether this program holds a socket that listens on `port`."""
        return _holds_socket(self.process.pid, _listening_sockets(port))

    def signal(self, number):
        self.process.send_signal(number)

    def log_text(self):
        path = os.path.join(self.data, "Lumvarin", "lumvarin.log")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for_log(self, done, timeout=15):
        """The log once done(text) holds, polled while the server runs: lines
        below warnings reach the file by a periodic flush, about a second
        after they are written. Gives the last text read when time runs out,
        for the caller's assertion to show."""
        deadline = time.monotonic() + timeout
        text = self.log_text()
        while not done(text) and time.monotonic() < deadline:
            time.sleep(0.1)
            text = self.log_text()
        return text

    def kill(self):
        """Stops the program at once with SIGKILL, if it still runs."""
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate()

    def close(self):
        self.kill()
        shutil.rmtree(self.data, ignore_errors=True)
