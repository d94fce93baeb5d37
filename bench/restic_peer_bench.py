#!/usr/bin/env python3
"""Backs up one phone-sized data set through our REST API and with restic into
`rclone serve restic`, both on loopback, restores both, and prints the times
and the bytes each keeps on disk, side by side and as ratios.

    bench/restic_peer_bench.py BUILD_DIR [--scale S] [--rounds N] [--workdir DIR]
                               [--archive plain|encrypted] [--read-mib M]
                               [--client native|python] [--static-peer] [--warmup-rounds W]

BUILD_DIR is a Release build without sanitizers (its src/server/tarvenhost is
started, in a private mount namespace, as the end-to-end tests start it: run as
root). restic and rclone are Debian packages; they are installed with apt-get
when missing.

The data set, generated once per run from fixed seeds: 10 000 contacts (a JSON
object and a vCard each), 500 photos of 3 MB and 5 videos of 200 MB (--scale
multiplies the counts, and below 1 also the video size, never under a photo's
size). Photo and video bytes are AES-CTR keystream of a fixed key per file, so
they are deterministic and do not compress, like real JPEG and MP4 files.
restic compresses (zstd, "auto") and deduplicates, which gains nothing on such
bytes and a little on the contacts; our archive engine does neither.

Each round backs up and restores with both tools, in alternating order (the
machine may be shared), and checks every restored byte against the source
outside the timed stretch. Before each tool's turn the disk writes back what
is still dirty (the generated data set, the other tool's files), untimed, so
neither tool's syncs wait behind the other's writes. The figures are the
medians of the rounds. --warmup-rounds (1 by default) runs that many whole
rounds first and leaves them out of the medians: on a virtual machine whose
guest hands freed memory back to its host, the first writes into memory that
the host took back fault through the host, and without a warm-up the tool
that goes first after the data set is generated pays for them alone.

Our side, as a phone does it, on one kept-alive connection with a Bearer token:
create an archive (untimed, like `restic init`; plain by default, with a
password under --archive encrypted); the timed backup
opens a backup, posts the contacts in batches of 500 and uploads each vCard,
posts each photo or video as a photo asset and uploads its content in 1 MiB
pieces through the asset's chunk links, marks the objects complete and commits.
Two timed restores of that backup: "restore_s" lists the contacts page by page
into files and reads every vCard and asset with (ranged) GETs of --read-mib
MiB (1 by default) into files;
"zip_restore_s" lists the contacts the same way, then downloads one ZIP of
every vCard and asset and unpacks it: the native client (below) unpacks the
ZIP as it arrives, writing each entry straight into its file as a phone does,
and checks the central directory against what it unpacked; the Python client
streams it into a file first and unpacks that. restic's side: `restic
backup` of the source folder and `restic restore latest`, with a fresh cache
folder per round and the repository served by `rclone serve restic`. restic's
repository is always encrypted (restic has no plain mode). Stored bytes are the
disk blocks of the server's archive folder and of the rclone repository folder
after the backup.

Our phone's side of the timed backup and restores is a native program by
default, BUILD_DIR/bench/phone_journey (built with -DVELTORA_BENCH=ON), which
makes the same requests as the Python client of tests/e2e/phone.py, so that
the times measure the server rather than the client; it prints each phase's
time and CPU figures, the client's being its own. --client python runs the
Python client instead (also the fallback, with a note, when the program is not
built). The creation of the archive and every byte check stay in Python. The
output names the client that ran.

--static-peer adds, each round after both tools, the native program against
nginx (sendfile, one worker) as a plain file server, on one kept-alive
connection: a backup of the same requests and bodies as WebDAV PUTs (each
contact batch, each vCard, each 1 MiB piece of an asset as a file of its
own), followed by a sync of what nginx wrote, as our commit syncs; and the
ranged restore of the source folder's files and the contacts' listing as
plain files, with the same requests (the listing's pages, one GET per vCard,
Range GETs of --read-mib MiB per asset piece) and the same files written; and
the ZIP restore of the same listing and one ZIP file of the same form as
ours (every vCard and asset stored, each with a data descriptor), made once
before the rounds, unpacked as it arrives by the same code. It shows what
these request patterns cost with a server that only stores and sends files.
The bench's work folder is opened to nginx's unprivileged workers for it.
"""
import argparse
import hashlib
import http.client
import json
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

MB = 1000 * 1000
PHOTO_SIZE = 3 * MB
VIDEO_SIZE = 200 * MB
CONTACT_BATCH = 500  # contacts per POST
UPLOAD_PIECE = 1 << 20  # bytes per upload request of an asset (the program's kPiece)
ARCHIVE = "bench"
CONTACTS = "mobile/contacts/local/contacts"
ASSETS = "mobile/photos/library/assets"
ARCHIVE_PASSWORD = "bench-archive-password"
RESTIC_PASSWORD = "bench-restic-password"


# -- the data set ------------------------------------------------------------

class DataSet:
    """The generated source folder: contacts/cNNNNN.json with its vCard
    contacts/cNNNNN.vcf, photos/pNNN.jpg, videos/vN.mp4."""

    def __init__(self, root, scale):
        self.root = root
        self.contacts = max(1, round(10000 * scale))
        self.photos = max(1, round(500 * scale))
        self.videos = max(1, round(5 * scale))
        self.video_size = VIDEO_SIZE if scale >= 1 else max(PHOTO_SIZE, round(VIDEO_SIZE * scale))

    def contact_ids(self):
        return ["c%05d" % i for i in range(self.contacts)]

    def assets(self):
        """(asset id, path relative to the root, size) of every photo and video."""
        photos = [("p%03d" % i, "photos/p%03d.jpg" % i, PHOTO_SIZE) for i in range(self.photos)]
        videos = [("v%d" % i, "videos/v%d.mp4" % i, self.video_size) for i in range(self.videos)]
        return photos + videos

    def total_bytes(self):
        return sum(size for _, _, size in self.assets()) + sum(
            os.path.getsize(os.path.join(self.root, "contacts", name + suffix))
            for name in self.contact_ids() for suffix in (".json", ".vcf"))

    @staticmethod
    def contact(index):
        """(JSON object, vCard bytes) of contact `index`."""
        rng = random.Random(index)
        first = rng.choice(["Anna", "Ben", "Chloe", "David", "Emma", "Felix", "Greta", "Hugo", "Ines", "Jonas"])
        last = rng.choice(["Meyer", "Novak", "Ortiz", "Petrov", "Quinn", "Rossi", "Sato", "Tanaka", "Urban", "Vidal"])
        phone = "+49 1%02d %07d" % (rng.randrange(100), rng.randrange(10**7))
        email = "%s.%s%d@example.com" % (first.lower(), last.lower(), index)
        card = ("BEGIN:VCARD\r\nVERSION:3.0\r\nN:%s;%s;;;\r\nFN:%s %s\r\nTEL;TYPE=CELL:%s\r\n"
                "EMAIL;TYPE=HOME:%s\r\nEND:VCARD\r\n" % (last, first, first, last, phone, email)).encode()
        document = {
            "id": "c%05d" % index,
            "displayName": "%s %s" % (first, last),
            "givenName": first,
            "familyName": last,
            "phones": [{"type": "mobile", "number": phone}],
            "emails": [{"type": "home", "address": email}],
            "organization": rng.choice(["", "Acme GmbH", "Globex", "Initech"]),
            "vcard": {"size": len(card)},
        }
        return document, card

    def generate(self):
        for folder in ("contacts", "photos", "videos"):
            os.makedirs(os.path.join(self.root, folder), exist_ok=True)
        for index in range(self.contacts):
            document, card = self.contact(index)
            with open(os.path.join(self.root, "contacts", "c%05d.json" % index), "w", encoding="utf-8") as f:
                json.dump(document, f, sort_keys=True)
            with open(os.path.join(self.root, "contacts", "c%05d.vcf" % index), "wb") as f:
                f.write(card)
        for number, (asset, path, size) in enumerate(self.assets()):
            write_keystream(os.path.join(self.root, path), size, "%s-%d" % (asset, number))


def write_keystream(path, size, seed):
    """`size` bytes of AES-128-CTR keystream keyed by `seed`: deterministic and
    incompressible, made by the openssl command (Python's own PRNG is far too
    slow for gigabytes)."""
    key = hashlib.sha256(seed.encode()).hexdigest()[:32]
    with open(path, "wb") as out:
        zeros = subprocess.Popen(["head", "-c", str(size), "/dev/zero"], stdout=subprocess.PIPE)
        cipher = subprocess.run(["openssl", "enc", "-aes-128-ctr", "-nosalt", "-K", key, "-iv", "0" * 32],
                                stdin=zeros.stdout, stdout=out, check=True)
        zeros.stdout.close()
        if zeros.wait() != 0 or cipher.returncode != 0 or os.path.getsize(path) != size:
            raise AssertionError("could not generate " + path)


def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def source_digests(data):
    return {path: file_digest(os.path.join(data.root, path)) for _, path, _ in data.assets()}


def disk_bytes(folder):
    """Bytes of disk blocks that the files under `folder` occupy."""
    total = 0
    for top, _, files in os.walk(folder):
        for name in files:
            total += os.lstat(os.path.join(top, name)).st_blocks * 512
    return total


def check_contact_objects(data, restored_root, what):
    """Every contact's JSON members as generated (the server adds links)."""
    for index, name in enumerate(data.contact_ids()):
        document, _ = DataSet.contact(index)
        with open(os.path.join(restored_root, "contacts", name + ".json"), encoding="utf-8") as f:
            got = json.load(f)
        for key, value in document.items():
            if key != "vcard" and got.get(key) != value:
                raise AssertionError("%s: contact %s member %r is %r" % (what, name, key, got.get(key)))


def contact_batches(data):
    """The contacts' JSON objects as their source files hold them, in
    batches of CONTACT_BATCH, in order."""
    ids = data.contact_ids()
    for start in range(0, len(ids), CONTACT_BATCH):
        batch = []
        for name in ids[start:start + CONTACT_BATCH]:
            with open(os.path.join(data.root, "contacts", name + ".json"), encoding="utf-8") as f:
                batch.append(json.load(f))
        yield batch


def check_vcards(data, folder, what, done):
    """Every contact's vCard byte for byte at `folder`/contacts/ID.vcf; `done`
    says what was done to them, for the failure."""
    for index, name in enumerate(data.contact_ids()):
        with open(os.path.join(folder, "contacts", name + ".vcf"), "rb") as f:
            if f.read() != DataSet.contact(index)[1]:
                raise AssertionError("%s: the vCard of contact %s is not %s byte-exact" % (what, name, done))


def check_restored(data, digests, restored_root, what):
    """The source folder's layout restored: contacts, vCards and assets
    byte-exact where they were."""
    for _, path, _ in data.assets():
        got = os.path.join(restored_root, path)
        if not os.path.exists(got) or file_digest(got) != digests[path]:
            raise AssertionError("%s: %s is not restored byte-exact" % (what, path))
    check_contact_objects(data, restored_root, what)
    check_vcards(data, restored_root, what, "restored")


def check_unzipped(data, digests, restored_root, what):
    """A ZIP download's layout (entries named after the display names): the
    contacts' objects, and exactly the source's vCards and assets byte for
    byte, wherever the ZIP put them."""
    check_contact_objects(data, restored_root, what)

    def folder_digests(folder):
        found = []
        for top, _, files in os.walk(os.path.join(restored_root, "unzipped", folder)):
            found += [file_digest(os.path.join(top, name)) for name in files]
        return sorted(found)

    cards = sorted(hashlib.sha256(DataSet.contact(index)[1]).hexdigest() for index in range(data.contacts))
    if folder_digests("mobile/contacts") != cards:
        raise AssertionError("%s: the ZIP's vCards differ from the source's" % what)
    if folder_digests("mobile/photos") != sorted(digests.values()):
        raise AssertionError("%s: the ZIP's photos and videos differ from the source's" % what)


# -- our server --------------------------------------------------------------

class Ours:
    """Backup and restore through the REST API of the real program."""

    def __init__(self, build, password, read_piece):
        self.password = password
        self.read_piece = read_piece
        os.environ["TARVENHOST"] = os.path.join(os.path.abspath(build), "src", "server", "tarvenhost")
        if not os.access(os.environ["TARVENHOST"], os.X_OK):
            sys.exit("no program at %s" % os.environ["TARVENHOST"])
        import phone  # reads TARVENHOST through support
        self.phone_module = phone
        self.server = None

    def cpu_seconds(self):
        """CPU seconds so far of the program (user + system) and of this client."""
        with open("/proc/%d/stat" % self.server.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        client = os.times()
        return (int(fields[11]) + int(fields[12])) / ticks, client.user + client.system

    def phase(self, name, begin):
        """Ends the phase that started at `begin` (time.monotonic(), cpu_seconds())
        and gives the next one's start."""
        now, (server, client) = time.monotonic(), self.cpu_seconds()
        self.phases[name] = now - begin[0]
        self.phase_cpu[name] = (server - begin[1][0], client - begin[1][1])
        return now, (server, client)

    def start_phases(self):
        self.phases, self.phase_cpu = {}, {}
        self.phase_log.append((self.phases, self.phase_cpu))
        return time.monotonic(), self.cpu_seconds()

    def start(self, workdir):
        self.phase_log = []
        self.server = self.phone_module.Server()
        self.phone = self.phone_module.Phone(self.server.port, token=self.phone_module.make_token("bench"))
        self.phone.create_archive(ARCHIVE, password=self.password, device_info={"displayName": "Bench phone"})

    def backup(self, data):
        phone = self.phone
        slice_id = phone.open_backup(ARCHIVE)
        phone.post_json(ARCHIVE, "mobile/device", {"id": "bench-device", "displayName": "Bench phone",
                                                   "possibleResources": 35})
        phone.post_json(ARCHIVE, "mobile/contacts", {"id": "local"})
        phone.post_json(ARCHIVE, "mobile/photos", {"id": "library"})
        begin = self.start_phases()
        for batch in contact_batches(data):
            cards = []
            for document in batch:
                with open(os.path.join(data.root, "contacts", document["id"] + ".vcf"), "rb") as f:
                    cards.append(f.read())
            phone.post_json(ARCHIVE, CONTACTS, batch)
            for document, card in zip(batch, cards):
                phone.upload(ARCHIVE, CONTACTS + "/" + document["id"], card, content="vcard/body")
            phone.complete(ARCHIVE, CONTACTS, [document["id"] for document in batch])
        begin = self.phase("backup contacts", begin)
        for asset, path, size in data.assets():
            kind = 2 if path.startswith("videos/") else 1
            phone.post_json(ARCHIVE, ASSETS, {"id": asset, "displayName": os.path.basename(path), "kind": kind,
                                              "content": {"size": size}})
            with open(os.path.join(data.root, path), "rb") as f:
                content = f.read()
            phone.upload(ARCHIVE, ASSETS + "/" + asset, content)
            phone.complete(ARCHIVE, ASSETS, [asset])
        begin = self.phase("backup media", begin)
        phone.commit(ARCHIVE)
        self.phase("commit", begin)
        self.slice_id = slice_id

    def stored_bytes(self):
        return disk_bytes(self.server.archives)

    def restores(self):
        return [("restore_s", self.restore, check_restored), ("zip_restore_s", self.restore_zip, check_unzipped)]

    def restore_contacts(self, target):
        """The contacts' JSON objects, listed page by page, into files."""
        os.makedirs(os.path.join(target, "contacts"))
        names = []
        for contact in self.phone.browse(self.backup_id(), CONTACTS, limit=CONTACT_BATCH):
            names.append(contact["id"])
            with open(os.path.join(target, "contacts", contact["id"] + ".json"), "w", encoding="utf-8") as f:
                json.dump(contact, f, sort_keys=True)
        return names

    def backup_id(self):
        return "%s.%d" % (ARCHIVE, self.slice_id)

    def restore(self, data, target):
        """The contacts, then every vCard and asset in ranged GETs, into files."""
        phone, backup = self.phone, self.backup_id()
        begin = self.start_phases()
        names = self.restore_contacts(target)
        begin = self.phase("ranged: contact objects", begin)
        for name in names:
            with open(os.path.join(target, "contacts", name + ".vcf"), "wb") as f:
                f.write(phone.read_binary(backup, "%s/%s/vcard/body" % (CONTACTS, name)).body)
        begin = self.phase("ranged: vCards", begin)
        for asset, path, size in data.assets():
            os.makedirs(os.path.dirname(os.path.join(target, path)), exist_ok=True)
            with open(os.path.join(target, path), "wb") as f:
                for offset in range(0, size, self.read_piece):
                    piece = min(self.read_piece, size - offset)
                    body = phone.read_binary(backup, "%s/%s/content/body" % (ASSETS, asset),
                                             offset=offset, size=piece).body
                    if len(body) != piece:
                        raise AssertionError("%s: %d bytes at %d, %d asked" % (asset, len(body), offset, piece))
                    f.write(body)
        self.phase("ranged: media", begin)

    def restore_zip(self, data, target):
        """The contacts' JSON objects, then one ZIP download of every vCard and
        asset, streamed into a file and unpacked into files (entries of the
        same name, such as vCards of namesakes, are kept side by side)."""
        begin = self.start_phases()
        self.restore_contacts(target)
        begin = self.phase("ZIP: contact objects", begin)
        session = self.phone.download_session(ARCHIVE, self.slice_id, [
            "data/" + CONTACTS, "data/" + ASSETS])
        zip_path = os.path.join(target, "download.zip")
        headers = {"Authorization": "Bearer " + self.phone.token}
        if self.phone.cookies:
            headers["Cookie"] = "; ".join("%s=%s" % item for item in self.phone.cookies.items())
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=300)
        try:
            connection.request("GET", "/downloads/%s/content" % session, headers=headers)
            answer = connection.getresponse()
            if answer.status != 200:
                raise AssertionError("ZIP download answered %d: %r" % (answer.status, answer.read(500)))
            with open(zip_path, "wb") as f:
                shutil.copyfileobj(answer, f, 1 << 20)
        finally:
            connection.close()
        begin = self.phase("ZIP: download", begin)
        with zipfile.ZipFile(zip_path) as archive:
            seen = set()
            for entry in archive.infolist():
                name = os.path.join("unzipped", entry.filename)
                while name in seen:
                    name += "~"
                seen.add(name)
                os.makedirs(os.path.dirname(os.path.join(target, name)), exist_ok=True)
                with archive.open(entry) as source, open(os.path.join(target, name), "wb") as out:
                    shutil.copyfileobj(source, out, 1 << 20)
        os.remove(zip_path)
        self.phase("ZIP: unpack", begin)

    def stop(self):
        if self.server:
            self.phone.close()
            self.server.close()
            self.server = None


class NativeOurs(Ours):
    """Ours with the timed backup and restores made by the native program
    `program` (bench/phone_journey): the same requests on one kept-alive
    connection; the phases' figures are the program's. The phone's token and
    cookies go to the program, and the cookies it holds at the end come back."""

    def __init__(self, build, password, read_piece, program):
        super().__init__(build, password, read_piece)
        self.program = program

    def run_program(self, mode, data, *options):
        """Runs one journey of the program; gives its "slice" value, if any."""
        self.start_phases()
        return run_journey(self.program, mode, data, self.server.port, self.phone.token, self.server.pid,
                           self.phone.cookies, self.phases, self.phase_cpu, options)

    def backup(self, data):
        self.slice_id = self.run_program("backup", data, "--data", data.root)

    def restore(self, data, target):
        self.run_program("restore", data, "--target", target, "--slice", str(self.slice_id),
                         "--read-bytes", str(self.read_piece))

    def restore_zip(self, data, target):
        self.run_program("zip", data, "--target", target, "--slice", str(self.slice_id))


def run_journey(program, mode, data, port, token, server_pid, cookies, phases, phase_cpu, options):
    """Runs `program` (bench/phone_journey) in `mode` against the server on
    `port`; fills `phases` and `phase_cpu` from its phase lines and `cookies`
    from its cookie lines, and gives its "slice" value, if any."""
    command = [program, mode, "--port", str(port), "--token", token, "--server-pid", str(server_pid),
               "--contacts", str(data.contacts), "--photos", str(data.photos), "--photo-size", str(PHOTO_SIZE),
               "--videos", str(data.videos), "--video-size", str(data.video_size)] + list(options)
    for name, value in cookies.items():
        command += ["--cookie", "%s=%s" % (name, value)]
    result = subprocess.run(command, stdout=subprocess.PIPE, text=True)
    if result.returncode != 0:
        raise AssertionError("phone_journey %s ended with status %d" % (mode, result.returncode))
    slice_id = None
    for line in result.stdout.splitlines():
        fields = line.split("\t")
        if fields[0] == "phase":
            phases[fields[1]] = float(fields[2])
            phase_cpu[fields[1]] = (float(fields[3]), float(fields[4]))
        elif fields[0] == "cookie":
            cookies[fields[1]] = fields[2]
        elif fields[0] == "slice":
            slice_id = int(fields[1])
    return slice_id


def journey_program(build):
    """The native phone's side in the build folder `build` (bench/phone_journey)."""
    return os.path.join(os.path.abspath(build), "bench", "phone_journey")


def make_ours(args, password):
    """Ours with the client asked for; gives (tool, client name)."""
    program = journey_program(args.build)
    client = args.client
    if client is None:
        client = "native" if os.access(program, os.X_OK) else "python"
        if client == "python":
            print("note: no %s (configure with -DVELTORA_BENCH=ON and build phone_journey): "
                  "the Python client runs" % program, flush=True)
    if client == "python":
        return Ours(args.build, password, args.read_mib << 20), client
    if not os.access(program, os.X_OK):
        sys.exit("no program at %s: build the target phone_journey" % program)
    return NativeOurs(args.build, password, args.read_mib << 20, program), client


# -- restic and rclone ---------------------------------------------------------

def ensure_packages():
    missing = [name for name in ("restic", "rclone") if not shutil.which(name)]
    if missing:
        print("installing %s with apt-get" % " ".join(missing), flush=True)
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "install", "-y", "-q"] + missing, check=True, env=env, stdout=subprocess.DEVNULL)


class Restic:
    """restic with a REST repository served by `rclone serve restic`."""

    def start(self, workdir):
        from support import free_port, port_open
        self.repository = os.path.join(workdir, "restic-repo")
        self.cache = os.path.join(workdir, "restic-cache")
        os.makedirs(self.repository)
        port = free_port()
        self.rclone = subprocess.Popen(["rclone", "serve", "restic", "--addr", "127.0.0.1:%d" % port,
                                        self.repository], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 30
        while not port_open(port):
            if time.monotonic() > deadline or self.rclone.poll() is not None:
                raise AssertionError("rclone serve restic does not listen: %s" % self.rclone.stderr.read())
            time.sleep(0.05)
        self.env = dict(os.environ, RESTIC_REPOSITORY="rest:http://127.0.0.1:%d/" % port,
                        RESTIC_PASSWORD=RESTIC_PASSWORD, RESTIC_CACHE_DIR=self.cache)
        self.run("init")

    def run(self, *args, cwd=None):
        subprocess.run(["restic", "-q"] + list(args), check=True, env=self.env, cwd=cwd, stdout=subprocess.DEVNULL)

    def backup(self, data):
        # Run from inside the folder so that the snapshot's paths are relative.
        self.run("backup", "--host", "bench", ".", cwd=data.root)

    def stored_bytes(self):
        return disk_bytes(self.repository)

    def restores(self):
        return [("restore_s", self.restore, check_restored)]

    def restore(self, data, target):
        self.run("restore", "latest", "--target", target)

    def stop(self):
        if getattr(self, "rclone", None):
            self.rclone.terminate()
            self.rclone.wait()
            self.rclone = None


def restic_version():
    return subprocess.run(["restic", "version"], capture_output=True, text=True).stdout.strip()


def rclone_version():
    return subprocess.run(["rclone", "version"], capture_output=True, text=True).stdout.splitlines()[0]


# -- a static file server -------------------------------------------------------

def write_static_zip(data, path):
    """A ZIP of every vCard (mobile/contacts/ID.vcf) and asset
    (mobile/photos/NAME) of the source, in the form of our server's: entries
    stored with flag bit 3, each CRC-32 and its sizes in a data descriptor
    behind the data (8-byte sizes where the size or the entry's offset needs
    ZIP64), then the central directory (a ZIP64 extra field for what does not
    fit 32 bits) and the end records (ZIP64 ones where needed)."""
    ones32, ones16 = 0xFFFFFFFF, 0xFFFF
    files = [("mobile/contacts/%s.vcf" % name, os.path.join(data.root, "contacts", name + ".vcf"))
             for name in data.contact_ids()]
    files += [("mobile/photos/" + os.path.basename(source), os.path.join(data.root, source))
              for _, source, _ in data.assets()]
    central = []
    with open(path, "wb") as out:
        for name, source in files:
            offset, encoded = out.tell(), name.encode()
            out.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0x0008, 0, 0, 0x21, 0, 0, 0, len(encoded), 0))
            out.write(encoded)
            crc, size = 0, 0
            with open(source, "rb") as f:
                while piece := f.read(1 << 20):
                    crc, size = zlib.crc32(piece, crc), size + len(piece)
                    out.write(piece)
            wide = size >= ones32 or offset >= ones32
            out.write(struct.pack("<IIQQ" if wide else "<IIII", 0x08074B50, crc, size, size))
            central.append((encoded, crc, size, offset))
        directory = out.tell()
        for encoded, crc, size, offset in central:
            extra = b"".join(struct.pack("<Q", value) for value in (size, size, offset) if value >= ones32)
            if extra:
                extra = struct.pack("<HH", 1, len(extra)) + extra
            out.write(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 45, 45, 0x0008, 0, 0, 0x21, crc,
                                  min(size, ones32), min(size, ones32), len(encoded), len(extra), 0, 0, 0, 0,
                                  min(offset, ones32)))
            out.write(encoded + extra)
        end, count = out.tell(), len(central)
        if count >= ones16 or end - directory >= ones32 or directory >= ones32:
            out.write(struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, end - directory,
                                  directory))
            out.write(struct.pack("<IIQI", 0x07064B50, 0, end, 1))
        out.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, min(count, ones16), min(count, ones16),
                              min(end - directory, ones32), min(directory, ones32), 0))


class StaticPeer:
    """nginx as a plain file server for the native program: its WebDAV
    folder takes "backup-static"; for "restore-static" it serves the source
    folder's vCards and assets (hard links, or copies across file systems)
    and the contacts' listing as pages/N.json of CONTACT_BATCH objects each,
    "paging"/"next" naming the next page as our listing does, and for
    "zip-static" restore.zip (write_static_zip)."""

    def __init__(self, program, read_piece, data, workdir):
        import peer_bench_util
        self.program = program
        self.read_piece = read_piece
        work = tempfile.mkdtemp(prefix="static-peer-", dir=workdir)
        os.chmod(workdir, 0o755)  # nginx's workers reach the files through it
        html = os.path.join(work, "nginx", "html")
        for folder in ("contacts", "photos", "videos", "pages"):
            os.makedirs(os.path.join(html, folder))
        paths = [os.path.join("contacts", name + ".vcf") for name in data.contact_ids()]
        for path in paths + [path for _, path, _ in data.assets()]:
            try:
                os.link(os.path.join(data.root, path), os.path.join(html, path))
            except OSError:
                shutil.copyfile(os.path.join(data.root, path), os.path.join(html, path))
        for number, batch in enumerate(contact_batches(data)):
            page = {"data": batch}
            if (number + 1) * CONTACT_BATCH < data.contacts:
                page["paging"] = {"next": "%d.json" % (number + 1)}
            with open(os.path.join(html, "pages", "%d.json" % number), "w", encoding="utf-8") as f:
                json.dump(page, f)
        write_static_zip(data, os.path.join(html, "restore.zip"))
        self.nginx = peer_bench_util.Nginx(work)
        self.phase_log = []  # (phases, their CPU) of each run of the program in a round

    def run(self, mode, data, *options):
        """Runs the program in `mode` against nginx; gives its phases and their CPU."""
        phases, cpu = {}, {}
        self.phase_log.append((phases, cpu))
        run_journey(self.program, mode, data, self.nginx.port, "none", self.nginx.worker_pid(), {}, phases, cpu,
                    options)
        return phases, cpu

    def backup(self, data):
        """The WebDAV backup, then a sync of the written files (the phase
        "commit"; its CPU is the kernel's writeback, counted as none)."""
        phases, cpu = self.run("backup-static", data, "--data", data.root)
        begin = time.monotonic()
        os.sync()
        phases["commit"] = time.monotonic() - begin
        cpu["commit"] = (0.0, 0.0)

    def check_backup(self, data, digests):
        """What the WebDAV backup stored: every vCard, and every asset's pieces
        in order, byte for byte."""
        dav = os.path.join(self.nginx.root, "dav")
        check_vcards(data, dav, "static backup_s", "stored")
        for _, path, size in data.assets():
            digest = hashlib.sha256()
            for number in range((size + UPLOAD_PIECE - 1) // UPLOAD_PIECE):
                with open(os.path.join(dav, "%s.%d" % (path, number)), "rb") as f:
                    digest.update(f.read())
            if digest.hexdigest() != digests[path]:
                raise AssertionError("static backup_s: %s is not stored byte-exact" % path)

    def forget_backup(self):
        dav = os.path.join(self.nginx.root, "dav")
        shutil.rmtree(dav)
        os.mkdir(dav)
        os.chmod(dav, 0o777)

    def restore(self, data, target):
        self.run("restore-static", data, "--target", target, "--read-bytes", str(self.read_piece))

    def restore_zip(self, data, target):
        self.run("zip-static", data, "--target", target)

    def stop(self):
        self.nginx.close()


def run_static(peer, data, digests, workdir):
    """One backup, one ranged restore and one ZIP restore with the static
    peer, each from a written-back disk; gives {"backup_s": seconds,
    "restore_s": seconds, "zip_restore_s": seconds}."""
    figures = {}
    peer.phase_log = []
    os.sync()
    begin = time.monotonic()
    peer.backup(data)
    figures["backup_s"] = time.monotonic() - begin
    peer.check_backup(data, digests)
    peer.forget_backup()
    for figure, restore, check in (("restore_s", peer.restore, check_restored),
                                   ("zip_restore_s", peer.restore_zip, check_unzipped)):
        os.sync()
        target = tempfile.mkdtemp(prefix="static-restored-", dir=workdir)
        try:
            begin = time.monotonic()
            restore(data, target)
            figures[figure] = time.monotonic() - begin
            check(data, digests, target, "static " + figure)
        finally:
            shutil.rmtree(target, ignore_errors=True)
    return figures


# -- rounds --------------------------------------------------------------------

def run_tool(tool, name, data, digests, workdir):
    """One backup and its restores; gives {figure: value}: "backup_s",
    "stored_bytes" and the seconds of each restore of the tool."""
    # Each tool starts on a disk that has written back what came before it
    # (the generated data set, the other tool's run): neither pays for the
    # other's writes.
    os.sync()
    folder = tempfile.mkdtemp(prefix=name + "-", dir=workdir)
    try:
        tool.start(folder)
        begin = time.monotonic()
        tool.backup(data)
        figures = {"backup_s": time.monotonic() - begin, "stored_bytes": tool.stored_bytes()}
        for number, (figure, restore, check) in enumerate(tool.restores()):
            target = os.path.join(folder, "restored-%d" % number)
            begin = time.monotonic()
            restore(data, target)
            figures[figure] = time.monotonic() - begin
            check(data, digests, target, "%s %s" % (name, figure))
            shutil.rmtree(target)
        return figures
    finally:
        tool.stop()
        shutil.rmtree(folder, ignore_errors=True)


def ratio(ours, theirs):
    return ours / theirs if theirs else float("nan")


def print_phases(phases, cpu, server):
    """One line of a run's phases: seconds, and the CPU of `server` and of the client."""
    print("    by phase: " + ", ".join(
        "%s %.2f s (CPU: %s %.2f s, client %.2f s)" % (phase, seconds, server, *cpu[phase])
        for phase, seconds in phases.items()), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", help="a Release build folder (holds src/server/tarvenhost)")
    parser.add_argument("--scale", type=float, default=1.0, help="data set scale (1 = the phone-sized set)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--warmup-rounds", type=int, default=1,
                        help="whole rounds run first and left out of the medians")
    parser.add_argument("--workdir", default=None, help="folder for the data set and both repositories")
    parser.add_argument("--archive", choices=("plain", "encrypted"), default="plain",
                        help="our archive without or with a password (restic's is always encrypted)")
    parser.add_argument("--read-mib", type=int, default=1, help="MiB per ranged GET of the restore")
    parser.add_argument("--client", choices=("native", "python"), default=None,
                        help="our phone's side: BUILD_DIR/bench/phone_journey (the default when built) or Python")
    parser.add_argument("--static-peer", action="store_true",
                        help="also time the native program's backup into nginx's WebDAV, and its ranged and "
                             "ZIP restores from nginx serving plain files")
    parser.add_argument("--json", default=None, help="also write the figures to this file")
    args = parser.parse_args()

    ensure_packages()
    if args.workdir:
        os.makedirs(args.workdir, exist_ok=True)
    workdir = tempfile.mkdtemp(prefix="restic-peer-bench-", dir=args.workdir)
    ours, client = make_ours(args, ARCHIVE_PASSWORD if args.archive == "encrypted" else None)
    restic = Restic()
    static = None
    program = journey_program(args.build)
    if args.static_peer and not os.access(program, os.X_OK):
        sys.exit("--static-peer needs %s: build the target phone_journey" % program)
    try:
        data = DataSet(os.path.join(workdir, "source"), args.scale)
        print("generating %d contacts, %d photos of %d bytes, %d videos of %d bytes in %s"
              % (data.contacts, data.photos, PHOTO_SIZE, data.videos, data.video_size, data.root), flush=True)
        data.generate()
        digests = source_digests(data)
        source_bytes = data.total_bytes()
        figures = {"ours": [], "restic": []}
        if args.static_peer:
            static = StaticPeer(program, args.read_mib << 20, data, workdir)
            figures["static"] = []
        for number in range(-args.warmup_rounds, args.rounds):
            # A warm-up round's figures are printed and not kept.
            kept = figures if number >= 0 else {name: [] for name in figures}
            label = "round %d" % (number + 1) if number >= 0 else "warm-up %d" % (number + args.warmup_rounds + 1)
            order = [("ours", ours), ("restic", restic)]
            if number % 2:
                order.reverse()
            for name, tool in order:
                kept[name].append(run_tool(tool, name, data, digests, workdir))
                print("%s %-6s " % (label, name) + ", ".join(
                    "%s %.2f" % item if item[0].endswith("_s") else "%s %d" % item
                    for item in kept[name][-1].items()), flush=True)
                if name == "ours":
                    for phases, cpu in ours.phase_log:
                        print_phases(phases, cpu, "program")
            if static:
                kept["static"].append(run_static(static, data, digests, workdir))
                print("%s static " % label + ", ".join(
                    "%s %.2f" % item for item in kept["static"][-1].items()), flush=True)
                for phases, cpu in static.phase_log:
                    print_phases(phases, cpu, "nginx")
        load = os.getloadavg()
    finally:
        ours.stop()
        restic.stop()
        if static:
            static.stop()
        shutil.rmtree(workdir, ignore_errors=True)

    def medians(name):
        return {key: statistics.median(round_[key] for round_ in figures[name]) for key in figures[name][0]}

    result = {"source_bytes": source_bytes, "rounds": args.rounds, "warmup_rounds": args.warmup_rounds,
              "scale": args.scale,
              "archive": args.archive, "read_mib": args.read_mib, "client": client,
              "restic": restic_version(), "rclone": rclone_version(), "load_average_at_end": load,
              "ours": medians("ours"), "peer": medians("restic"), "all_rounds": figures}
    # Our two restores (ranged GETs, one ZIP) each against restic's one.
    rows = [("backup_s", "backup_s"), ("restore_s", "restore_s"), ("zip_restore_s", "restore_s"),
            ("stored_bytes", "stored_bytes")]
    result["ratios"] = {ours_key: ratio(result["ours"][ours_key], result["peer"][peer_key])
                        for ours_key, peer_key in rows}
    print("\n%s, %s; our archive %s, %d MiB ranged GETs, %s client; source %d bytes; medians of %d rounds "
          "after %d warm-up rounds; shared machine, load %.1f/%.1f/%.1f at the end"
          % (result["restic"], result["rclone"], args.archive, args.read_mib, client, source_bytes, args.rounds,
             args.warmup_rounds, *load))
    print("%-30s %14s %14s %12s" % ("", "ours", "restic", "ours/restic"))
    for ours_key, peer_key in rows:
        label = ours_key if ours_key == peer_key else "%s (vs %s)" % (ours_key, peer_key)
        fmt = "%-30s %14d %14d %12.3f" if ours_key == "stored_bytes" else "%-30s %14.2f %14.2f %12.3f"
        print(fmt % (label, result["ours"][ours_key], result["peer"][peer_key], result["ratios"][ours_key]))
    print("throughput (MB/s of source): backup ours %.1f, restic %.1f; restore ours %.1f (ranged), %.1f (ZIP), "
          "restic %.1f" % tuple(source_bytes / MB / seconds for seconds in (
              result["ours"]["backup_s"], result["peer"]["backup_s"], result["ours"]["restore_s"],
              result["ours"]["zip_restore_s"], result["peer"]["restore_s"])))
    if static:
        result["static"] = medians("static")
        for key, what in (("backup_s", "backup into nginx's WebDAV, then a sync"),
                          ("restore_s", "ranged restore from nginx serving the files"),
                          ("zip_restore_s", "ZIP restore from nginx serving one ZIP file")):
            seconds = result["static"][key]
            restic_key = "backup_s" if key == "backup_s" else "restore_s"
            print("%s: %.2f s, %.3f x restic's, ours %.3f x it"
                  % (what, seconds, ratio(seconds, result["peer"][restic_key]), ratio(result["ours"][key], seconds)))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()
