"""A phone's client of the REST API, and the real server to talk to.

Python standard library only, for the end-to-end tests and the benchmarks:

    from phone import AccountService, Phone, Server, make_token

    with Server() as server:                       # free loopback port, temporary archive root
        phone = Phone(server.port, token=make_token("alice"))
        phone.create_archive("A1", password="secret")
        slice_id = phone.open_backup("A1")
        phone.post_json("A1", "mobile/device", {"id": "dev-1", "displayName": "Phone"})
        phone.post_json("A1", "mobile/photos", {"id": "P1"})
        phone.post_json("A1", "mobile/photos/P1/assets", {"id": "X", "content": {"size": 3}})
        phone.upload("A1", "mobile/photos/P1/assets/X", b"abc")      # in 1 MiB pieces
        phone.post_json("A1", "mobile/contacts", {"id": "local"})
        phone.post_json("A1", "mobile/contacts/local/contacts", [{"id": "K1", "vcard": {"size": 5}}])
        phone.upload("A1", "mobile/contacts/local/contacts/K1", b"VCARD", content="vcard/body")
        phone.complete("A1", "mobile/photos/P1/assets", ["X"])
        phone.complete("A1", "mobile/contacts/local/contacts", ["K1"])
        phone.commit("A1")
        phone.browse("A1.%d" % slice_id, "mobile/photos/P1/assets", limit=50)
        phone.read_binary("A1", "mobile/photos/P1/assets/X/content/body", offset=1, size=2)
        phone.download_zip("A1", slice_id, ["data/mobile/photos/P1/assets/X"])
        phone.tree("A1", "mobile/photos")          # the category tree
        server.restart()                            # same archives, new process and port
        phone.port = server.port
        phone.unlock("A1", "secret")                # access tokens do not survive a restart
        phone.logout()

A differential backup: open_backup("A1", incremental=True, inherit=True)
carries the last backup's items over; post_json(..., action="update") and
post_json(path, {"id": ...}, action="delete") change and remove them.

A password login needs the account service that checks it: AccountService()
starts the fake account and registration servers of this folder and gives the
options Server needs (Server(accounts=service)).

Every call that expects success raises ApiError with the status and body of any
other answer; Phone.request gives every answer as it is. The server runs in a
private mount namespace (support.Program): callers need root and unshare, see
support.needs_namespace.
"""
import base64
import hashlib
import hmac
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

from support import Program, start_on_free_port

HERE = os.path.dirname(os.path.abspath(__file__))
SIGNING_KEY = "Kq7#zT2wX"
JWT_KEY = "e2e-jwt-key"
ARCHIVES = "/usr/local/Veltora/archives"  # the data folder's "archives" inside the namespace
PIECE = 1 << 20  # upload piece size: the server's chunk size


def make_token(uid, key=JWT_KEY, lifetime=3600):
    """A Bearer token (HS256 JWT) of user `uid` that the server accepts with --jwt-key=key."""
    def b64url(data):
        return base64.urlsafe_b64encode(data).rstrip(b"=").decode()
    claims = {"uid": uid, "email": uid + "@example.com", "tenantId": "t1", "scope": ["consumer"],
              "exp": int(time.time()) + lifetime}
    signing_input = (b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode()) + "." +
                     b64url(json.dumps(claims).encode()))
    return signing_input + "." + b64url(hmac.new(key.encode(), signing_input.encode(), hashlib.sha256).digest())


def start_fake(script, folder, *options):
    """Starts a fake of this folder and gives (process, ready document)."""
    process = subprocess.Popen([sys.executable, os.path.join(HERE, script), folder] + list(options),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ready = os.path.join(folder, "ready.json")
    deadline = time.monotonic() + 60
    while not os.path.exists(ready):
        if time.monotonic() > deadline or process.poll() is not None:
            process.kill()
            raise AssertionError("%s did not start" % script)
        time.sleep(0.05)
    with open(ready) as f:
        return process, json.load(f)


def registry_file(account_port):
    """The account service configuration as the registry keeps it."""
    uri = '"https://localhost:%d/online-backup/3.0/"' % account_port
    return ('\ufeff<?xml version="1.0" encoding="UTF-8" ?>\r\n<registry name="Fenwold">\r\n'
            '<key name="Settings"><key name="OnlineBackup"><key name="Cfg"><key name="Rpc">\r\n'
            '<value name="SigningKey" type="TString">"%s"</value>\r\n'
            '<key name="Consumer"><value name="Uri" type="TString">%s</value></key>\r\n'
            '<key name="Business"><value name="Uri" type="TString">%s</value></key>\r\n'
            '</key></key></key></key>\r\n</registry>\r\n' % (SIGNING_KEY, uri, uri))


class ApiError(AssertionError):
    def __init__(self, method, path, response):
        super().__init__("%s %s answered %d: %r" % (method, path, response.status, response.body[:500]))
        self.response = response


class Response:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def json(self):
        return json.loads(self.body)

    def header(self, name):
        return next((value for key, value in self.headers if key.lower() == name.lower()), None)


class AccountService:
    """The fake account service (checks passwords) and registration server on
    loopback, with the registry file that points the server at them. What the
    service answers can be changed at any time with answer()."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="tarvenhost-accounts-")
        self.registration_folder = os.path.join(self.folder, "registration")
        self.account_folder = os.path.join(self.folder, "account")
        os.makedirs(self.registration_folder)
        os.makedirs(self.account_folder)
        self.processes = []
        try:
            registration, ready = start_fake("fake_registration_server.py", self.registration_folder)
            self.processes.append(registration)
            self.registration_port = ready["port"]
            for name in os.listdir(self.registration_folder):  # one test authority for both
                if name.endswith((".crt", ".key")):
                    shutil.copy(os.path.join(self.registration_folder, name), self.account_folder)
            account, ready = start_fake("fake_account_server.py", self.account_folder)
            self.processes.append(account)
            self.etc = os.path.join(self.folder, "etc")
            os.makedirs(os.path.join(self.etc, "Veltora"))
            with open(os.path.join(self.etc, "Veltora", "Fenwold.config"), "w", encoding="utf-8") as f:
                f.write(registry_file(ready["port"]))
            self.answer("OK")
        except BaseException:
            self.close()
            raise

    def answer(self, status="OK", description="Done"):
        """What the account service answers from now on ("OK" accepts every password)."""
        url = "<Url>https://127.0.0.1:%d/?cipher=QUJD</Url>" % self.registration_port
        answers = {"GetRedirect": {"status": status, "description": description, "data": url},
                   "*": {"status": status, "description": description}}
        path = os.path.join(self.account_folder, "answers.json")
        with open(path + ".tmp", "w") as f:
            json.dump(answers, f)
        os.replace(path + ".tmp", path)

    def requests(self):
        """The requests the account service received, oldest first."""
        path = os.path.join(self.account_folder, "events.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def server_env(self):
        return {"SSL_CERT_FILE": os.path.join(self.registration_folder, "ca.crt"),
                "VELTORA_TEST_ETC": self.etc, "https_proxy": "", "http_proxy": ""}

    def close(self):
        for process in self.processes:
            process.kill()
            process.wait()
        self.processes = []
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *unused):
        self.close()


class Server:
    """The real tarvenhost on a free loopback port with a temporary data folder
    (archives in its "archives" subfolder) and a JWT key. The data folder
    outlives stop() and restart(); close() removes it."""

    def __init__(self, jwt_key=JWT_KEY, accounts=None, args=(), env=None, start=True):
        self.jwt_key = jwt_key
        self.data = tempfile.mkdtemp(prefix="tarvenhost-phone-")
        self.env = dict(accounts.server_env() if accounts else {})
        self.env.update(env or {})
        self.args = list(args)
        self.port = None
        self.program = self.stopped = None
        if start:
            self.start()

    @property
    def pid(self):
        """The running program's process id (unshare and sh exec into it)."""
        return self.program.process.pid

    @property
    def archives(self):
        """The archive root as seen from outside the server."""
        return os.path.join(self.data, "archives")

    def start(self):
        """Starts the program (on a new free port) and waits until it listens."""
        assert self.program is None, "the server runs already"
        env = dict(self.env)
        env["VELTORA_TEST_DATA"] = self.data  # this folder, not the one Program makes

        def run(port):
            args = ["--port=%d" % port, "--local-path=" + ARCHIVES] + self.args
            if self.jwt_key:
                args.append("--jwt-key=" + self.jwt_key)
            program = Program(args, env=env)
            os.rmdir(program.data)
            program.data = self.data
            return program

        # A program that does not listen is killed; the data folder stays.
        self.program, self.port = start_on_free_port(run, close=Program.kill)

    def stop(self, timeout=60):
        """Stops the program with SIGTERM; gives its exit status (its output stays
        in self.stopped.stdout and .stderr)."""
        program, self.program = self.program, None
        self.stopped = program
        program.signal(signal.SIGTERM)
        return program.wait(timeout)

    def kill(self):
        """Stops the program at once with SIGKILL."""
        program, self.program = self.program, None
        program.kill()

    def restart(self):
        """SIGTERM, then a new run on the same data (the port changes: phones
        follow it through Phone.port = server.port)."""
        status = self.stop()
        if status != 0:
            raise AssertionError("the server ended with status %d: %s" % (status, self.stopped.stderr))
        self.start()

    def log_text(self):
        return Program.log_text(self)

    def wait_for_log(self, done, timeout=15):
        return Program.wait_for_log(self, done, timeout)

    def close(self):
        if self.program:
            self.kill()
        shutil.rmtree(self.data, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *unused):
        self.close()


class Phone:
    """One phone: a login (Bearer token or session cookie), the archive access
    tokens it was given, and a kept-alive connection to the server."""

    def __init__(self, port, token=None, host="127.0.0.1", timeout=120):
        self.host, self.port, self.token, self.timeout = host, port, token, timeout
        self.cookies = {}
        self._connection = None
        self._connection_port = None

    # -- transport --

    def request(self, method, path, body=None, headers=None):
        """Sends one request; gives the Response whatever its status. Cookies
        that the server sets are kept and sent from then on."""
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode("utf-8")
        all_headers = {}
        if self.token:
            all_headers["Authorization"] = "Bearer " + self.token
        if self.cookies:
            all_headers["Cookie"] = "; ".join("%s=%s" % item for item in self.cookies.items())
        all_headers.update(headers or {})
        for attempt in (0, 1):
            reused = self._connection is not None and self._connection_port == self.port
            if not reused:
                self.close()
                self._connection = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
                self._connection_port = self.port
            try:
                self._connection.request(method, path, body=body, headers=all_headers)
                answer = self._connection.getresponse()
                response = Response(answer.status, answer.getheaders(), answer.read())
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                self.close()
                if reused and attempt == 0:
                    continue  # the server closed the idle kept-alive connection
                raise
            if answer.will_close:
                self.close()
            break
        for key, value in response.headers:
            if key.lower() == "set-cookie":
                name, _, rest = value.partition("=")
                self.cookies[name.strip()] = rest.split(";")[0]
        return response

    def call(self, method, path, body=None, expect=(200, 204), headers=None):
        """request() that raises ApiError unless the status is in `expect`."""
        response = self.request(method, path, body, headers)
        if response.status not in expect:
            raise ApiError(method, path, response)
        return response

    def close(self):
        if self._connection:
            self._connection.close()
            self._connection = None

    # -- login --

    def login_token(self, token=None):
        """Logs in with a JWT (the one given, else the phone's own) and keeps the
        session cookie. Like a password login it asks the account service (for
        the cloud access data): start the server with an AccountService. A phone
        made with a token needs no login at all: it sends the token as a Bearer
        header with every request."""
        self.call("POST", "/session", {"jwt": token or self.token}, expect=(204,))

    def login_password(self, username, password, account_type=1):
        """Logs in with a user name and password that the account service checks."""
        self.call("POST", "/session", {"username": username, "password": password, "accountType": account_type},
                  expect=(204,))

    def logout(self):
        self.call("DELETE", "/session", expect=(204,))
        self.cookies.pop("qvj-session-id", None)

    # -- archives and backups --

    def create_archive(self, name, password=None, device_info=None):
        """Creates an archive (encrypted when a password is given; the access
        token it answers is kept); gives the archive document."""
        document = {"name": name}
        if password is not None:
            document["encryption"] = {"password": password}
        if device_info is not None:
            document["deviceInfo"] = device_info
        return self.call("POST", "/archives/", document, expect=(200,)).json()

    def unlock(self, archive, password):
        """Opens an encrypted archive with its password; keeps the access token."""
        self.call("PUT", "/archives/%s/session" % archive, {"encryption": {"password": password}}, expect=(204,))

    def archives(self, query=""):
        return self.call("GET", "/archives/" + query, expect=(200,)).json()["data"]

    def device_info(self, archive):
        """The device an archive belongs to, as its metadata keeps it (no unlock needed)."""
        return self.call("GET", "/archives/%s/mobile/device_info/" % archive, expect=(200,)).json()

    def delete_archive(self, archive):
        self.call("DELETE", "/archives/%s/" % archive, expect=(200,))

    def open_backup(self, archive, incremental=False, inherit=False):
        """Opens a backup session. inherit=True carries the last backup's items
        over and accepts updates and deletions. Gives the new backup's number."""
        body = {"type": "INCREMENTAL" if incremental else "FULL", "inherit": inherit}
        return self.call("POST", "/backups/%s/" % archive, body, expect=(200,)).json()["id"]

    def commit(self, archive):
        self.call("POST", "/backups/%s/commit" % archive, expect=(204,))

    def backups(self, archive, limit=None):
        """The archive's committed backups (all pages)."""
        return self.pages("/backups/%s/" % archive, limit)

    def delete_backup(self, archive, slice_id):
        self.call("DELETE", "/backups/%s.%d" % (archive, slice_id), expect=(204,))

    # -- the data route --

    @staticmethod
    def data_path(backup, item_path, query=""):
        """The data route of `item_path` in `backup` ("A1" the open or latest
        backup of archive A1, "A1.3" its backup 3)."""
        return "/backups/%s/data/%s/%s" % (backup, item_path.strip("/"), query)

    def post_json(self, archive, item_path, document, action=None):
        """Writes a JSON object (or a list of them) into the open backup; gives the
        answer's JSON, or None for an empty answer."""
        query = "?action=" + action if action else ""
        response = self.call("POST", self.data_path(archive, item_path, query), document)
        return response.json() if response.body else None

    def upload(self, archive, item_path, data, piece=PIECE, content="content/body"):
        """Uploads `data` as the binary of the object at `item_path` in pieces: asks
        the object's "chunks" item for the chunk list with its "body" links and
        posts each piece to its link. Objects without chunks (a contact's vCard)
        take the binary at item_path + "/" + content directly, piece by piece."""
        pieces = [{"offset": offset, "size": min(piece, len(data) - offset)} for offset in range(0, len(data), piece)]
        base = self.data_path(archive, item_path)
        if content == "content/body":
            # The links are relative to the chunks item.
            base = self.data_path(archive, item_path + "/chunks")
            links = [entry["links"]["body"] for entry in self.post_json(archive, item_path + "/chunks", pieces)]
        else:
            links = ["%s/?offset=%d&size=%d" % (content, p["offset"], p["size"]) for p in pieces]
        for link, p in zip(links, pieces):
            self.call("POST", urllib.parse.urljoin(base, link), data[p["offset"]:p["offset"] + p["size"]],
                      expect=(204,))
        if not pieces:
            self.call("POST", self.data_path(archive, item_path + "/" + content), b"", expect=(204,))

    def complete(self, archive, collection_path, ids):
        """Marks objects of a collection complete once their binaries are uploaded
        (objects with binaries stay open until then)."""
        self.post_json(archive, collection_path, [{"id": i} for i in ids], action="complete")

    def add_photo(self, archive, data, asset="p1"):
        """Adds the photo library and one photo of `data` (uploaded and
        complete) to the open backup of `archive`; gives the photo's item path."""
        self.post_json(archive, "mobile/photos", {"id": "library"})
        self.post_json(archive, "mobile/photos/library/assets",
                       {"id": asset, "displayName": asset + ".jpg", "kind": 1, "content": {"size": len(data)}})
        item = "mobile/photos/library/assets/" + asset
        self.upload(archive, item, data)
        self.complete(archive, "mobile/photos/library/assets", [asset])
        return item

    def get_json(self, backup, item_path, query=""):
        return self.call("GET", self.data_path(backup, item_path, query), expect=(200,)).json()

    def pages(self, path, limit=None, query=""):
        """All items of a listed collection, following the "paging"/"next" links."""
        items = []
        target = path + ("?limit=%d" % limit if limit else "") + (("&" if limit else "?") + query if query else "")
        while target:
            page = self.call("GET", target, expect=(200,)).json()
            items += page["data"]
            following = page.get("paging", {}).get("next", "")
            target = urllib.parse.urljoin(path, following) if following else ""
        return items

    def browse(self, backup, item_path, limit=None, query=""):
        """All items of a collection of a backup, read in pages of `limit`."""
        return self.pages(self.data_path(backup, item_path), limit, query)

    def read_binary(self, backup, item_path, offset=None, size=None, range_header=None):
        """A binary (item_path ends in "/body"), whole or in part: with offset/size
        as query values, or with a Range header. Gives the Response."""
        query = "&".join("%s=%d" % (key, value) for key, value in (("offset", offset), ("size", size))
                         if value is not None)
        headers = {"Range": range_header} if range_header else {}
        return self.call("GET", self.data_path(backup, item_path, "?" + query if query else ""),
                         headers=headers, expect=(200, 206))

    def tree(self, backup, path=""):
        """One level of the category tree of a backup: the device's categories
        (path ""), a category's items ("mobile/photos"), or the items below one
        item. Gives the list of nodes, or None for an empty answer. A node's
        "content" is a data route path below the backup."""
        target = "/tree/%s/%s" % (backup, path.strip("/") + "/" if path.strip("/") else "")
        response = self.call("GET", target, expect=(200,))
        return response.json()["data"] if response.body else None

    # -- downloads --

    def download_session(self, archive, slice_id, items, filename=None, show_deleted=False):
        """Creates a download session of archive item paths ("data/mobile/..."); gives its id."""
        body = {"items": list(items)}
        if filename is not None:
            body["filename"] = filename
        query = "?archive=%s&slice=%d%s" % (archive, slice_id, "&show_deleted=true" if show_deleted else "")
        return self.call("POST", "/downloads/" + query, body, expect=(200,)).json()["link"]

    def download_zip(self, archive, slice_id, items, filename=None):
        """The ZIP file of the items (a download session read once); gives the Response."""
        session = self.download_session(archive, slice_id, items, filename)
        return self.call("GET", "/downloads/%s/content" % session, expect=(200,))
