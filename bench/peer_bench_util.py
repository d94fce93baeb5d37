"""Shared pieces of the benchmarks that measure the real program next to nginx
on loopback: a private nginx, a sampler of resident memory, deterministic data,
the release build and medians. The program and the client that talks to both
servers are tests/e2e/phone.py's Server and Phone (the program runs in a
private mount namespace with a temporary data folder).
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import phone  # noqa: E402  (the scripts use it as util.phone)
import support  # noqa: E402

MIB = 1 << 20


def start_program(binary):
    """The real program on a free loopback port with a temporary archive root."""
    support.BINARY = binary
    if not support.NAMESPACES:
        raise SystemExit("bench: needs a private mount namespace (unshare --mount as root)")
    server = phone.Server()
    with open("/proc/%d/comm" % server.pid) as f:
        if f.read().strip() != "tarvenhost":
            server.close()
            raise SystemExit("bench: the program's pid is not tarvenhost's")
    return server


def build_server(build_dir):
    """Configures and builds the release program (no sanitizers, no tests)."""
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DVELTORA_BENCH=ON", "-DVELTORA_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "tarvenhost", "-j", os.environ.get("BENCH_JOBS", "2")],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(os.path.abspath(build_dir), "src", "server", "tarvenhost")


def median(values):
    return statistics.median(values)


def status_kib(pid, field):
    """A memory figure of /proc/PID/status in KiB (0 when the process is gone)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class RssSampler:
    """Samples a process's resident memory every `period` seconds while it runs
    (a `with` block); `peak` and `first` are in KiB."""

    def __init__(self, pid, period=0.05):
        self.pid, self.period = pid, period
        self.first = self.peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while True:
            value = status_kib(self.pid, "VmRSS")
            self.peak = max(self.peak, value)
            if self._stop.wait(self.period):
                return

    def __enter__(self):
        self.first = self.peak = status_kib(self.pid, "VmRSS")
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, status_kib(self.pid, "VmRSS"))


class Nginx:
    """A private nginx (own prefix, config and port) with one worker: `root`
    is served as is, and /dav/ accepts WebDAV PUT into `root`/dav."""

    def __init__(self, work):
        self.binary = shutil.which("nginx") or "/usr/sbin/nginx"
        version = subprocess.run([self.binary, "-V"], capture_output=True, text=True).stderr
        if "--with-http_dav_module" not in version:
            raise SystemExit("bench: %s has no WebDAV module" % self.binary)
        self.prefix = os.path.join(work, "nginx")
        self.root = os.path.join(self.prefix, "html")
        for folder in ("html/dav", "logs", "body"):
            os.makedirs(os.path.join(self.prefix, folder), exist_ok=True)
        # The workers drop to an unprivileged user: they must read and write here.
        for folder, _, _ in os.walk(work):
            os.chmod(folder, 0o777)
        self.port = support.free_port()
        conf = os.path.join(self.prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(prefix=self.prefix, port=self.port))
        self.process = subprocess.Popen([self.binary, "-p", self.prefix, "-c", conf],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not support.port_open(self.port):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("bench: nginx did not start: %s" % self.process.stderr.read().decode())
            time.sleep(0.05)

    def worker_pid(self):
        """The single worker process (the one that serves connections)."""
        out = subprocess.run(["pgrep", "-P", str(self.process.pid)], capture_output=True, text=True).stdout.split()
        return int(out[0]) if out else self.process.pid

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


NGINX_CONF = """worker_processes 1;
daemon off;
master_process on;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  server_tokens off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  default_type application/octet-stream;
  client_body_temp_path {prefix}/body;
  proxy_temp_path {prefix}/proxy;
  fastcgi_temp_path {prefix}/fastcgi;
  uwsgi_temp_path {prefix}/uwsgi;
  scgi_temp_path {prefix}/scgi;
  server {{
    listen 127.0.0.1:{port};
    root {prefix}/html;
    location /dav/ {{
      dav_methods PUT;
      create_full_put_path on;
      client_max_body_size 16m;
      client_body_buffer_size 1m;
    }}
  }}
}}
"""


def make_data(path, size, seed=1):
    """Writes `size` bytes of incompressible, deterministic data (no two MiB
    alike) to `path` and maps it; gives a memoryview of the bytes."""
    import mmap
    import random
    rng = random.Random(seed)
    with open(path, "wb") as f:
        for _ in range(size // MIB):
            f.write(rng.randbytes(MIB))
    os.chmod(path, 0o644)
    with open(path, "rb") as f:
        return memoryview(mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ))


def scratch(prefix):
    """A temporary folder on the same disk as the program's archive root."""
    return tempfile.mkdtemp(prefix=prefix)


def close_run(work, program, nginx):
    """Stops the program and nginx (each where it was started, else None) and
    removes the scratch folder `work`."""
    if program:
        program.close()
    if nginx:
        nginx.close()
    shutil.rmtree(work, ignore_errors=True)
