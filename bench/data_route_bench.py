#!/usr/bin/env python3
"""Binary data through the data route next to nginx, in one run on loopback.

Each round uploads SIZE MiB (1 GiB by default) of incompressible data in 1 MiB
pieces and reads it back with 1 MiB ranged GETs:
  - the program: one new archive and backup, a video asset whose chunk list is
    declared first, every piece POSTed to .../content/body/?offset=...&size=...,
    the backup committed, then ranged GETs of the committed asset's body;
  - nginx (one worker, sendfile on): every piece PUT into its own file with the
    WebDAV module (dav_methods PUT), then ranged GETs of one file holding the
    same bytes.
The client is the same for both: tests/e2e/phone.py's Phone (Python's
http.client over one keep-alive connection, each answer read in full; each
GET's length and its first and last 4 KiB checked). Rounds alternate which
server goes first; every figure is the median over the rounds.
The program's resident memory is sampled all through (peak against the start).

nginx's upload is made durable as our commit makes a backup durable: after its
PUTs, one fsync of each piece file and of their folder is timed with them.

Targets: upload with its commit >= 0.8x nginx's PUTs with their fsync, ranged
download >= 0.7x nginx, memory flat.
Usage: bench/data_route_bench.py [--mib 1024] [--rounds 3] [--build build/bench | --binary PATH]

--per-request N measures the program alone, request by request, over one
kept-alive connection with a Bearer token: (a) N vCard uploads (one request
each), (b) N vCard GETs of the committed backup, (c) N 1 MiB ranged GETs of a
committed photo of --mib MiB (read round and round). It prints the server's
CPU time per request of each phase (utime + stime of the process); with
--callgrind the program runs under valgrind's callgrind and each phase's
instruction count per request is printed as well (deterministic, unlike CPU
time on a shared machine), each phase dumped to its own callgrind file in
--profile-dir (there glibc's memcpy keeps to its vector loop: callgrind
counts each byte a `rep movsb` moves as an instruction, which would make a
large copy look many times dearer than it runs); with --perf each phase is
recorded by `perf record -g` into --profile-dir. --password P runs the phases
on an archive encrypted with P.
"""
import argparse
import glob
import os
import shutil
import subprocess
import time

import peer_bench_util as util
from peer_bench_util import MIB

ASSET = "mobile/photos/P1/assets/A1"


def program_upload(client, archive, data, pieces):
    """One backup of a new archive holding one asset of all the pieces; gives
    (seconds for the pieces, seconds for the commit, the backup's number)."""
    client.create_archive(archive)
    backup = client.open_backup(archive)
    client.post_json(archive, "mobile/device", {"id": "bench", "displayName": "Bench phone", "possibleResources": 35})
    client.post_json(archive, "mobile/photos", {"id": "P1"})
    client.post_json(archive, "mobile/photos/P1/assets",
                     [{"id": "A1", "kind": 2, "displayName": "bench.mp4", "creationTime": "2017-03-04T05:06:07.890Z",
                       "content": {}}])
    start = time.perf_counter()
    # The chunk list is declared first, then every piece goes to its body link.
    client.upload(archive, ASSET, data[:pieces * MIB], piece=MIB)
    pieces_done = time.perf_counter()
    client.commit(archive)
    return pieces_done - start, time.perf_counter() - pieces_done, backup


def nginx_upload(client, root, folder, data, pieces):
    """PUTs every piece, then makes what nginx wrote durable as our commit makes
    a backup durable: one fsync of each piece file and of their folder. Gives
    (seconds for the pieces, seconds for the fsync)."""
    start = time.perf_counter()
    for i in range(pieces):
        client.call("PUT", "/dav/%s/piece-%05d" % (folder, i), data[i * MIB:(i + 1) * MIB], expect=(201, 204))
    pieces_done = time.perf_counter()
    path = os.path.join(root, "dav", folder)
    for name in sorted(os.listdir(path)) + [None]:
        fd = os.open(os.path.join(path, name) if name else path, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
    return pieces_done - start, time.perf_counter() - pieces_done


def ranged_download(client, path, data, pieces):
    """Reads every piece with a ranged GET and checks its length and its first
    and last 4 KiB (no two pieces share them; a full compare would cost the
    client about as much as a fast server's answer); gives the seconds."""
    start = time.perf_counter()
    for i in range(pieces):
        answer = client.call("GET", path, headers={"Range": "bytes=%d-%d" % (i * MIB, (i + 1) * MIB - 1)},
                             expect=(206,))
        body = answer.body
        if (len(body) != MIB or body[:4096] != data[i * MIB:i * MIB + 4096] or
                body[-4096:] != data[(i + 1) * MIB - 4096:(i + 1) * MIB]):
            raise SystemExit("bench: piece %d of %s read back wrong" % (i, path))
    return time.perf_counter() - start


CONTACTS = "mobile/contacts/local/contacts"


def vcard(index):
    return ("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Contact %05d\r\nTEL;TYPE=CELL:+49 151 %07d\r\n"
            "EMAIL;TYPE=HOME:contact%05d@example.com\r\nEND:VCARD\r\n" % (index, index, index)).encode()


def cpu_seconds(pid):
    """utime + stime of a process, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Profiler:
    """Per phase: the CPU time of the program, and its instruction count when it
    runs under callgrind or its call chains when perf records it."""

    def __init__(self, pid, folder, callgrind, perf):
        self.pid, self.folder, self.callgrind, self.perf = pid, folder, callgrind, perf
        self._recorder = None
        self._cpu = 0.0

    def begin(self, name):
        if self.callgrind:
            subprocess.run(["callgrind_control", "--zero", str(self.pid)], check=True, stdout=subprocess.DEVNULL)
        if self.perf:
            self._recorder = subprocess.Popen(
                ["perf", "record", "-e", "cpu-clock", "-F", "4999", "--call-graph", "dwarf,16384", "-p",
                 str(self.pid), "-o", os.path.join(self.folder, "perf-%s.data" % name)],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1.0)  # perf attaches to every thread before the phase begins
        self._cpu = cpu_seconds(self.pid)

    def end(self, name):
        """Gives (CPU seconds, instructions or None) of the phase."""
        cpu = cpu_seconds(self.pid) - self._cpu
        instructions = None
        if self.perf:
            self._recorder.send_signal(2)
            self._recorder.wait()
        if self.callgrind:
            before = set(glob.glob(os.path.join(self.folder, "callgrind.out*")))
            subprocess.run(["callgrind_control", "--dump=" + name, str(self.pid)], check=True,
                           stdout=subprocess.DEVNULL)
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                new = set(glob.glob(os.path.join(self.folder, "callgrind.out*"))) - before
                if new:
                    break
                time.sleep(0.2)
            if not new:
                raise SystemExit("bench: callgrind wrote no dump for %s" % name)
            path = new.pop()
            time.sleep(0.5)
            with open(path) as f:
                for line in f:
                    if line.startswith(("summary:", "totals:")):
                        instructions = int(line.split()[1])
            shutil.copy(path, os.path.join(self.folder, "callgrind-%s.out" % name))
        return cpu, instructions


def per_request(binary, count, mib, folder, callgrind, perf, password=None):
    """The three phases of --per-request, on an archive encrypted with
    `password` when one is given; prints a line per phase."""
    work = util.scratch("data-route-per-request-")
    keep_work = (callgrind or perf) and not folder
    folder = os.path.abspath(folder or work)
    os.makedirs(folder, exist_ok=True)
    program = None
    try:
        if callgrind:
            wrapper = os.path.join(work, "tarvenhost")
            # callgrind counts every byte a `rep movsb` moves as an instruction:
            # glibc's memcpy keeps to its vector loop for copies up to 64 MiB.
            vector_copies = "GLIBC_TUNABLES=glibc.cpu.x86_rep_movsb_threshold=%d" % (64 << 20)
            with open(wrapper, "w") as f:
                f.write("#!/bin/sh\n%s exec valgrind --tool=callgrind --callgrind-out-file=%s/callgrind.out "
                        "--dump-instr=no --collect-jumps=no %s \"$@\"\n"
                        % (vector_copies, folder, os.path.abspath(binary)))
            os.chmod(wrapper, 0o755)
            util.support.BINARY = wrapper
            program = util.phone.Server()
        else:
            program = util.start_program(binary)
        phone = util.phone.Phone(program.port, token=util.phone.make_token("bench"), timeout=600)
        profiler = Profiler(program.pid, folder, callgrind, perf)
        archive = "perreq"
        phone.create_archive(archive, password=password)
        backup = phone.open_backup(archive)
        phone.post_json(archive, "mobile/device", {"id": "bench", "displayName": "Bench phone",
                                                   "possibleResources": 35})
        phone.post_json(archive, "mobile/contacts", {"id": "local"})
        ids = ["c%05d" % i for i in range(count)]
        for start in range(0, count, 100):
            phone.post_json(archive, CONTACTS, [{"id": i, "displayName": "Contact " + i,
                                                 "vcard": {"size": len(vcard(int(i[1:])))}}
                                                for i in ids[start:start + 100]])
        results = []

        profiler.begin("vcard-upload")
        begin = time.monotonic()
        for index, name in enumerate(ids):
            phone.call("POST", phone.data_path(archive, "%s/%s/vcard/body" % (CONTACTS, name)), vcard(index),
                       expect=(204,))
        results.append(("(a) vCard upload", time.monotonic() - begin, profiler.end("vcard-upload")))

        for start in range(0, count, 100):
            phone.complete(archive, CONTACTS, ids[start:start + 100])
        data = os.urandom(mib * MIB)
        photo = phone.add_photo(archive, data)
        phone.commit(archive)
        committed = "%s.%d" % (archive, backup)

        profiler.begin("vcard-get")
        begin = time.monotonic()
        for index, name in enumerate(ids):
            body = phone.call("GET", phone.data_path(committed, "%s/%s/vcard/body" % (CONTACTS, name)),
                              expect=(200,)).body
            if body != vcard(index):
                raise SystemExit("bench: the vCard of %s read back wrong" % name)
        results.append(("(b) vCard GET", time.monotonic() - begin, profiler.end("vcard-get")))

        path = phone.data_path(committed, photo + "/content/body")
        profiler.begin("ranged-get")
        begin = time.monotonic()
        for i in range(count):
            piece = i % mib
            body = phone.call("GET", path, headers={"Range": "bytes=%d-%d" % (piece * MIB, (piece + 1) * MIB - 1)},
                              expect=(206,)).body
            if body != data[piece * MIB:(piece + 1) * MIB]:
                raise SystemExit("bench: piece %d of the photo read back wrong" % piece)
        results.append(("(c) 1 MiB ranged GET", time.monotonic() - begin, profiler.end("ranged-get")))

        print("%d requests per phase over one kept-alive connection, %s archive%s" % (
            count, "encrypted" if password else "plain", " (under callgrind)" if callgrind else ""))
        for name, wall, (cpu, instructions) in results:
            line = "%-22s wall %8.3f ms, server CPU %8.3f ms per request" % (name, 1000.0 * wall / count,
                                                                            1000.0 * cpu / count)
            if instructions is not None:
                line += "   %12.0f instructions per request" % (instructions / count)
            print(line)
        if perf or callgrind:
            print("profiles in %s" % folder)
        phone.close()
    finally:
        if program:
            program.close()
        if not keep_work:
            shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mib", type=int, default=1024, help="data size in MiB (1 MiB pieces)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--build", default=os.path.join(util.ROOT, "build", "bench"))
    parser.add_argument("--binary", help="use this tarvenhost instead of building one")
    parser.add_argument("--per-request", type=int, default=0, metavar="N",
                        help="measure N vCard uploads, N vCard GETs and N 1 MiB ranged GETs, per request")
    parser.add_argument("--callgrind", action="store_true", help="with --per-request: count instructions")
    parser.add_argument("--perf", action="store_true", help="with --per-request: perf record -g each phase")
    parser.add_argument("--profile-dir", help="where --callgrind and --perf write their profiles")
    parser.add_argument("--password", help="with --per-request: an archive encrypted with this password")
    args = parser.parse_args()
    binary = args.binary or util.build_server(args.build)
    if args.per_request:
        per_request(binary, args.per_request, min(args.mib, 64), args.profile_dir, args.callgrind, args.perf,
                    args.password)
        return
    pieces = args.mib

    work = util.scratch("data-route-bench-")
    program = nginx = None
    try:
        data = util.make_data(os.path.join(work, "data.bin"), pieces * MIB)
        nginx = util.Nginx(work)
        # nginx's ranged GETs read a file of the same bytes.
        os.link(os.path.join(work, "data.bin"), os.path.join(nginx.root, "data.bin"))
        program = util.start_program(binary)
        ours = util.phone.Phone(program.port, token=util.phone.make_token("bench"))
        peer = util.phone.Phone(nginx.port)
        start_rss = util.status_kib(program.pid, "VmRSS")

        figures = {key: [] for key in ("us_up", "us_up_commit", "peer_up", "peer_up_sync", "us_down", "peer_down",
                                       "up_ratio", "up_commit_ratio", "down_ratio", "peak_up", "peak_down")}
        for round_number in range(1, args.rounds + 1):
            archive = "bench%d" % round_number
            backup = None

            def upload_ours():
                nonlocal backup
                with util.RssSampler(program.pid) as rss:
                    t_pieces, t_commit, backup = program_upload(ours, archive, data, pieces)
                figures["peak_up"].append(rss.peak)
                return t_pieces, t_commit

            def upload_peer():
                return nginx_upload(peer, nginx.root, "r%d" % round_number, data, pieces)

            if round_number % 2:
                t_peer_up, t_peer_sync = upload_peer()
                t_up, t_commit = upload_ours()
            else:
                t_up, t_commit = upload_ours()
                t_peer_up, t_peer_sync = upload_peer()
            # Every piece arrived whole at nginx.
            folder = os.path.join(nginx.root, "dav", "r%d" % round_number)
            sizes = [os.path.getsize(os.path.join(folder, name)) for name in os.listdir(folder)]
            if len(sizes) != pieces or set(sizes) != {MIB}:
                raise SystemExit("bench: nginx stored %d pieces" % len(sizes))
            shutil.rmtree(folder)

            body = util.phone.Phone.data_path("%s.%d" % (archive, backup), ASSET + "/content/body")

            def download_ours():
                with util.RssSampler(program.pid) as rss:
                    seconds = ranged_download(ours, body, data, pieces)
                figures["peak_down"].append(rss.peak)
                return seconds

            def download_peer():
                return ranged_download(peer, "/data.bin", data, pieces)

            if round_number % 2:
                t_peer_down, t_down = download_peer(), download_ours()
            else:
                t_down, t_peer_down = download_ours(), download_peer()
            ours.delete_archive(archive)

            mib = float(pieces)
            figures["us_up"].append(mib / t_up)
            figures["us_up_commit"].append(mib / (t_up + t_commit))
            figures["peer_up"].append(mib / t_peer_up)
            figures["us_down"].append(mib / t_down)
            figures["peer_down"].append(mib / t_peer_down)
            figures["up_ratio"].append(t_peer_up / t_up)
            figures["peer_up_sync"].append(mib / (t_peer_up + t_peer_sync))
            figures["up_commit_ratio"].append((t_peer_up + t_peer_sync) / (t_up + t_commit))
            figures["down_ratio"].append(t_peer_down / t_down)
            print("round %d: upload us %.0f MiB/s (%.0f with the commit of %.2f s), nginx %.0f MiB/s (%.0f with the "
                  "fsync of %.2f s); ranged download us %.0f MiB/s, nginx %.0f MiB/s; our peak RSS %.1f MiB"
                  % (round_number, mib / t_up, mib / (t_up + t_commit), t_commit, mib / t_peer_up,
                     mib / (t_peer_up + t_peer_sync), t_peer_sync, mib / t_down,
                     mib / t_peer_down, max(figures["peak_up"][-1], figures["peak_down"][-1]) / 1024), flush=True)

        m = {key: util.median(values) for key, values in figures.items()}
        hwm = util.status_kib(program.pid, "VmHWM")
        print()
        print("%d MiB in 1 MiB pieces over one keep-alive connection, median of %d interleaved rounds"
              % (pieces, args.rounds))
        print("upload:          us %7.0f MiB/s   nginx WebDAV PUT %7.0f MiB/s   ratio %.2f"
              % (m["us_up"], m["peer_up"], m["up_ratio"]))
        print("  durable:       us %7.0f MiB/s   nginx PUT + fsync %7.0f MiB/s   ratio %.2f (target >= 0.8; our "
              "pieces and commit against nginx's PUTs and one fsync of what it wrote)"
              % (m["us_up_commit"], m["peer_up_sync"], m["up_commit_ratio"]))
        print("ranged download: us %7.0f MiB/s   nginx             %7.0f MiB/s   ratio %.2f (target >= 0.7)"
              % (m["us_down"], m["peer_down"], m["down_ratio"]))
        print("program RSS: %.1f MiB at the start; peak during upload %.1f MiB, during download %.1f MiB "
              "(medians); high-water mark of the whole run %.1f MiB"
              % (start_rss / 1024, m["peak_up"] / 1024, m["peak_down"] / 1024, hwm / 1024))
        ours.close()
        peer.close()
    finally:
        util.close_run(work, program, nginx)


if __name__ == "__main__":
    main()
