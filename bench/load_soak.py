#!/usr/bin/env python3
"""Load and soak driver for tarvenhost.

Many phones at once, each with its own login and its own archive, back up and
browse for a bounded time:

  set-up      each phone logs in (POST /session with a token of its own user,
              checked through the fake account service; --login bearer sends
              the token on every request instead) and creates its archive
              (with a password under --encrypted).
  each round  open a backup (the first full, then differential ones that
              carry the last backup's items over); post the device object, a
              batch of contacts and their vCards, a photo object and the
              photo's bytes in pieces (offset/size on the data route); delete
              the contacts and photo of older rounds; commit; delete backups
              beyond --keep. Then browse the new backup: the backup list, the
              contacts in pages, a vCard, a ranged read of a photo (checked
              byte for byte) and a HEAD of it. With --abandon, some rounds
              also drop an upload and a download halfway; with --burst, each
              round also sends its photo several times at once, beyond what
              the session's queue takes (designed 503s).

The figures: requests per second, latency p50/p99 (overall and per kind of
request), answers by status with the 503s the server gives by design (queue
overflow, a request that waited too long, archive locked) counted apart from
real errors, the server's resident memory, descriptors and threads at the
start, during and at the end of the run (/proc/PID/status, /proc/PID/fd), and
its log lines by level. --waves repeats the run against the same server,
users and archives, with a rest after each: memory and descriptors after
each rest show whether anything stays behind.

The server is either started here (the build's tarvenhost with a temporary
archive root, in a private mount namespace as the end-to-end tests run it) or
a running one is used (--port and --pid, with its --jwt-key).

  bench/load_soak.py --build build/rel --clients 200 --duration 180
  bench/load_soak.py --build build/rel --clients 200 --duration 600 --json soak.json
  bench/load_soak.py --build build/rel --clients 100 --waves 3 --abandon 0.3

Clients run as threads spread over several processes (--procs, one per
processor), so that no interpreter lock of the driver's sets the pace or adds
its wait to the latencies measured, and keep the memory they free for their
next request. The exit status is 1 when an error other than a designed 503
was seen, a client hung or failed its set-up, or the server did not end
cleanly. Python standard library only; a Release build without sanitizers
gives meaningful figures.
"""
import argparse
import collections
import ctypes
import http.client
import json
import math
import multiprocessing
import os
import random
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import phone  # noqa: E402  (the shared phone client of the end-to-end tests)
import support  # noqa: E402

JWT_KEY = "load-soak-jwt-key"

# 503 answers that the server gives by design: a full action queue or task
# queue ("QueueOverflow"), a full backup queue, a locked archive, and a request
# that waited more than a minute for its turn (empty body).
DESIGNED_503 = ("QueueOverflow", "BackupQueueOverflow", "ArchiveLocked")


def classify(status, body):
    """The outcome key of one answer: its status, with the designed 503s
    marked; None for a success."""
    if status < 400:
        return None
    if status == 503:
        if not body:
            return "503 expired (by design)"
        try:
            reason = json.loads(body).get("reason", "")
        except (ValueError, AttributeError):
            reason = ""
        if reason in DESIGNED_503:
            return "503 %s (by design)" % reason
    return str(status)


def is_designed(outcome):
    return outcome is not None and outcome.endswith("(by design)")


def percentile(sorted_values, fraction):
    if not sorted_values:
        return float("nan")
    index = min(len(sorted_values) - 1, max(0, math.ceil(fraction * len(sorted_values)) - 1))
    return sorted_values[index]


# ---------------------------------------------------------------------------
# The server's resources


class ProcessProbe:
    """Reads a process's resident memory, threads and open descriptors."""

    def __init__(self, pid):
        self.pid = pid

    def alive(self):
        return os.path.exists("/proc/%d/status" % self.pid)

    def sample(self):
        status = {}
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                key, _, value = line.partition(":")
                status[key] = value.strip()
        with open("/proc/%d/stat" % self.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        return {
            "rss_kib": int(status["VmRSS"].split()[0]),
            "hwm_kib": int(status["VmHWM"].split()[0]),
            "threads": int(status["Threads"]),
            "fds": len(os.listdir("/proc/%d/fd" % self.pid)),
            "cpu_s": (int(fields[11]) + int(fields[12])) / ticks,  # utime + stime
        }


class Sampler(threading.Thread):
    """Samples the server every `every` seconds until stopped; prints a line
    per sample with the clients' running totals."""

    def __init__(self, probe, every, totals):
        super().__init__(daemon=True)
        self.probe, self.every, self.totals = probe, every, totals
        self.samples = []
        self.label = "rest"  # "run" while clients are at work
        self.stop = threading.Event()
        self.started = time.monotonic()

    def take(self, label):
        if not self.probe.alive():
            return None
        sample = dict(self.probe.sample(), t=round(time.monotonic() - self.started, 1), label=label)
        sample.update(self.totals())
        self.samples.append(sample)
        return sample

    def run(self):
        last_requests, last_t = 0, time.monotonic()
        while not self.stop.wait(self.every):
            sample = self.take(self.label)
            if sample is None:
                print("!! the server process is gone", flush=True)
                return
            now = time.monotonic()
            rate = (sample["requests"] - last_requests) / (now - last_t)
            last_requests, last_t = sample["requests"], now
            print("  t=%6.1fs  rss=%7.1f MiB  fds=%5d  threads=%4d  requests=%8d (%6.0f/s)  errors=%d  503-by-design=%d"
                  % (sample["t"], sample["rss_kib"] / 1024, sample["fds"], sample["threads"], sample["requests"],
                     rate, sample["errors"], sample["designed"]), flush=True)


# ---------------------------------------------------------------------------
# One process of clients


class Recorder:
    """What one process of clients saw: latencies by kind of request,
    outcomes by kind and status, a few error samples."""

    def __init__(self, counters, slot):
        self.lock = threading.Lock()
        self.latencies = collections.defaultdict(list)  # kind -> seconds, successes only
        self.outcomes = collections.Counter()  # (kind, outcome) -> count
        self.samples = {}  # outcome -> first few texts
        self.counters, self.slot = counters, slot

    def record(self, kind, seconds, outcome, detail="", request=True):
        """One answer (or a failed exchange, or with request=False a finding
        about an answer already counted)."""
        with self.lock:
            if outcome is None:
                self.latencies[kind].append(seconds)
                self.outcomes[(kind, "ok")] += 1
            else:
                self.outcomes[(kind, outcome)] += 1
                kept = self.samples.setdefault(outcome, [])
                if len(kept) < 5:
                    kept.append("%s: %s" % (kind, detail[:400]))
            base = self.slot * 3
            self.counters[base] += request
            if outcome is not None:
                self.counters[base + (2 if is_designed(outcome) else 1)] += 1

    def result(self):
        return {"latencies": dict(self.latencies), "outcomes": dict(self.outcomes), "samples": self.samples}



class Stop(Exception):
    """The run's time is up: no further request is sent."""


class TimedPhone(phone.Phone):
    """The shared phone client with every exchange timed and recorded under
    the kind of request that the caller set in `kind`. Past `deadline` it
    sends nothing more (the round in progress ends there)."""

    def __init__(self, port, token, recorder, timeout):
        super().__init__(port, token=token, timeout=timeout)
        self.recorder = recorder
        self.kind = "other"
        self.deadline = None

    def request(self, method, path, body=None, headers=None):
        if self.deadline is not None and time.time() >= self.deadline:
            raise Stop()
        started = time.monotonic()
        try:
            response = super().request(method, path, body, headers)
        except (OSError, http.client.HTTPException) as error:
            self.recorder.record(self.kind, time.monotonic() - started, "exception " + type(error).__name__,
                                 "%s %s: %s" % (method, path, error))
            self.close()
            raise
        outcome = classify(response.status, response.body)
        self.recorder.record(self.kind, time.monotonic() - started, outcome,
                             "%s %s -> %d %r" % (method, path, response.status, response.body[:300]))
        return response


class Mismatch(Exception):
    """An answer with a success status whose content is not what was stored."""


class Client:
    """One phone: its own user, login and archive; runs rounds of backup and
    browsing until the deadline."""

    def __init__(self, index, config, recorder):
        self.index, self.config, self.recorder = index, config, recorder
        self.user = "load-%s-%d" % (config["tag"], index)
        self.archive = "a%d" % index
        self.phone = TimedPhone(config["port"], phone.make_token(self.user, key=config["jwt_key"]), recorder,
                                config["timeout"])
        self.random = random.Random(index)
        self.backups = []  # committed backup numbers, oldest first
        self.round = config["wave"] * 1000000  # item names stay apart between waves
        self.rounds = 0  # rounds of this wave
        self.photos = []  # photo numbers in the archive's latest backup, oldest first
        # Contacts whose vCards this client uploaded in full (a round cut
        # short, by the deadline or a failure, may leave a contact without one).
        self.complete = set()

    def step(self, kind, function, *args, **kwargs):
        self.phone.kind = kind
        return function(*args, **kwargs)

    def photo_bytes(self, number):
        return random.Random("%d/%d" % (self.index, number)).randbytes(self.config["photo_size"])

    def vcard(self, number, i):
        return ("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Contact %d %d %d\r\nTEL:+1555%07d\r\nEND:VCARD\r\n"
                % (self.index, number, i, self.random.randrange(10 ** 7))).encode()

    def set_up(self):
        if self.config["login"] == "session":
            self.step("login", self.phone.login_token)
        password = "pw-%d" % self.index if self.config["encrypted"] else None
        if self.config["wave"] == 0:
            self.step("archive.create", self.phone.create_archive, self.archive, password=password)
            return
        # A later wave: the same user and archive, carrying on from its backups.
        if password:
            self.step("archive.unlock", self.phone.unlock, self.archive, password)
        self.backups = [backup["id"] for backup in self.step("archive.reopen", self.phone.backups, self.archive)]

    def back_up(self):
        """One backup: the first full, then differential ones that carry the
        last backup's items over, add new ones and delete old ones."""
        config, archive, number = self.config, self.archive, self.round
        first = not self.backups
        backup = self.step("backup.open", self.phone.open_backup, archive, incremental=not first, inherit=not first)
        self.step("data.json", self.phone.post_json, archive, "mobile/device",
                  {"id": "dev-%d" % self.index, "displayName": "Phone %d" % self.index, "possibleResources": 35})
        if first:
            self.step("data.json", self.phone.post_json, archive, "mobile/contacts", {"id": "local"})
            self.step("data.json", self.phone.post_json, archive, "mobile/photos", {"id": "P1"})
        contacts = "mobile/contacts/local/contacts"
        cards = [self.vcard(number, i) for i in range(config["contacts"])]
        self.step("data.json", self.phone.post_json, archive, contacts,
                  [{"id": "K%d-%d" % (number, i), "displayName": "Contact %d" % i, "vcard": {"size": len(card)}}
                   for i, card in enumerate(cards)])
        for i, card in enumerate(cards):
            self.step("data.binary", self.phone.upload, archive, "%s/K%d-%d" % (contacts, number, i), card,
                      content="vcard/body")
            self.complete.add("K%d-%d" % (number, i))
        data = self.photo_bytes(number)
        assets = "mobile/photos/P1/assets"
        self.step("data.json", self.phone.post_json, archive, assets,
                  {"id": "X%d" % number, "fileName": "IMG_%04d.JPG" % number, "content": {"size": len(data)}})
        if self.random.random() < config["abandon"]:
            # A phone that loses its network halfway through a piece; the
            # whole photo is uploaded again below.
            self.abandon("POST", self.phone.data_path(archive, "%s/X%d/content/body" % (assets, number),
                                                      "?offset=0&size=%d" % len(data)), data)
        self.step("data.piece", self.phone.upload, archive, "%s/X%d" % (assets, number), data,
                  piece=config["piece_size"])
        if config["burst"]:
            self.burst(self.phone.data_path(archive, "%s/X%d/content/body" % (assets, number),
                                            "?offset=0&size=%d" % len(data)), data)
        # What is older than the kept backups goes: its contacts and photo.
        old = number - config["keep"]
        if not first and old >= 0 and old in self.photos:
            for i in range(config["contacts"]):
                self.complete.discard("K%d-%d" % (old, i))
                self.step("data.delete", self.phone.post_json, archive, contacts, {"id": "K%d-%d" % (old, i)},
                          action="delete")
            self.step("data.delete", self.phone.post_json, archive, assets, {"id": "X%d" % old}, action="delete")
            self.photos.remove(old)
        self.step("backup.commit", self.phone.commit, archive)
        self.photos.append(number)
        if backup not in self.backups:
            self.backups.append(backup)
        while len(self.backups) > config["keep"]:
            self.step("backup.delete", self.phone.delete_backup, archive, self.backups.pop(0))

    def browse(self):
        """Reads the latest backup: its list, contacts in pages, a vCard, a
        ranged piece of a photo (checked byte for byte) and the photo's size."""
        config, archive = self.config, self.archive
        if not self.backups or not self.photos:
            return
        backup = "%s.%d" % (archive, self.backups[-1])
        self.step("browse.backups", self.phone.backups, archive, limit=10)
        listed = self.step("browse.list", self.phone.browse, backup, "mobile/contacts/local/contacts", limit=20)
        if not listed:
            raise Mismatch("no contacts listed in %s" % backup)
        complete = sorted({item["id"] for item in listed} & self.complete)
        if complete:
            contact = self.random.choice(complete)
            card = self.step("browse.binary", self.phone.read_binary, backup,
                             "mobile/contacts/local/contacts/%s/vcard/body" % contact)
            if not card.body.startswith(b"BEGIN:VCARD"):
                raise Mismatch("vCard of %s in %s: %r" % (contact, backup, card.body[:80]))
        number = self.random.choice(self.photos)
        path = "mobile/photos/P1/assets/X%d/content/body" % number
        size = config["photo_size"]
        first = self.random.randrange(size)
        last = min(size - 1, first + self.random.randrange(1, 256 * 1024))
        piece = self.step("browse.range", self.phone.read_binary, backup, path,
                          range_header="bytes=%d-%d" % (first, last))
        if piece.status != 206 or piece.body != self.photo_bytes(number)[first:last + 1]:
            raise Mismatch("bytes %d-%d of photo %d in %s: status %d, %d bytes" % (
                first, last, number, backup, piece.status, len(piece.body)))
        self.phone.kind = "browse.head"
        head = self.phone.call("HEAD", self.phone.data_path(backup, path), expect=(200,))
        if head.header("Content-Length") != str(size):
            raise Mismatch("HEAD of photo %d in %s: Content-Length %s" % (number, backup, head.header("Content-Length")))
        if self.round % 10 == 0:
            self.step("browse.archives", self.phone.archives)
        if self.random.random() < self.config["abandon"]:
            # A phone that stops reading a download after its first bytes.
            self.abandon("GET", self.phone.data_path(backup, path))

    def burst(self, path, data):
        """The whole photo again, --burst times at once on connections of their
        own: more than the session's queue takes, so that some answers are the
        designed 503 "QueueOverflow". The bytes are the same, so what is stored
        stays right."""
        def send():
            sender = TimedPhone(self.phone.port, self.phone.token, self.recorder, self.config["timeout"])
            sender.cookies = dict(self.phone.cookies)
            sender.kind, sender.deadline = "burst.piece", self.phone.deadline
            try:
                response = sender.request("POST", path, data)
                if response.status not in (204, 503):
                    raise phone.ApiError("POST", path, response)
            except (Stop, OSError, http.client.HTTPException, phone.ApiError):
                pass  # recorded by the phone where it was an answer or a transport error
            finally:
                sender.close()
        senders = [threading.Thread(target=send) for _ in range(self.config["burst"])]
        for sender in senders:
            sender.start()
        for sender in senders:
            sender.join()

    def abandon(self, method, path, body=b""):
        """Starts a request on a connection of its own and drops the
        connection halfway: half the body sent, or (without a body) after the
        first bytes of the answer. Counted apart; the server owes no answer."""
        headers = ["%s %s HTTP/1.1" % (method, path), "Host: 127.0.0.1"]
        if self.phone.token:
            headers.append("Authorization: Bearer " + self.phone.token)
        if self.phone.cookies:
            headers.append("Cookie: " + "; ".join("%s=%s" % item for item in self.phone.cookies.items()))
        if body:
            headers.append("Content-Length: %d" % len(body))
        try:
            with socket.create_connection((self.phone.host, self.phone.port), timeout=self.config["timeout"]) as s:
                s.sendall(("\r\n".join(headers) + "\r\n\r\n").encode() + body[:len(body) // 2])
                if not body:
                    s.recv(4096)
        except OSError:
            pass
        with self.recorder.lock:
            self.recorder.outcomes[("abandoned." + method.lower(), "abandoned")] += 1

    def run(self, deadline):
        """Rounds until the deadline; a failed request ends its round (the next
        round opens the backup session again)."""
        think = self.config["think"]
        self.phone.deadline = deadline
        while time.time() < deadline:
            try:
                self.back_up()
                if time.time() < deadline:
                    self.browse()
            except Mismatch as error:
                self.recorder.record(self.phone.kind, 0.0, "content mismatch", str(error), request=False)
            except Stop:
                break
            except (phone.ApiError, OSError, http.client.HTTPException, ValueError, KeyError):
                pass  # recorded by the phone where it was an answer or a transport error
            self.round += 1
            self.rounds += 1
            if think:
                time.sleep(self.random.uniform(0, 2 * think))

    def log_out(self):
        self.phone.deadline = None
        if self.config["login"] == "session":
            self.step("logout", self.phone.logout)
        self.phone.close()


def run_clients(indices, config, counters, slot, ready, go, results):
    """One process of clients: sets them up, waits for the start, runs them
    until the deadline, logs them out and hands its figures back."""
    recorder = Recorder(counters, slot)
    clients = [Client(index, config, recorder) for index in indices]
    failed_setup = []

    def set_up(client):
        try:
            client.set_up()
        except Exception as error:  # recorded where it was an answer; kept for the report
            failed_setup.append("%s: %s" % (client.user, error))

    threads = [threading.Thread(target=set_up, args=(client,)) for client in clients]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    ready.set()
    go.wait()
    deadline = config["deadline"].value
    working = [client for client in clients if client.user not in {f.split(":")[0] for f in failed_setup}]
    threads = [threading.Thread(target=client.run, args=(deadline,), daemon=True) for client in working]
    for thread in threads:
        thread.start()
    hung = 0
    for thread in threads:
        thread.join(max(1.0, deadline + config["timeout"] + 30 - time.time()))
        hung += thread.is_alive()
    if not hung:
        for client in working:
            try:
                client.log_out()
            except Exception:
                pass  # recorded
    result = recorder.result()
    result.update(rounds=sum(client.rounds for client in working), hung=hung, failed_setup=failed_setup)
    results.put(result)


# ---------------------------------------------------------------------------
# The run


class StartedServer:
    """The build's tarvenhost on a free port with a temporary archive root;
    its console output is drained (a full pipe would stall the server) and
    its tail kept for the report."""

    def __init__(self, build, jwt_key, args, accounts):
        binary = os.path.join(os.path.abspath(build), "src", "server", "tarvenhost")
        if not os.access(binary, os.X_OK):
            sys.exit("no server program at %s" % binary)
        support.BINARY = binary
        if not support.NAMESPACES:
            sys.exit("starting the server needs a private mount namespace (unshare --mount as root); "
                     "or give a running server with --port and --pid")
        self.accounts = phone.AccountService() if accounts else None
        self.server = phone.Server(jwt_key=jwt_key, args=args, accounts=self.accounts)
        self.tails = {}
        for name in ("stdout", "stderr"):
            stream = getattr(self.server.program.process, name)
            tail = self.tails[name] = collections.deque(maxlen=40)
            threading.Thread(target=self.drain, args=(stream, tail), daemon=True).start()
        self.port, self.pid = self.server.port, self.server.pid

    @staticmethod
    def drain(stream, tail):
        for line in iter(stream.readline, b""):
            tail.append(line.decode("utf-8", "replace").rstrip())

    def exit_status(self):
        return self.server.program.process.poll()

    def stop(self):
        """SIGTERM; gives the exit status and the tail of its output."""
        process = self.server.program.process
        status = process.poll()
        if status is None:
            process.terminate()
            try:
                status = process.wait(120)
            except Exception:
                process.kill()
                status = process.wait()
        time.sleep(0.2)  # the drains read the rest
        return status

    def log_summary(self):
        """Lines of the server's log files by level, and the first lines of
        its warnings, errors and critical errors."""
        levels, samples = collections.Counter(), {}
        folder = os.path.join(self.server.data, "Lumvarin")
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                for line in f:
                    start = line.find(" [")
                    level = line[start + 2:line.find("]", start)] if start >= 0 else "?"
                    levels[level] += 1
                    if level in ("warning", "error", "critical") and len(samples.setdefault(level, [])) < 5:
                        samples[level].append(line.rstrip()[:400])
        return dict(levels), samples

    def close(self):
        self.server.close()
        if self.accounts:
            self.accounts.close()


def merge(results):
    latencies = collections.defaultdict(list)
    outcomes = collections.Counter()
    samples = {}
    rounds = hung = 0
    failed_setup = []
    for result in results:
        for kind, values in result["latencies"].items():
            latencies[kind] += values
        outcomes.update(result["outcomes"])
        for outcome, texts in result["samples"].items():
            samples.setdefault(outcome, []).extend(texts[:5 - len(samples.get(outcome, []))])
        rounds += result["rounds"]
        hung += result["hung"]
        failed_setup += result["failed_setup"]
    return latencies, outcomes, samples, rounds, hung, failed_setup


def latency_row(values):
    values = sorted(values)
    return {"count": len(values), "p50_ms": round(percentile(values, 0.50) * 1000, 2),
            "p99_ms": round(percentile(values, 0.99) * 1000, 2),
            "max_ms": round(values[-1] * 1000, 2) if values else float("nan")}


SETUP_KINDS = ("login", "archive.create", "archive.unlock", "archive.reopen", "logout")  # not counted in the run's requests per second


def report(args, duration, latencies, outcomes, samples, rounds, hung, failed_setup, resources, server_end):
    run_kinds = sorted(kind for kind in latencies.keys() | {k for k, _ in outcomes} if kind not in SETUP_KINDS)
    in_run = sum(count for (kind, outcome), count in outcomes.items()
                 if kind not in SETUP_KINDS and outcome not in ("abandoned", "content mismatch"))
    overall = [value for kind in run_kinds for value in latencies.get(kind, [])]
    by_outcome = collections.Counter()
    for (kind, outcome), count in outcomes.items():
        by_outcome[outcome] += count
    errors = {outcome: count for outcome, count in by_outcome.items()
              if outcome not in ("ok", "abandoned") and not is_designed(outcome)}
    designed = {outcome: count for outcome, count in by_outcome.items() if is_designed(outcome)}
    figures = {
        "clients": args.clients, "duration_s": round(duration, 1), "rounds": rounds,
        "requests": in_run, "requests_per_s": round(in_run / duration, 1) if duration else 0,
        "latency": latency_row(overall),
        "latency_by_kind": {kind: latency_row(latencies.get(kind, [])) for kind in sorted(latencies)},
        "answers_by_outcome": dict(sorted(by_outcome.items())),
        "answers_by_kind": {"%s %s" % key: count for key, count in sorted(outcomes.items())},
        "errors": errors, "designed_503": designed, "error_samples": samples,
        "hung_clients": hung, "failed_setup": failed_setup,
        "server": resources, "server_end": server_end,
        "config": {key: value for key, value in vars(args).items()},
    }
    print("\n== load/soak: %d clients for %.0f s, %d rounds" % (args.clients, duration, rounds))
    print("requests: %d in the run, %.1f per second" % (in_run, figures["requests_per_s"]))
    row = figures["latency"]
    print("latency (successful answers): p50 %.1f ms, p99 %.1f ms, max %.1f ms" % (row["p50_ms"], row["p99_ms"], row["max_ms"]))
    print("%-16s %8s %9s %9s %9s" % ("kind", "count", "p50 ms", "p99 ms", "max ms"))
    for kind, row in figures["latency_by_kind"].items():
        print("%-16s %8d %9.1f %9.1f %9.1f" % (kind, row["count"], row["p50_ms"], row["p99_ms"], row["max_ms"]))
    print("answers by outcome: " + ", ".join("%s: %d" % item for item in sorted(by_outcome.items())))
    print("errors (not by design): %s" % (errors or "none"))
    print("503 by design: %s" % (designed or "none"))
    for outcome, texts in samples.items():
        if not is_designed(outcome):
            for line in texts:
                print("  sample %s | %s" % (outcome, line))
    if hung:
        print("!! %d clients still waiting for an answer long after the deadline" % hung)
    if failed_setup:
        print("!! %d clients failed to log in or create their archive: %s" % (len(failed_setup), failed_setup[:3]))
    print("server resources (label, t, RSS MiB, HWM MiB, fds, threads, cpu s):")
    for sample in resources:
        if sample["label"] not in ("run", "rest"):
            print("  %-14s t=%6.1f  rss=%7.1f  hwm=%7.1f  fds=%5d  threads=%4d  cpu=%7.1f" % (
                sample["label"], sample["t"], sample["rss_kib"] / 1024, sample["hwm_kib"] / 1024, sample["fds"],
                sample["threads"], sample["cpu_s"]))
    trend = resource_trend(resources)
    if trend:
        figures["trend"] = trend
        print("during the run (median of the first and of the last third of the samples): "
              "RSS %.1f -> %.1f MiB, fds %d -> %d, threads %d -> %d" % (
                  trend["rss_mib"][0], trend["rss_mib"][1], trend["fds"][0], trend["fds"][1],
                  trend["threads"][0], trend["threads"][1]))
    if server_end:
        print("server end: %s" % server_end)
    return figures


def resource_trend(resources):
    """The medians of the first and the last third of the samples taken
    under load: a server that leaks shows the second above the first."""
    run = [sample for sample in resources if sample["label"] == "run"]
    if len(run) < 6:
        return None
    third = len(run) // 3

    def median(key, part):
        values = sorted(sample[key] for sample in part)
        return values[len(values) // 2]
    return {"rss_mib": [median("rss_kib", run[:third]) / 1024, median("rss_kib", run[-third:]) / 1024],
            "fds": [median("fds", run[:third]), median("fds", run[-third:])],
            "threads": [median("threads", run[:third]), median("threads", run[-third:])]}


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--build", help="build folder whose src/server/tarvenhost is started here (a Release build)")
    where.add_argument("--port", type=int, help="port of a running server on 127.0.0.1 (give --pid and --jwt-key)")
    parser.add_argument("--pid", type=int, help="process id of the running server (for its RSS and descriptors)")
    parser.add_argument("--jwt-key", default=JWT_KEY, help="the server's --jwt-key (default: %(default)s)")
    parser.add_argument("--login", choices=("session", "bearer"), default="session",
                        help="session: each client logs in (POST /session with its token, checked through the "
                             "fake account service started with --build) and out at the end; bearer: the token "
                             "on every request is the only login")
    parser.add_argument("--server-arg", action="append", default=[], help="a further option for the started server")
    parser.add_argument("--clients", type=int, default=200)
    parser.add_argument("--duration", type=float, default=180, help="seconds of load after the set-up")
    parser.add_argument("--procs", type=int, default=os.cpu_count() or 4,
                        help="client processes (clients are threads in them; default: one per processor)")
    parser.add_argument("--encrypted", action="store_true", help="archives with a password (access-token cookie)")
    parser.add_argument("--contacts", type=int, default=5, help="contacts (with vCards) per backup")
    parser.add_argument("--photo-size", type=int, default=1 << 20, help="bytes of the photo of each backup")
    parser.add_argument("--piece-size", type=int, default=256 << 10, help="upload piece size of the photo")
    parser.add_argument("--keep", type=int, default=2, help="backups kept per archive (older ones are deleted)")
    parser.add_argument("--think", type=float, default=0.0, help="mean pause between a client's rounds, seconds")
    parser.add_argument("--abandon", type=float, default=0.0,
                        help="share of rounds in which a client also drops an upload and a download halfway")
    parser.add_argument("--burst", type=int, default=0,
                        help="each round also posts the photo this many times at once (beyond the queue's budget)")
    parser.add_argument("--timeout", type=float, default=120, help="seconds a client waits for an answer")
    parser.add_argument("--sample-every", type=float, default=10, help="seconds between resource samples")
    parser.add_argument("--settle", type=float, default=10, help="seconds of rest before the last samples")
    parser.add_argument("--waves", type=int, default=1,
                        help="runs of --duration against the same server, the same users and archives, with "
                             "--settle seconds of rest after each (memory and descriptors after each rest)")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args(argv)
    if args.port and not args.pid:
        parser.error("--port needs --pid (the server's process, for its RSS and descriptors)")
    if args.piece_size <= 0 or args.photo_size <= 0 or args.contacts <= 0 or args.keep <= 0:
        parser.error("sizes, contacts and keep must be positive")
    return args


def run_wave(args, config, probe, sampler, context, counters):
    """One wave of load: the clients' processes set up, run until the
    deadline and log out; gives (duration, merged figures)."""
    procs = len(counters) // 3
    results = context.Queue()
    go = context.Event()
    workers, readies = [], []
    for slot in range(procs):
        ready = context.Event()
        indices = list(range(slot, args.clients, procs))
        worker = context.Process(target=run_clients, args=(indices, config, counters, slot, ready, go, results))
        worker.start()
        workers.append(worker)
        readies.append(ready)
    for ready in readies:
        while not ready.wait(5):
            if not probe.alive():
                raise SystemExit("the server ended during the set-up")
    sampler.take("after set-up")
    begin = time.time()
    config["deadline"].value = begin + args.duration
    sampler.label = "run"
    go.set()
    gathered = []
    wait_until = config["deadline"].value + args.timeout + 120
    while len(gathered) < procs and time.time() < wait_until:
        try:
            gathered.append(results.get(timeout=5))
        except Exception:
            if not any(worker.is_alive() for worker in workers) and results.empty():
                break
    duration = min(time.time(), config["deadline"].value) - begin
    sampler.label = "rest"
    sampler.take("end of load")
    for worker in workers:
        worker.join(10)
        if worker.is_alive():
            worker.kill()
    if len(gathered) < procs:
        print("!! %d of %d client processes gave no figures (hung or died)" % (procs - len(gathered), procs))
    merged = merge(gathered)
    hung = merged[4] + sum(len(range(slot, args.clients, procs)) for slot in range(len(gathered), procs))
    return duration, merged[:4] + (hung,) + merged[5:]


def keep_freed_memory():
    """Lets the client processes (forked from this one, which they inherit
    from) keep freed memory for their next request, as the server does:
    otherwise every 1 MiB body a client builds or reads is a fresh mapping the
    kernel has to fault in and zero, which made the clients, not the server,
    set the pace. Without glibc the clients run as they are."""
    try:
        libc = ctypes.CDLL(None)
        mallopt = libc.mallopt
    except (OSError, AttributeError):
        return
    m_trim_threshold, m_mmap_threshold = -1, -3
    mallopt(m_mmap_threshold, 32 << 20)
    mallopt(m_trim_threshold, 32 << 20)


def main(argv=None):
    args = parse_args(argv)
    keep_freed_memory()
    started = None
    if args.build:
        started = StartedServer(args.build, args.jwt_key, args.server_arg, args.login == "session")
        port, pid = started.port, started.pid
    else:
        port, pid = args.port, args.pid
    probe = ProcessProbe(pid)
    procs = max(1, min(args.procs, args.clients))
    context = multiprocessing.get_context("fork")
    counters = context.RawArray("q", procs * 3)

    def totals():
        values = list(counters)
        return {"requests": sum(values[0::3]), "errors": sum(values[1::3]), "designed": sum(values[2::3])}

    sampler = Sampler(probe, args.sample_every, totals)
    server_end = None
    try:
        sampler.take("start")
        sampler.start()
        print("server pid %d on port %d; %d clients in %d processes" % (pid, port, args.clients, procs), flush=True)
        config = {"port": port, "jwt_key": args.jwt_key, "tag": "%x" % int(time.time()), "timeout": args.timeout,
                  "login": args.login, "encrypted": args.encrypted, "abandon": args.abandon, "burst": args.burst,
                  "contacts": args.contacts, "photo_size": args.photo_size, "piece_size": args.piece_size,
                  "keep": args.keep, "think": args.think, "deadline": context.RawValue("d", 0.0)}
        waves = []
        for wave in range(args.waves):
            if args.waves > 1:
                print("-- wave %d of %d" % (wave + 1, args.waves), flush=True)
            config["wave"] = wave
            waves.append(run_wave(args, config, probe, sampler, context, counters))
            time.sleep(args.settle)
            sampler.take("after rest")
            if not probe.alive():
                break
        sampler.stop.set()
        sampler.join()
        if started:
            status = started.exit_status()
            if status is not None:
                server_end = "the server ENDED during the run with status %d; its last output: %s" % (
                    status, list(started.tails["stderr"])[-10:])
            else:
                status = started.stop()
                if status != 0:
                    server_end = "the server's SIGTERM exit status was %d; its last output: %s" % (
                        status, list(started.tails["stderr"])[-10:])
                else:
                    server_end = "stopped cleanly by SIGTERM"
            levels, samples = started.log_summary()
            print("server log lines by level: %s" % levels)
            for level, lines in samples.items():
                for line in lines:
                    print("  %s | %s" % (level, line))
        elif not probe.alive():
            server_end = "the server process is gone"
        all_figures, bad = [], bool(server_end and "cleanly" not in server_end)
        for number, (duration, (latencies, outcomes, samples, rounds, hung, failed_setup)) in enumerate(waves):
            if len(waves) > 1:
                print("\n#### wave %d" % (number + 1))
            last = number == len(waves) - 1
            figures = report(args, duration, latencies, outcomes, samples, rounds, hung, failed_setup,
                             sampler.samples if last else [], server_end if last else None)
            all_figures.append(figures)
            bad = bad or bool(figures["errors"] or hung or failed_setup)
        if args.json:
            with open(args.json, "w") as f:
                json.dump(all_figures[0] if len(all_figures) == 1 else all_figures, f, indent=1, default=str)
        return 1 if bad else 0
    finally:
        if started:
            started.close()


if __name__ == "__main__":
    sys.exit(main())
