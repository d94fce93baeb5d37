#!/usr/bin/env python3
"""A stateful fuzzer of the REST API that goes deep: it drives the real server
(archives on --local-path, Bearer tokens of several users) through whole
sequences of a phone's work (archives plain and encrypted, backups, device,
contacts with vCards, photos with content binaries, binary pieces, complete,
commit, browse, category tree, ranged reads, ZIP downloads, deletes, logout).
At every step it sends the valid request, a mutated one (API versions /v0/ to
/v9/, other methods, wrong JSON types, hostile ids and names, offsets and
sizes at the edges of 0, the declared size, 2^32, 2^63 and 2^64, bodies longer
or shorter than their size or their Content-Length) or the request of another
user or of no user at all.

It keeps a model of what was validly written and committed, and checks after
every sequence (and inline where an answer already shows a fault):
  - the server is alive and its stderr holds no sanitizer report;
  - no answer took more than ten seconds, and no binary or ZIP is longer than
    everything ever uploaded (no endless streams);
  - nothing was created outside the sending user's folder of the archive root,
    nor anywhere else in the server's data folder;
  - every committed backup reads back byte for byte (binaries, ranges,
    listings, the category tree, ZIP downloads);
  - an encrypted archive serves nothing without its access token (data route,
    tree, downloads), and no user ever gets another user's data;
  - a piece outside its object's declared size, or whose body is not as long
    as its size, is never accepted; an object whose binary is not fully
    uploaded is never accepted as complete; a write to an object the open
    backup does not hold is never accepted.

Seeded and replayable: the seed is printed at the start and, with the command
line that replays the run, with any fault.

    TARVENHOST=build/asan/src/server/tarvenhost tests/e2e/rest_fuzzer.py --seed 7 --sequences 500

Needs root and unshare (the server runs in a private mount namespace, see
support.py); talks to loopback only.
"""
import argparse
import http.client
import io
import json
import os
import random
import re
import shlex
import signal
import socket
import sys
import threading
import time
import urllib.parse
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import support  # noqa: E402
from phone import Server, make_token  # noqa: E402

SLOW = 10.0  # seconds: any answer slower than this is a fault
USERS = ("ann", "bob", "cyd")
CONTACTS = "mobile/contacts/local/contacts"
ASSETS = "mobile/photos/library/assets"
VCARD = "vcard/body"
CONTENT = "content/body"
SANITIZER = re.compile(r"ERROR: (Address|Leak|Thread|Memory|UndefinedBehavior)Sanitizer|runtime error: |"
                       r"SUMMARY: \w+Sanitizer")
MARKER = re.compile(rb"FZM[0-9a-f]{13}")
MiB = 1 << 20

# Ids and names a hostile client sends (raw text; quoted or not when put in a path).
HOSTILE = ["..", ".", "/", "%2F", "%2f..%2f..%2fx", "../x", "..%2F..%2Fetc", "a/../../b", "\x00", "a\x00b", "%00",
           "x" * 300, "y" * 5000, "\u00e4pfel", "\u65e5\u672c", "\U0001f600", "\x01\x1f", "\x7f", "a\tb",
           "a\r\nb", " ", "", "%", "%ZZ", "a?b", "a#b", "\\", "a\\..\\b", "*", "CON", "-1", "0", "1.2",
           "\ud800", "\xff\xfe"]
# Offsets and sizes at the edges.
EDGES = [0, 1, 2 ** 31 - 1, 2 ** 31, 2 ** 32 - 1, 2 ** 32, 2 ** 32 + 1, 2 ** 63 - 1, 2 ** 63, 2 ** 64 - 1,
         2 ** 64, 2 ** 64 + 1, -1]
METHODS = ["GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"]
WRONG_TYPES = [None, True, False, 0, -1, 1.5, 2 ** 63, 2 ** 64, -2 ** 63, "", "x", "1", [], [1], {}, {"id": 1}]


class Fault(AssertionError):
    """A broken invariant (its text printable whatever the hostile paths held)."""

    def __init__(self, text):
        super().__init__(text.encode("utf-8", "backslashreplace").decode("utf-8"))


class Answer:
    def __init__(self, status, headers, body, seconds, whole=True):
        self.status, self.headers, self.body, self.seconds, self.whole = status, headers, body, seconds, whole

    @property
    def ok(self):
        return 200 <= self.status < 300

    def json(self):
        try:
            return json.loads(self.body)
        except ValueError:
            return None


class Obj:
    """One object with a binary in the open or a committed backup."""

    def __init__(self, collection, oid, content, size, marker, data):
        self.collection, self.id, self.content, self.size = collection, oid, content, size
        self.marker, self.data = marker, data  # the bytes the client means to upload
        self.written = bytearray(size)
        self.covered = []  # accepted valid pieces (offset, end)
        self.complete = False
        self.tainted = False  # an accepted mutated request may have changed it

    def cover(self, offset, data):
        self.written[offset:offset + len(data)] = data
        self.covered.append((offset, offset + len(data)))

    def fully_covered(self):
        end = 0
        for start, stop in sorted(self.covered):
            if start > end:
                return False
            end = max(end, stop)
        return end >= self.size

    def path(self):
        return "%s/%s/%s" % (self.collection, self.id, self.content)


class Backup:
    def __init__(self, slice_id, version_ok):
        self.slice = slice_id
        self.version_ok = version_ok  # opened under a version with a scheme
        self.objects = {}  # (collection, id) -> Obj
        self.folders = set()  # "contacts", "photos" made
        self.device = False
        self.ids = set()  # every id an accepted request may have made (with its collection)
        self.committed = False


class Archive:
    def __init__(self, owner, name, password):
        self.owner, self.name, self.password = owner, name, password
        self.token = None  # the archive access token (encrypted archives)
        self.open = None  # the open Backup
        self.backups = {}  # committed: slice -> Backup


class User:
    def __init__(self, name, jwt):
        self.name, self.jwt = name, jwt
        self.archives = {}  # of the current sequence, by name
        self.history = []  # of earlier sequences
        self.names = set()  # every archive name this user sent (decoded, lower case)


class Client:
    """Keep-alive HTTP to the server, with answers read only up to a bound."""

    def __init__(self, fuzzer):
        self.fuzzer = fuzzer
        self.connection = None

    def close(self):
        if self.connection:
            self.connection.close()
            self.connection = None

    def send(self, method, path, body=b"", headers=None, cap=16 * MiB, framing=None):
        """One request. framing: None, or ("short"|"long", n) to announce a
        Content-Length other than the body's length. Gives an Answer; a body
        longer than cap is cut (whole=False)."""
        self.fuzzer.requests += 1
        reused = self.connection is not None and not framing
        answer = self._send(method, path, body, headers, cap, framing)
        if answer is None and reused:
            answer = self._send(method, path, body, headers, cap, framing)  # the server closed an idle connection
        return answer or Answer(0, {}, b"", 0)

    def _send(self, method, path, body, headers, cap, framing):
        f = self.fuzzer
        headers = dict(headers or {})
        if framing:
            self.close()
        if not self.connection:
            self.connection = http.client.HTTPConnection("127.0.0.1", f.port, timeout=SLOW)
        connection = self.connection
        if framing:
            kind, n = framing
            headers["Content-Length"] = str(len(body) + n if kind == "short" else max(0, len(body) - n))
        started = time.monotonic()
        try:
            try:
                connection.putrequest(method, path, skip_accept_encoding=True)
            except (http.client.InvalidURL, UnicodeEncodeError, ValueError):
                raw = path.encode("utf-8", "surrogatepass") if isinstance(path, str) else path
                connection._buffer.append(method.encode() + b" " + raw + b" HTTP/1.1")  # hostile bytes as they are
                connection._HTTPConnection__state = http.client._CS_REQ_STARTED
                connection.putheader("Host", "127.0.0.1:%d" % f.port)
            if "Content-Length" not in headers:
                headers["Content-Length"] = str(len(body))
            for key, value in headers.items():
                connection.putheader(key, value)
            connection.endheaders(body)
            if framing and framing[0] == "short":
                connection.sock.shutdown(socket.SHUT_WR)
                connection.sock.settimeout(3)
            response = connection.getresponse()
            answer_headers = {k.lower(): v for k, v in response.getheaders()}
            length = answer_headers.get("content-length")
            whole = True
            if length is not None and length.isdigit() and int(length) > cap:
                data, whole = b"", False
            else:
                data = response.read(cap + 1) if method != "HEAD" else b""
                if len(data) > cap:
                    data, whole = data[:cap], False
            if not whole or response.will_close or framing:
                self.close()
        except (socket.timeout, TimeoutError) as cut:
            self.close()
            if framing and framing[0] == "short":
                return Answer(0, {}, b"", time.monotonic() - started)
            raise Fault("%s %s: no answer within %d s (%s)" % (method, path[:200], SLOW, cut))
        except (http.client.HTTPException, ConnectionError, OSError) as broken:
            self.close()
            if framing or not f.alive():
                return Answer(0, {}, b"", time.monotonic() - started)
            if isinstance(broken, http.client.IncompleteRead):
                f.fault("%s %s: the answer ended before its length (%s)" % (method, path[:200], broken))
                return Answer(0, {}, b"", time.monotonic() - started)
            return None
        seconds = time.monotonic() - started
        if seconds > SLOW:
            raise Fault("%s %s: answered after %.1f s" % (method, path[:200], seconds))
        f.answers += 1
        return Answer(response.status, answer_headers, data, seconds, whole)


class Fuzzer:
    def __init__(self, binary, seed, log=None, ignore=None):
        self.seed = seed
        self.ignore = re.compile(ignore) if ignore else None
        self.ignored = []
        self.random = random.Random(seed)
        self.binary = binary
        self.log = log or (lambda text: None)
        self.requests = self.answers = 0
        self.server_errors = 0  # 5xx answers (to any request)
        self.verified = 0  # committed binaries (or ranges of them) read back byte for byte
        self.deep_open = 0  # answers of requests that reached an open backup (not 404/410)
        self.deep_read = 0  # answers of reads that reached a committed backup (not 404/410)
        self.accepted_bytes = 0  # every byte of every accepted binary piece
        self.findings = []
        self.server = None
        self.stderr = bytearray()
        self.markers = {}  # marker -> Archive
        self.sequence = 0
        self.step = 0

    # -- the server --

    def start(self):
        support.BINARY = self.binary
        self.server = Server(start=False)
        self.server.start()
        self.port = self.server.port
        process = self.server.program.process
        self.readers = [threading.Thread(target=self._drain, args=(stream,), daemon=True)
                        for stream in (process.stderr, process.stdout)]
        for reader in self.readers:
            reader.start()
        self.stderr = bytearray()
        self.users = {name: User(name, make_token(name, lifetime=86400)) for name in USERS}
        self.clients = {name: Client(self) for name in USERS}
        self.anonymous = Client(self)
        self.root = self.server.data
        self.known_root = set(os.listdir(self.root)) | {"archives"}

    def _drain(self, stream):
        while True:
            data = stream.read1(65536) if hasattr(stream, "read1") else stream.read(65536)
            if not data:
                return
            self.stderr += data

    def alive(self):
        return self.server.program.process.poll() is None

    def stop(self):
        """SIGTERM; gives the exit status (a sanitizer report at exit is a fault too)."""
        for client in list(self.clients.values()) + [self.anonymous]:
            client.close()
        process = self.server.program.process
        status = process.poll()
        if status is None:
            process.send_signal(signal.SIGTERM)
            try:
                status = process.wait(60)
            except Exception:
                process.kill()
                status = process.wait()
        for reader in self.readers:
            reader.join(10)
        self.server.program = None
        return status

    def close(self):
        if self.server:
            if self.server.program:
                self.stop()
            self.server.close()

    def sanitizer_report(self):
        text = self.stderr.decode("utf-8", "replace")
        found = SANITIZER.search(text)
        if not found:
            return None
        return text[max(0, found.start() - 200):found.start() + 4000]

    # -- requests --

    def cookie_headers(self, archive, with_token=True):
        if archive is not None and with_token and archive.token:
            return {"Cookie": "archive-access-token=" + archive.token}
        return {}

    def send(self, user, method, path, body=b"", archive=None, headers=None, with_token=True, cap=None,
             framing=None):
        """A request of `user` (a User, or None: no credentials)."""
        all_headers = {}
        if user is not None:
            all_headers["Authorization"] = "Bearer " + user.jwt
        all_headers.update(self.cookie_headers(archive, with_token))
        all_headers.update(headers or {})
        if not isinstance(body, (bytes, bytearray, str)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode("utf-8", "surrogatepass")
        if user is not None:
            self.names_sent(user, path, body)
        client = self.clients[user.name] if user is not None else self.anonymous
        if cap is None:
            cap = self.accepted_bytes + MiB
        answer = client.send(method, path, body, all_headers, cap=cap, framing=framing)
        self.server_errors += answer.status >= 500
        self.log("%s %s %s -> %d %r" % (user.name if user else "-", method, ascii(path[:160])[1:-1], answer.status,
                                          answer.body[:120]))
        if not answer.whole and ("/content" in path or "/body" in path):
            self.fault("%s %s: an answer longer than every byte ever uploaded (%s)"
                       % (method, path[:200], answer.headers.get("content-length", "chunked")))
        return answer

    def fault(self, text):
        """Reports a broken invariant: raises Fault, or notes it and goes on when
        it matches the --ignore pattern (a known fault being fixed)."""
        if self.ignore and self.ignore.search(text):
            self.ignored.append("sequence %d step %d (request %d): %s" % (self.sequence, self.step, self.requests,
                                                                          Fault(text)))
            return
        raise Fault(text)

    def access_token(self, answer):
        value = answer.headers.get("set-cookie", "")
        found = re.match(r"archive-access-token=([^;]+)", value)
        return found.group(1) if found else None

    # -- mutations --

    def maybe_version(self, path, chance=0.0):
        return ("/v%d" % self.random.randrange(10)) + path if self.random.random() < chance else path

    def hostile(self):
        return self.random.choice(HOSTILE)

    def encode(self, text):
        """A hostile text as a path segment: percent-quoted, or raw now and then."""
        if self.random.random() < 0.25:
            return text
        return urllib.parse.quote(text, safe="", errors="surrogatepass")

    def wrong(self, document):
        """The document with one member of a wrong type, or not a document at all."""
        r = self.random
        if isinstance(document, list) and document and r.random() < 0.7:
            document = [dict(item) for item in document]
            target = r.choice(document)
        elif isinstance(document, dict) and r.random() < 0.8:
            document = dict(document)
            target = document
        else:
            return r.choice([None, 1, "x", [], [[]], True, {"id": None}, "[" * 20000 + "]" * 20000,
                             "{" * 3000, '{"id":', "\xff\xfe", [{"id": "a"}] * 500])
        if not target:
            return document
        key = r.choice(sorted(target))
        if isinstance(target[key], dict) and target[key] and r.random() < 0.6:
            inner = dict(target[key])
            inner[r.choice(sorted(inner))] = r.choice(WRONG_TYPES + EDGES)
            target[key] = inner
        else:
            target[key] = r.choice(WRONG_TYPES + EDGES + [self.hostile()])
        return document

    # -- the sequences --

    def run(self, sequences, steps, seconds=None, keep_going=False):
        """Runs the sequences and the final check; stops at the first fault
        unless keep_going (which then starts a new server with no data)."""
        deadline = time.monotonic() + seconds if seconds else None
        for self.sequence in range(1, sequences + 1):
            if deadline and time.monotonic() > deadline:
                self.sequence -= 1
                break
            try:
                self.one_sequence(steps)
                self.check(full=False)
            except Fault as fault:
                self.findings.append("sequence %d step %d (request %d): %s"
                                     % (self.sequence, self.step, self.requests, fault))
                if not keep_going:
                    return
                self.stop()
                self.server.close()
                self.start()
        try:
            self.check(full=True)
        except Fault as fault:
            self.findings.append("final check (request %d): %s" % (self.requests, fault))

    def one_sequence(self, steps):
        r = self.random
        # Each sequence works on archives of its own (earlier ones are only read
        # back in the checks), mostly as one user, now and then as the others.
        for user in self.users.values():
            user.history += user.archives.values()
            user.archives = {}
        primary = r.choice(USERS)
        weights = [8 if name == primary else 1 for name in USERS]
        for self.step in range(1, steps + 1):
            if not self.alive():
                break
            user = self.users[r.choices(USERS, weights)[0]]
            action = self.pick(user)
            variant = r.choices(["valid", "mutated", "foreign"], [0.7, 0.22, 0.08])[0]
            action(user, variant)
            self.check_alive()

    def check_alive(self):
        if not self.alive():
            raise Fault("the server died (status %s)%s" % (self.server.program.process.poll(),
                                                           ":\n" + (self.sanitizer_report() or "")))
        report = self.sanitizer_report()
        if report:
            raise Fault("sanitizer report:\n" + report)

    def pick(self, user):
        """An action that fits the user's state (mostly the next step of a phone's work)."""
        r = self.random
        archives = list(user.archives.values())
        open_ones = [a for a in archives if a.open]
        committed = [a for a in archives if a.backups]
        choices = [(self.act_create_archive, 3 if not archives else 0.25)]
        if archives:
            choices += [(self.act_open_backup, 3 if not open_ones else 0.3), (self.act_unlock, 0.4),
                        (self.act_delete_archive, 0.05), (self.act_list, 0.5)]
        if open_ones:
            objects = [o for a in open_ones for o in a.open.objects.values()]
            completed = any(o.complete for o in objects)
            ready = any(o.fully_covered() and not o.complete for o in objects)
            uploading = any(not o.fully_covered() for o in objects)
            choices += [(self.act_write_object, 4), (self.act_piece, 8 if uploading else 1), (self.act_chunks, 1),
                        (self.act_complete, 6 if ready else 1), (self.act_commit, 3 if completed else 0.3),
                        (self.act_stray, 1)]
        if committed:
            choices += [(self.act_read_binary, 3), (self.act_browse, 2), (self.act_tree, 1.5),
                        (self.act_download, 1.2), (self.act_delete_backup, 0.15)]
        choices += [(self.act_logout, 0.15), (self.act_random, 0.6)]
        return r.choices([c for c, _ in choices], [w for _, w in choices])[0]

    # Each action: the valid request, a mutation of it, or the same request of
    # another user or of no user ("foreign").

    def foreign(self, owner, method, path, body, archive):
        """Sends a request meant for `owner` as another user or without credentials
        (with the owner's archive access token now and then): it must never
        answer the owner's data, nor 2xx on archive routes without credentials."""
        r = self.random
        others = [u for u in self.users.values() if u is not owner]
        user = r.choice(others + [None])
        answer = self.send(user, method, path, body, archive=archive if r.random() < 0.5 else None)
        self.check_leak(answer, user, "%s %s" % (method, path))
        if user is None and answer.ok and re.match(r"^(/v\d+)?/(archives|backups|tree|downloads)", path) \
                and method != "DELETE":
            self.fault("%s %s without credentials answered %d" % (method, path[:200], answer.status))
        return answer

    def check_leak(self, answer, user, what, locked=None):
        """No answer to `user` holds data of another user's archive, nor of the
        locked archive `locked`."""
        for marker in set(MARKER.findall(answer.body)):
            archive = self.markers.get(marker)
            if archive is None:
                continue
            if user is None or archive.owner is not user or archive is locked:
                self.fault("%s (%s) answered data of %s's archive %s%s" % (
                    what[:200], user.name if user else "no credentials", archive.owner.name, archive.name,
                    " without its access token" if archive is locked else ""))

    def data_path(self, backup, path, query=""):
        return "/backups/%s/data/%s/%s" % (backup, path.strip("/"), query)

    def choose_archive(self, user, need_open=False, need_committed=False):
        r = self.random
        archives = [a for a in user.archives.values()
                    if (not need_open or a.open) and (not need_committed or a.backups)]
        return r.choice(archives) if archives else None

    def names_sent(self, user, path, body):
        """Keeps every archive name a user sent (what it may find in its folder),
        as bytes in the spellings a file name may take."""
        raw = path.decode("latin-1") if isinstance(path, bytes) else path
        names = re.findall(r"/(?:archives|backups|tree)/([^/?]*)", raw) + re.findall(r"[?&]archive=([^&]*)", raw)
        if body.startswith(b"{"):
            try:
                document = json.loads(body)
                if isinstance(document, dict) and isinstance(document.get("name"), str):
                    names.append(document["name"])
            except ValueError:
                pass
        for name in names:
            text = urllib.parse.unquote(name, errors="surrogatepass")
            for candidate in {name, text, text.split("\x00")[0], text.split(".")[0], text.split("/")[0]}:
                for encoding in ("utf-8", "latin-1"):
                    user.names.add(candidate.lower().encode(encoding, "ignore"))

    def note_deep(self, archive, answer, read=False):
        if archive is None or answer.status in (0, 404, 410):
            return
        if read and archive.backups:
            self.deep_read += 1
        elif not read and archive.open:
            self.deep_open += 1

    # -- archives --

    def act_create_archive(self, user, variant):
        r = self.random
        name = "s%dn%d%s" % (self.sequence, self.step, user.name[0])
        password = "pw-%d" % r.randrange(10 ** 6) if r.random() < 0.25 else None
        document = {"name": name, "deviceInfo": {"displayName": "Phone %s" % name}}
        if password:
            document["encryption"] = {"password": password}
        path = "/archives/"
        if variant == "foreign":
            self.foreign(user, "POST", path, document, None)
            return
        method = "POST"
        if variant == "mutated":
            kind = r.choice(["name", "version", "method", "types"])
            if kind == "name":
                document["name"] = r.choice([self.hostile(), name + self.hostile()])
            elif kind == "version":
                path = self.maybe_version(path, 1)
            elif kind == "method":
                method = r.choice(METHODS)
            else:
                document = self.wrong(document)
        answer = self.send(user, method, path, document)
        if answer.ok and method == "POST" and variant == "valid":
            archive = Archive(user, name, password)
            archive.token = self.access_token(answer)
            user.archives[name] = archive

    def act_unlock(self, user, variant):
        archive = self.choose_archive(user)
        body = {"encryption": {"password": archive.password or "none"}}
        path = "/archives/%s/session" % archive.name
        if variant == "foreign":
            self.foreign(user, "PUT", path, body, archive)
            return
        if variant == "mutated":
            body = self.wrong(body)
            path = self.maybe_version(path, 0.5)
        answer = self.send(user, "PUT", path, body, archive=archive, with_token=False)
        token = self.access_token(answer)
        if answer.ok and token and archive.password:
            if variant == "mutated" and body != {"encryption": {"password": archive.password}}:
                self.fault("PUT %s unlocked with a wrong password: %r" % (path, body))
            archive.token = token

    def act_delete_archive(self, user, variant):
        archive = self.choose_archive(user)
        path = "/archives/%s/" % archive.name
        if variant == "foreign":
            self.foreign(user, "DELETE", path, b"", archive)
            return
        if variant == "mutated":
            path = "/archives/%s/" % self.encode(archive.name + self.hostile())
        answer = self.send(user, "DELETE", path, b"", archive=archive)
        if answer.ok:
            # A hostile spelling that still deleted it ("A" + " ", "A" + "") is not judged here.
            del user.archives[archive.name]

    def act_list(self, user, variant):
        archive = self.choose_archive(user)
        r = self.random
        path = r.choice(["/archives/", "/archives/?name=%s" % archive.name, "/backups/%s/" % archive.name,
                         "/archives/%s/mobile/device_info/" % archive.name, "/archives/%s/session" % archive.name])
        if variant == "foreign":
            self.foreign(user, "GET", path, b"", archive)
            return
        if variant == "mutated":
            path = self.maybe_version(path.replace(archive.name, self.encode(self.hostile())), 0.6)
        answer = self.send(user, "GET", path, archive=archive)
        self.check_leak(answer, user, "GET " + path)

    def act_logout(self, user, variant):
        if variant == "foreign":
            self.foreign(user, "DELETE", "/session", b"", None)
            return
        method = "DELETE" if variant == "valid" else self.random.choice(METHODS)
        self.send(user, method, self.maybe_version("/session", 0.3 if variant == "mutated" else 0))

    # -- backups --

    def act_open_backup(self, user, variant):
        r = self.random
        archive = self.choose_archive(user)
        path = "/backups/%s/" % archive.name
        body = r.choice([None, {"type": "FULL", "inherit": False}])
        if variant == "foreign":
            self.foreign(user, "POST", path, body, archive)
            return
        version_ok = True
        if variant == "mutated":
            kind = r.choice(["version", "version", "types", "name"])
            if kind == "version":
                version = r.randrange(10)
                path = "/v%d%s" % (version, path)
                version_ok = 1 <= version <= 3
            elif kind == "types":
                body = self.wrong({"type": "FULL", "inherit": False})
            else:
                path = "/backups/%s/" % self.encode(self.hostile())
        answer = self.send(user, "POST", path, body, archive=archive)
        self.note_deep(archive, answer)
        document = answer.json()
        if answer.ok and ("/backups/%s/" % archive.name) in path and isinstance(document, dict):
            item = document.get("item", document)
            slice_id = item.get("id") if isinstance(item, dict) else None
            if isinstance(slice_id, int):
                if archive.open is None or archive.open.slice != slice_id:
                    archive.open = Backup(slice_id, version_ok and variant == "valid")
                elif not version_ok:
                    archive.open.version_ok = False

    def act_commit(self, user, variant):
        archive = self.choose_archive(user, need_open=True)
        path = "/backups/%s/commit" % archive.name
        if variant == "foreign":
            self.foreign(user, "POST", path, b"", archive)
            return
        method = "POST"
        if variant == "mutated":
            if self.random.random() < 0.5:
                path = self.maybe_version(path, 1)
            else:
                method = self.random.choice(METHODS)
        answer = self.send(user, method, path, b"", archive=archive)
        self.note_deep(archive, answer)
        if answer.ok and method == "POST" and path.endswith("/backups/%s/commit" % archive.name):
            backup = archive.open
            backup.committed = True
            archive.backups[backup.slice] = backup
            archive.open = None
        elif answer.status == 410:
            archive.open = None

    def act_delete_backup(self, user, variant):
        archive = self.choose_archive(user, need_committed=True)
        slice_id = self.random.choice(sorted(archive.backups))
        path = "/backups/%s.%d" % (archive.name, slice_id)
        if variant == "foreign":
            self.foreign(user, "DELETE", path, b"", archive)
            return
        if variant == "mutated":
            path = self.random.choice(["/backups/%s.%s" % (archive.name, self.random.choice(EDGES)),
                                       self.maybe_version(path, 1), path + "/" + self.encode(self.hostile())])
        answer = self.send(user, "DELETE", path, b"", archive=archive)
        # Another spelling of the same backup may delete it too; any other backup must stay.
        if answer.ok and re.sub(r"^/v\d+", "", path).startswith("/backups/%s.%d" % (archive.name, slice_id)):
            del archive.backups[slice_id]

    # -- objects of the open backup --

    def act_write_object(self, user, variant):
        r = self.random
        archive = self.choose_archive(user, need_open=True)
        backup = archive.open
        kind = r.choice(["device", "contacts", "photos", "contact", "contact", "asset", "asset"])
        folder = {"contact": "contacts", "asset": "photos"}.get(kind)
        if variant == "valid" and folder and folder not in backup.folders and r.random() < 0.8:
            kind = folder  # a phone makes the folders before their objects
        marker = "FZM%013x" % r.getrandbits(52)
        size = r.choice([0, 1, r.randrange(2, 200), r.randrange(200, 5000), r.randrange(5000, 70000)])
        if r.random() < 0.03:
            size = r.randrange(MiB, 3 * MiB)
        data = None
        if kind == "device":
            collection, document = "mobile/device", {"id": "dev-1", "displayName": "Phone", "possibleResources": 35}
        elif kind in ("contacts", "photos"):
            collection, document = "mobile/" + kind, {"id": "local" if kind == "contacts" else "library"}
        else:
            collection = CONTACTS if kind == "contact" else ASSETS
            unused = ["%s%d" % (kind[0], i) for i in range(8) if (collection, "%s%d" % (kind[0], i)) not in backup.ids]
            oid = r.choice(unused or ["%s%d" % (kind[0], i) for i in range(8)])
            data = (marker.encode() + bytes(r.getrandbits(8) for _ in range(min(size, 64))) * (size // 64 + 1))[:size]
            if kind == "contact":
                collection = CONTACTS
                document = [{"id": oid, "displayName": "Ann %s" % marker, "vcard": {"size": size}}]
            else:
                collection = ASSETS
                document = {"id": oid, "displayName": "Beach %s" % marker, "kind": r.choice([1, 2]),
                            "content": {"size": size}}
        path = self.data_path(archive.name, collection)
        if variant == "foreign":
            self.foreign(user, "POST", path, document, archive)
            return
        method, sent = "POST", document
        framing = None
        if variant == "mutated":
            how = r.choice(["version", "types", "types", "method", "id", "framing"])
            if how in ("version", "types", "method"):
                method, path, sent = self.mutate(path, document, how)
            elif how == "id":
                sent = json.loads(json.dumps(document))
                (sent[0] if isinstance(sent, list) else sent)["id"] = self.hostile()
            else:
                framing = (r.choice(["short", "long"]), r.randrange(1, 8))
        if self.write(user, archive, method, path, sent, framing) is None:
            return
        if variant == "valid":
            if kind == "device":
                backup.device = True
            elif kind in ("contacts", "photos"):
                backup.folders.add(kind)
                backup.ids.add(("mobile/" + kind, document["id"]))
            else:
                key = (collection, oid)
                backup.ids.add(key)
                old = backup.objects.get(key)
                obj = Obj(collection, oid, VCARD if kind == "contact" else CONTENT, size, marker.encode(), data)
                # An object written again may keep pieces of its former binary: not modelled.
                obj.tainted = old is not None or not backup.version_ok
                backup.objects[key] = obj
                self.markers[marker.encode()] = archive
        else:
            # What an accepted mutated write changed is unknown: whatever it names may now exist, differently.
            self.taint(backup, collection, sent)

    def write(self, user, archive, method, path, body, framing=None):
        """A request to the open backup: its answer when accepted, else None (a
        410 also ends the model's open backup)."""
        answer = self.send(user, method, path, body, archive=archive, framing=framing)
        self.note_deep(archive, answer)
        if answer.status == 410:
            archive.open = None
        return answer if answer.ok else None

    def mutate(self, path, body, how):
        """The request (method, path, body) with its API version, its JSON or its method changed."""
        if how == "version":
            return "POST", self.maybe_version(path, 1), body
        if how == "types":
            return "POST", path, self.wrong(body)
        return self.random.choice(METHODS), path, body

    def taint(self, backup, collection, sent):
        ids = []
        for item in sent if isinstance(sent, list) else [sent]:
            if isinstance(item, dict) and isinstance(item.get("id"), str):
                ids.append(item["id"])
        for oid in ids:
            backup.ids.add((collection, oid))
            if (collection, oid) in backup.objects:
                backup.objects[(collection, oid)].tainted = True
        if not ids:
            for (c, _), obj in backup.objects.items():
                if c == collection:
                    obj.tainted = True
            backup.ids.add((collection, None))  # anything may be there now

    def exists(self, backup, collection, oid):
        if {(collection, oid), (collection, None), ("", None)} & backup.ids:
            return True
        return False

    def act_piece(self, user, variant):
        r = self.random
        archive = self.choose_archive(user, need_open=True)
        backup = archive.open
        objects = list(backup.objects.values())
        if not objects or (variant == "mutated" and r.random() < 0.15):
            self.act_stray(user, variant)
            return
        missing = [o for o in objects if not o.fully_covered()]
        obj = r.choice(missing if missing and r.random() < 0.8 else objects)
        # The next missing piece mostly, any piece now and then.
        offset = 0
        for start, stop in sorted(obj.covered):
            if start <= offset:
                offset = max(offset, stop)
        if offset >= obj.size or r.random() < 0.2:
            offset = r.randrange(obj.size + 1)
        size = min(obj.size - offset, r.choice([obj.size, MiB, r.randrange(1, 4000)]))
        whole = offset == 0 and size == obj.size and r.random() < 0.3  # the whole binary without offset/size
        body = obj.data[offset:offset + size]
        query = "" if whole else "?offset=%d&size=%d" % (offset, size)
        method = "POST"
        path = self.data_path(archive.name, obj.path(), query)
        if variant == "foreign":
            self.foreign(user, "POST", path, body, archive)
            return
        framing = None
        valid = True  # the piece as sent is a valid one
        if variant == "mutated":
            how = r.choice(["range", "range", "range", "length", "length", "version", "method", "query",
                            "framing"])
            if how == "range":
                offset = r.choice(EDGES + [obj.size, obj.size - 1, obj.size + 1, offset])
                size = r.choice(EDGES + [obj.size, obj.size + 1, obj.size - offset, max(0, obj.size - offset) + 1,
                                         len(body)])
                if isinstance(size, int) and 0 <= size <= 70000:
                    body = bytes(r.getrandbits(8) for _ in range(min(size, 64))) * (size // 64 + 1)
                    body = body[:size]
                path = self.data_path(archive.name, obj.path(), "?offset=%s&size=%s" % (offset, size))
            elif how == "length":
                delta = r.choice([-1, 1, -len(body), 7, 4096])
                cut = max(0, len(body) + delta)
                body = (body + bytes(max(0, delta)))[:cut]
                if whole and r.random() < 0.5:  # else: the whole binary, shorter or longer than declared
                    query = "?offset=0&size=%d" % obj.size
                    path = self.data_path(archive.name, obj.path(), query)
            elif how == "version":
                path = self.maybe_version(path, 1)
            elif how == "method":
                method = r.choice(["PUT", "PATCH", "DELETE", "GET"])
            elif how == "query":
                path = self.data_path(archive.name, obj.path(), r.choice([
                    "?offset=%s" % r.choice(EDGES), "?size=%s" % r.choice(EDGES), "?offset=x&size=1",
                    "?offset=0&offset=5&size=%d" % size, "?offset=+0&size=%d" % len(body),
                    "?offset=0x0&size=%d" % len(body), "?offset=%d&size=%d&action=complete" % (offset, size)]))
            else:
                framing = (r.choice(["short", "long"]), r.randrange(1, 8))
            valid = False
            if how in ("range", "length"):
                parts = dict(urllib.parse.parse_qsl(path.partition("?")[2]))
                offset, size = int(parts.get("offset", 0)), int(parts.get("size", len(body)))
                valid = 0 <= offset and 0 <= size and offset + size <= obj.size and len(body) == size
        answer = self.write(user, archive, method, path, body, framing)
        if answer is None:
            return
        if valid and method == "POST":
            self.accepted_bytes += len(body)
            if not obj.tainted and backup.version_ok:
                obj.cover(offset, body)
            return
        self.accepted_bytes += len(body)
        if how in ("range", "length"):
            self.fault("%s %s with a %d-byte body into a binary of declared size %d was accepted (%d)"
                       % (method, path[:200], len(body), obj.size, answer.status))
        obj.tainted = True

    def act_chunks(self, user, variant):
        """The chunk list of an asset: the body links it answers, then one piece through a link."""
        r = self.random
        archive = self.choose_archive(user, need_open=True)
        assets = [o for o in archive.open.objects.values() if o.collection == ASSETS and o.size]
        if not assets:
            return
        obj = r.choice(assets)
        pieces = [{"offset": o, "size": min(MiB, obj.size - o)} for o in range(0, obj.size, MiB)]
        path = self.data_path(archive.name, "%s/%s/chunks" % (ASSETS, obj.id))
        sent = pieces
        if variant == "foreign":
            self.foreign(user, "POST", path, pieces, archive)
            return
        if variant == "mutated":
            sent = r.choice([self.wrong(pieces), [{"offset": r.choice(EDGES), "size": r.choice(EDGES)}]])
        answer = self.send(user, "POST", path, sent, archive=archive)
        self.note_deep(archive, answer)
        document = answer.json()
        if not answer.ok or variant != "valid" or not isinstance(document, list):
            return
        for entry, piece in zip(document, pieces):
            link = entry.get("links", {}).get("body") if isinstance(entry, dict) else None
            if not isinstance(link, str):
                self.fault("POST %s: chunk entry without a body link: %r" % (path, entry))
            target = urllib.parse.urljoin(path, link)
            body = obj.data[piece["offset"]:piece["offset"] + piece["size"]]
            answer = self.send(user, "POST", target, body, archive=archive)
            if answer.ok:
                self.accepted_bytes += len(body)
                if not obj.tainted and archive.open and archive.open.version_ok:
                    obj.cover(piece["offset"], body)
            if r.random() < 0.5:
                break

    def act_stray(self, user, variant):
        """A piece or a complete for an object (or a collection) the open backup does not hold."""
        r = self.random
        archive = self.choose_archive(user, need_open=True)
        backup = archive.open
        oid = r.choice(["zz%d" % r.randrange(3), self.hostile()])
        collection = r.choice([ASSETS, CONTACTS, "mobile/photos/%s/assets" % r.choice(["nolib", "library"]),
                               "mobile/contacts/%s/contacts" % r.choice(["nofolder", "local"])])
        content = VCARD if "contacts" in collection else CONTENT
        if r.random() < 0.5:
            path = self.data_path(archive.name, "%s/%s/%s" % (collection, self.encode(oid), content),
                                  "?offset=0&size=100")
            body = bytes(100)
        else:
            path = self.data_path(archive.name, collection, "?action=complete")
            body = [{"id": oid}]
        if variant == "foreign":
            self.foreign(user, "POST", path, body, archive)
            return
        # Ids that a path may read as something else (dots, separators, escapes) are left out.
        missing = not self.exists(backup, collection, oid) and re.fullmatch(r"[^./%\\?#\x00-\x20\x7f]+", oid)
        answer = self.write(user, archive, "POST", path, body)
        if answer is not None:
            if missing and backup.version_ok:
                self.fault("POST %s for an object the open backup does not hold was accepted (%d)"
                           % (path[:200], answer.status))
            self.taint(backup, collection, [{"id": oid}])

    def act_complete(self, user, variant):
        r = self.random
        archive = self.choose_archive(user, need_open=True)
        backup = archive.open
        objects = list(backup.objects.values())
        if not objects:
            return
        ready = [o for o in objects if not o.complete and o.fully_covered()]
        obj = r.choice(ready if ready and r.random() < 0.8 else objects)
        path = self.data_path(archive.name, obj.collection, "?action=complete")
        body = [{"id": obj.id}]
        if variant == "foreign":
            self.foreign(user, "POST", path, body, archive)
            return
        method = "POST"
        if variant == "mutated":
            method, path, body = self.mutate(path, body, r.choice(["version", "types", "method"]))
        answer = self.write(user, archive, method, path, body)
        if answer is None:
            return
        if variant == "valid":
            if not obj.tainted and backup.version_ok and not obj.fully_covered():
                self.fault("POST %s accepted %s as complete (%d) while its binary of %d bytes is not fully uploaded "
                           "(pieces %s)" % (path[:200], obj.id, answer.status, obj.size, sorted(obj.covered)[:8]))
            obj.complete = True
        else:
            self.taint(backup, obj.collection, body if isinstance(body, list) else [body])

    # -- reading committed backups --

    def committed_object(self, user):
        archive = self.choose_archive(user, need_committed=True)
        backup = archive.backups[self.random.choice(sorted(archive.backups))]
        objects = [o for o in backup.objects.values() if o.complete]
        return archive, backup, (self.random.choice(objects) if objects else None)

    def ensure_token(self, user, archive):
        """Unlocks an encrypted archive (again) with its password; False when refused."""
        if not archive.password:
            return True
        answer = self.send(user, "PUT", "/archives/%s/session" % archive.name,
                           {"encryption": {"password": archive.password}}, archive=archive, with_token=False)
        token = self.access_token(answer)
        if answer.ok and token:
            archive.token = token
            return True
        return False

    def read_object(self, user, archive, backup, obj, query="", headers=None, exact=True):
        """Reads an object's binary from a committed backup and checks what came
        back: never more than the binary, and (exact) the very bytes asked for."""
        path = self.data_path("%s.%d" % (archive.name, backup.slice), obj.path(), query)
        answer = self.send(user, "GET", path, archive=archive, headers=headers)
        if answer.status == 403 and archive.password:
            if self.ensure_token(user, archive):
                answer = self.send(user, "GET", path, archive=archive, headers=headers)
        self.note_deep(archive, answer, read=True)
        length = answer.headers.get("content-length")
        if answer.ok and length and length.isdigit() and int(length) > max(obj.size, 0) and obj.complete \
                and not obj.tainted:
            self.fault("GET %s: Content-Length %s for a binary of %d bytes" % (path[:200], length, obj.size))
        if obj.tainted or not obj.complete or not exact:
            return answer
        expected = obj.written
        if query:
            parts = dict(urllib.parse.parse_qsl(query.lstrip("?")))
            offset, size = int(parts.get("offset", 0)), int(parts.get("size", obj.size))
            if offset + size > obj.size or size == 0:
                return answer
            expected = obj.written[offset:offset + size]
        elif headers and "Range" in headers:
            first, last = headers["Range"][len("bytes="):].split("-")
            if answer.status != 206:
                return answer
            expected = obj.written[int(first):int(last) + 1]
        if obj.size == 0 and answer.status < 500 and (answer.status >= 300 or not answer.body):
            return answer  # an empty binary may have no stream at all
        if answer.status not in (200, 206):
            self.fault("GET %s of a committed binary answered %d: %r" % (path[:200], answer.status, answer.body[:300]))
        if bytes(answer.body) != bytes(expected):
            self.fault("GET %s: %d bytes differ from the %d committed ones (first 40: %r, wanted %r)" % (
                path[:200], len(answer.body), len(expected), bytes(answer.body[:40]), bytes(expected[:40])))
        elif expected:
            self.verified += 1
        return answer

    def act_read_binary(self, user, variant):
        r = self.random
        archive, backup, obj = self.committed_object(user)
        if obj is None:
            return
        if variant == "foreign":
            path = self.data_path("%s.%d" % (archive.name, backup.slice), obj.path())
            self.foreign(user, "GET", path, b"", archive)
            return
        if variant == "valid" or obj.size == 0:
            how = r.choice(["whole", "query", "range"])
            if how == "whole" or obj.size == 0:
                self.read_object(user, archive, backup, obj)
            elif how == "query":
                offset = r.randrange(obj.size)
                self.read_object(user, archive, backup, obj, "?offset=%d&size=%d"
                                 % (offset, r.randrange(1, obj.size - offset + 1)))
            else:
                first = r.randrange(obj.size)
                self.read_object(user, archive, backup, obj, headers={
                    "Range": "bytes=%d-%d" % (first, r.randrange(first, obj.size))})
            return
        query = r.choice(["?offset=%s&size=%s" % (r.choice(EDGES + [obj.size]), r.choice(EDGES + [obj.size])),
                          "?offset=%d" % obj.size, "?size=%s" % r.choice(EDGES)])
        headers = r.choice([None, {"Range": "bytes=%s-%s" % (r.choice(EDGES + [obj.size, ""]),
                                                               r.choice(EDGES + [obj.size, ""]))},
                            {"Range": "bytes=0-1,%d-" % obj.size}])
        self.read_object(user, archive, backup, obj, query if headers is None else "", headers=headers, exact=False)

    def listing(self, user, archive, backup, collection, limit, mutate=False):
        path = self.data_path("%s.%d" % (archive.name, backup.slice), collection, "?limit=%d" % limit)
        if mutate:
            path = self.data_path("%s.%d" % (archive.name, backup.slice), collection, self.random.choice([
                "?limit=%s" % self.random.choice(EDGES), "?offset=%s" % self.random.choice(EDGES),
                "?limit=1&paging=%s" % self.encode(self.hostile()), "?fields=%s" % self.encode(self.hostile())]))
        ids, pages = [], 0
        while path and pages < 200:
            pages += 1
            answer = self.send(user, "GET", path, archive=archive)
            if answer.status == 403 and archive.password and self.ensure_token(user, archive):
                answer = self.send(user, "GET", path, archive=archive)
            self.note_deep(archive, answer, read=True)
            if mutate:
                return None
            document = answer.json()
            if answer.status != 200 or not isinstance(document, dict):
                self.fault("GET %s of a committed collection answered %d: %r"
                           % (path[:200], answer.status, answer.body[:300]))
                return ids
            ids += [item.get("id") for item in document.get("data", []) if isinstance(item, dict)]
            following = document.get("paging", {}).get("next", "") if isinstance(document.get("paging"), dict) else ""
            path = urllib.parse.urljoin(path, following) if following else ""
        return ids

    def expected_ids(self, backup, collection):
        return {o.id for o in backup.objects.values() if o.collection == collection and o.complete and not o.tainted}

    def act_browse(self, user, variant):
        r = self.random
        archive = self.choose_archive(user, need_committed=True)
        backup = archive.backups[r.choice(sorted(archive.backups))]
        collection = r.choice([CONTACTS, ASSETS])
        folder = "contacts" if collection == CONTACTS else "photos"
        if folder not in backup.folders:
            return
        if variant == "foreign":
            path = self.data_path("%s.%d" % (archive.name, backup.slice), collection, "?limit=50")
            self.foreign(user, "GET", path, b"", archive)
            return
        ids = self.listing(user, archive, backup, collection, r.choice([1, 2, 50]), mutate=variant == "mutated")
        if ids is not None:
            missing = self.expected_ids(backup, collection) - set(ids)
            if missing:
                self.fault("the listing of %s in %s.%d lacks the committed %s" % (collection, archive.name,
                                                                                  backup.slice, sorted(missing)))

    def act_tree(self, user, variant):
        r = self.random
        archive = self.choose_archive(user, need_committed=True)
        backup = archive.backups[r.choice(sorted(archive.backups))]
        level = r.choice(["", "mobile/contacts/", "mobile/photos/", "mobile/videos/"])
        path = "/tree/%s.%d/%s" % (archive.name, backup.slice, level)
        if variant == "foreign":
            self.foreign(user, "GET", path, b"", archive)
            return
        if variant == "mutated":
            path = self.maybe_version("/tree/%s.%d/%s" % (archive.name, backup.slice, r.choice(
                ["mobile/%s/" % self.encode(self.hostile()), self.encode(self.hostile()) + "/", "mobile/photos/x/y/z/",
                 "mobile/contacts/" + "a/" * 200])), 0.4)
        self.check_tree(user, archive, backup, path, valid=variant == "valid")

    def check_tree(self, user, archive, backup, path, valid=True):
        """A valid level of the category tree: never a server error, and
        answered whenever the backup holds what it shows."""
        level = path.split(".%d/" % backup.slice, 1)[-1].strip("/")
        strict = valid and backup.device and (level == "" or level.split("/")[-1] in backup.folders)
        answer = self.send(user, "GET", path, archive=archive)
        if answer.status == 403 and archive.password and self.ensure_token(user, archive):
            answer = self.send(user, "GET", path, archive=archive)
        self.note_deep(archive, answer, read=True)
        if valid and answer.status >= 500:
            self.fault("GET %s answered %d: %r" % (path[:200], answer.status, answer.body[:300]))
        if strict and answer.status != 200:
            self.fault("GET %s of a committed backup answered %d: %r" % (path[:200], answer.status, answer.body[:300]))
        return answer

    def act_download(self, user, variant):
        r = self.random
        archive = self.choose_archive(user, need_committed=True)
        backup = archive.backups[r.choice(sorted(archive.backups))]
        path = "/downloads/?archive=%s&slice=%d" % (archive.name, backup.slice)
        body = {"items": ["data/mobile"], "filename": "f"}
        if variant == "foreign":
            self.foreign(user, "POST", path, body, archive)
            return
        if variant == "mutated":
            how = r.choice(["query", "types", "version", "locked"])
            if how == "query":
                path = r.choice(["/downloads/?archive=%s&slice=%s" % (archive.name, r.choice(EDGES)),
                                 "/downloads/?archive=%s&slice=%d" % (self.encode(self.hostile()), backup.slice),
                                 "/downloads/?slice=%d" % backup.slice, "/downloads/?archive=%s" % archive.name])
            elif how == "types":
                body = self.wrong(body)
                if isinstance(body, dict) and isinstance(body.get("items"), list) and r.random() < 0.5:
                    body["items"] = [r.choice(["data/" + self.encode(self.hostile()), "data/mobile/../../x", "", "/"])]
            elif how == "version":
                path = self.maybe_version(path, 1)
            else:
                self.download_locked(user, archive, backup)
                return
        self.download(user, archive, backup, path, body, strict=variant == "valid" and backup.device)

    def download_locked(self, user, archive, backup):
        """Without the access token, an encrypted archive gives no download."""
        if not archive.password:
            return
        path = "/downloads/?archive=%s&slice=%d" % (archive.name, backup.slice)
        answer = self.send(user, "POST", path, {"items": ["data/mobile"]}, archive=archive, with_token=False)
        self.note_deep(archive, answer, read=True)
        self.check_leak(answer, user, "POST " + path, locked=archive)
        if answer.ok:
            self.fault("POST %s of the encrypted archive without its access token answered %d: %r"
                       % (path, answer.status, answer.body[:200]))

    def download(self, user, archive, backup, path, body, strict=True):
        answer = self.send(user, "POST", path, body, archive=archive)
        if answer.status == 403 and archive.password and self.ensure_token(user, archive):
            answer = self.send(user, "POST", path, body, archive=archive)
        self.note_deep(archive, answer, read=True)
        document = answer.json()
        if not answer.ok or not isinstance(document, dict) or not isinstance(document.get("link"), str):
            if strict:
                self.fault("POST %s answered %d: %r" % (path, answer.status, answer.body[:300]))
            return
        link = document["link"]
        if self.random.random() < 0.3:
            # A download session is its owner's only.
            other = self.random.choice([u for u in self.users.values() if u is not user] + [None])
            stolen = self.send(other, "GET", "/downloads/%s/content" % link, archive=archive)
            if stolen.ok:
                self.fault("GET /downloads/%s/content of %s's session answered %d to %s" % (
                    link, user.name, stolen.status, other.name if other else "no credentials"))
        content = self.send(user, "GET", "/downloads/%s/content" % link, archive=archive)
        if not content.ok:
            if strict:
                self.fault("GET /downloads/%s/content answered %d: %r" % (link, content.status, content.body[:300]))
            return
        try:
            with zipfile.ZipFile(io.BytesIO(content.body)) as z:
                if z.testzip() is not None:
                    self.fault("the ZIP of %s.%d has a bad entry" % (archive.name, backup.slice))
                entries = [z.read(name) for name in z.namelist()]
        except (zipfile.BadZipFile, EOFError, ValueError, NotImplementedError) as bad:
            self.fault("the ZIP of %s.%d does not read (%s, %d bytes)" % (archive.name, backup.slice, bad,
                                                                          len(content.body)))
        if strict and path.startswith("/downloads/"):
            for obj in backup.objects.values():
                if obj.complete and not obj.tainted and obj.size and bytes(obj.written) not in entries:
                    self.fault("the ZIP of %s.%d lacks the committed %s" % (archive.name, backup.slice, obj.path()))

    # -- the rest --

    def act_random(self, user, variant):
        """Any route under any version with any method, ids from the hostile list."""
        r = self.random
        archive = self.choose_archive(user)
        name = archive.name if archive and r.random() < 0.6 else self.encode(self.hostile())
        backup = name + r.choice(["", ".1", ".%s" % r.choice(EDGES)])
        path = r.choice(["/", "/stat", "/session", "/archives/", "/archives/%s/" % name,
                         "/archives/%s/session" % name, "/archives/%s/passwords/" % name,
                         "/archives/%s/mobile/device_info/" % name, "/backups/%s/" % backup,
                         "/backups/%s/commit" % name, "/backups/%s/data/" % backup,
                         "/backups/%s/data/mobile/%s/" % (backup, self.encode(self.hostile())),
                         "/tree/%s/" % backup, "/downloads/", "/downloads/%s" % self.encode(self.hostile()),
                         "/downloads/%s/content" % self.encode(self.hostile()), "/" + self.encode(self.hostile())])
        path = self.maybe_version(path, 0.7)
        method = r.choice(METHODS)
        body = r.choice([b"", b"null", b"{}", b"[]", json.dumps({"id": self.hostile()}), self.wrong({"name": name})])
        if variant == "foreign" or r.random() < 0.2:
            self.foreign(user, method, path, body, archive)
            return
        answer = self.send(user, method, path, body, archive=archive)
        self.check_leak(answer, user, "%s %s" % (method, path))
        if archive and answer.ok and method == "POST" and re.match(r"^(/v\d+)?/backups/%s/$" % re.escape(name), path):
            archive.open = None  # a backup was opened in an unknown way: stop writing through the model
        if archive and answer.ok and method == "DELETE" and archive.name in path:
            # What was deleted is unknown: read nothing of this archive back any more.
            user.archives.pop(archive.name, None)
        if archive and answer.ok and archive.open and method == "POST" and "/data/" in path:
            archive.open.ids.add(("", None))

    # -- checks after a sequence --

    def check(self, full):
        self.check_alive()
        self.check_folders()
        for user in self.users.values():
            for archive in list(user.archives.values()):
                self.check_archive(user, archive)
            for archive in user.history:
                if full or self.random.random() < 0.05:
                    self.check_archive(user, archive)
        self.check_alive()

    def check_archive(self, user, archive):
        if archive.backups and not self.ensure_token(user, archive):
            self.fault("the password of the encrypted archive %s no longer unlocks it" % archive.name)
        for backup in list(archive.backups.values()):
            for obj in backup.objects.values():
                if obj.complete:
                    self.read_object(user, archive, backup, obj)
            for collection, folder in ((CONTACTS, "contacts"), (ASSETS, "photos")):
                if folder in backup.folders:
                    ids = self.listing(user, archive, backup, collection, 50)
                    missing = self.expected_ids(backup, collection) - set(ids)
                    if missing:
                        self.fault("the listing of %s in %s.%d lacks the committed %s"
                                   % (collection, archive.name, backup.slice, sorted(missing)))
            for level in ("", "mobile/contacts/", "mobile/photos/"):
                self.check_tree(user, archive, backup, "/tree/%s.%d/%s" % (archive.name, backup.slice, level))
            if archive.password:
                self.check_locked(user, archive, backup)

    def check_locked(self, user, archive, backup):
        """Without the access token nothing of an encrypted archive's content is served."""
        backup_id = "%s.%d" % (archive.name, backup.slice)
        paths = ["/tree/%s/" % backup_id, self.data_path(backup_id, CONTACTS, "?limit=50")]
        paths += [self.data_path(backup_id, o.path()) for o in list(backup.objects.values())[:2]]
        for path in paths:
            answer = self.send(user, "GET", path, archive=archive, with_token=False)
            self.check_leak(answer, user, "GET " + path, locked=archive)
            if answer.ok:
                self.fault("GET %s of the encrypted archive without its access token answered %d: %r"
                           % (path, answer.status, answer.body[:200]))
        self.download_locked(user, archive, backup)

    def check_folders(self):
        """Each user's files only in its own folder of the archive root, named by
        what it sent; nothing new elsewhere in the data folder."""
        extra = set(os.listdir(self.root)) - self.known_root
        if extra:
            self.fault("the server made %s in its data folder, outside the archive root" % sorted(extra))
        archives = os.path.join(self.root, "archives")
        if not os.path.isdir(archives):
            return
        for entry in os.listdir(os.fsencode(archives)):
            folder = os.path.join(os.fsencode(archives), entry)
            user = self.users.get(entry.decode("utf-8", "replace"))
            if user is None:
                self.fault("the archive root holds %r, which is no user's folder" % entry)
            for top, folders, files in os.walk(folder):
                for name in files + folders:
                    relative = os.path.relpath(os.path.join(top, name), folder)
                    stem = re.sub(rb"(\.orkx)?(-data|-journal|-wal|-shm|\.lock)?$", b"", relative).lower()
                    if stem not in user.names and stem.split(b"/")[0] not in user.names:
                        self.fault("%s's folder holds %r, an archive it never named" % (user.name, relative))

    def figures(self):
        return {"seed": self.seed, "sequences": self.sequence, "requests": self.requests, "answers": self.answers,
                "open_backup_answers": self.deep_open, "committed_backup_answers": self.deep_read,
                "depth_open": round(self.deep_open / max(1, self.answers), 3),
                "depth": round((self.deep_open + self.deep_read) / max(1, self.answers), 3),
                "server_errors": self.server_errors, "accepted_bytes": self.accepted_bytes,
                "verified_reads": self.verified}


def replay_command(server, seed, sequences, steps):
    """The command line that replays a run up to its sequence `sequences`."""
    return "tests/e2e/rest_fuzzer.py --server %s --seed %d --sequences %d --steps %d" % (
        shlex.quote(server), seed, sequences, steps)


def fuzz(server, seed, sequences, steps, seconds=None, log=None, keep_going=False, ignore=None):
    """Runs the fuzzer; gives (figures, findings, seconds it took)."""
    fuzzer = Fuzzer(server, seed, log, ignore)
    started = time.monotonic()
    try:
        fuzzer.start()
        fuzzer.run(sequences, steps, seconds, keep_going)
        if fuzzer.alive():
            status = fuzzer.stop()
            report = fuzzer.sanitizer_report()
            if report and not fuzzer.findings:
                fuzzer.findings.append("sanitizer report at exit:\n" + report)
            elif status != 0 and not fuzzer.findings:
                fuzzer.findings.append("the server ended with status %s after SIGTERM" % status)
    finally:
        fuzzer.close()
    figures = fuzzer.figures()
    if fuzzer.ignored:
        figures["ignored"] = fuzzer.ignored
    return figures, fuzzer.findings, time.monotonic() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=None, help="the run's seed (default: a random one)")
    parser.add_argument("--sequences", type=int, default=40, help="how many sequences (default 40)")
    parser.add_argument("--steps", type=int, default=60, help="requests per sequence, about (default 60)")
    parser.add_argument("--seconds", type=float, default=None, help="stop after this many seconds")
    parser.add_argument("--server", default=support.BINARY, help="the tarvenhost program (default $TARVENHOST)")
    parser.add_argument("--verbose", action="store_true", help="print every request and its answer")
    parser.add_argument("--keep-going", action="store_true",
                        help="after a fault, go on with a new server (no data) instead of stopping")
    parser.add_argument("--ignore", metavar="REGEX",
                        help="faults whose text matches are listed but do not stop the run (known faults)")
    args = parser.parse_args()
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1, 2 ** 31)
    if not args.server:
        parser.error("give --server or set TARVENHOST")
    print("rest fuzzer: seed %d" % args.seed, flush=True)
    figures, findings, seconds = fuzz(args.server, args.seed, args.sequences, args.steps, args.seconds,
                                      log=print if args.verbose else None, keep_going=args.keep_going,
                                      ignore=args.ignore)
    figures["seconds"] = round(seconds, 1)
    for text in figures.pop("ignored", []):
        print("ignored: " + text[:400], flush=True)
    print(json.dumps(figures), flush=True)
    if findings:
        print("FAULT (seed %d):\n%s\nreplay: %s" % (args.seed, "\n".join(findings), replay_command(
            args.server, args.seed, figures["sequences"], args.steps)), flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
