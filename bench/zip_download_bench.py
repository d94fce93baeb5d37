#!/usr/bin/env python3
"""A ZIP download of a backup's media next to nginx sending one file of the
same bytes, in one run on loopback.

The program gets one backup of ASSETS photo assets of ASSET_MIB MiB each
(100 x 10 MiB by default), written through the data route in 1 MiB pieces and
committed. Each round then downloads them as one ZIP (a download session for
"data/mobile/photos", then GET on its content) and fetches a file of the same
bytes from nginx (sendfile on, one worker). Both downloads are read by the
same client, curl writing to /dev/null (the session itself is made with
tests/e2e/phone.py's Phone); rounds alternate which goes first and
the figures are medians over the rounds. The program's resident memory is
sampled during each ZIP download (growth = peak - RSS when it starts).
After the timed rounds one more ZIP is saved and checked with Python's zipfile:
every entry present, stored, and equal to what was uploaded.

Targets: ZIP download >= 0.8x nginx; RSS growth < 64 MiB.
Usage: bench/zip_download_bench.py [--assets 100] [--asset-mib 10] [--rounds 3] [--build DIR | --binary PATH]
"""
import argparse
import os
import subprocess
import time
import zipfile

import peer_bench_util as util
from peer_bench_util import MIB


def upload_media(client, archive, data, assets, asset_mib):
    """One committed backup holding the photo assets A0000...; gives its number."""
    client.create_archive(archive)
    backup = client.open_backup(archive)
    client.post_json(archive, "mobile/device", {"id": "bench", "displayName": "Bench phone", "possibleResources": 35})
    client.post_json(archive, "mobile/photos", {"id": "P1"})
    client.post_json(archive, "mobile/photos/P1/assets",
                     [{"id": "A%04d" % i, "kind": 1, "displayName": "IMG_%04d.JPG" % i,
                       "creationTime": "2017-03-04T05:06:07.890Z", "content": {}} for i in range(assets)])
    size = asset_mib * MIB
    for i in range(assets):
        client.upload(archive, "mobile/photos/P1/assets/A%04d" % i, data[i * size:(i + 1) * size], piece=MIB)
    client.commit(archive)
    return backup


def new_download(client, archive, backup):
    """A download session for all photos of the backup; gives its content path."""
    return "/downloads/%s/content" % client.download_session(archive, backup, ["data/mobile/photos"], "bench")


def curl(url, headers=(), output="/dev/null"):
    """Fetches `url` with curl; gives (seconds, bytes, status)."""
    command = ["curl", "-sS", "-o", output, "-w", "%{http_code} %{size_download} %{time_total}"]
    for header in headers:
        command += ["-H", header]
    out = subprocess.run(command + [url], check=True, capture_output=True, text=True).stdout.split()
    return float(out[2]), int(out[1]), int(out[0])


def check_zip(path, data, assets, asset_mib):
    """Every entry is there, stored, and holds the uploaded bytes."""
    with zipfile.ZipFile(path) as archive:
        entries = archive.infolist()
        if len(entries) != assets:
            raise SystemExit("bench: the ZIP holds %d entries, not %d" % (len(entries), assets))
        for entry in entries:
            if entry.compress_type != zipfile.ZIP_STORED or entry.file_size != asset_mib * MIB:
                raise SystemExit("bench: unexpected entry %s" % entry)
        # Entries are matched to assets by their bytes' first MiB (every MiB differs).
        firsts = {bytes(data[i * asset_mib * MIB:i * asset_mib * MIB + 64]): i for i in range(assets)}
        for entry in entries:
            with archive.open(entry) as f:
                body = f.read()
            i = firsts.get(body[:64])
            if i is None or body != data[i * asset_mib * MIB:(i + 1) * asset_mib * MIB]:
                raise SystemExit("bench: entry %s does not hold an uploaded asset" % entry.filename)
        return [entry.filename for entry in entries]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--assets", type=int, default=100)
    parser.add_argument("--asset-mib", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--build", default=os.path.join(util.ROOT, "build", "bench"))
    parser.add_argument("--binary", help="use this tarvenhost instead of building one")
    args = parser.parse_args()
    binary = args.binary or util.build_server(args.build)
    total = args.assets * args.asset_mib * MIB

    work = util.scratch("zip-download-bench-")
    program = nginx = None
    try:
        data = util.make_data(os.path.join(work, "media.bin"), total, seed=2)
        nginx = util.Nginx(work)
        os.link(os.path.join(work, "media.bin"), os.path.join(nginx.root, "media.bin"))
        program = util.start_program(binary)
        token = util.phone.make_token("bench")
        auth = "Authorization: Bearer " + token
        client = util.phone.Phone(program.port, token=token)
        start = time.perf_counter()
        backup = upload_media(client, "media", data, args.assets, args.asset_mib)
        print("uploaded %d assets of %d MiB through the data route in %.1f s"
              % (args.assets, args.asset_mib, time.perf_counter() - start), flush=True)

        ours_url = "http://127.0.0.1:%d" % program.port
        peer_url = "http://127.0.0.1:%d/media.bin" % nginx.port
        figures = {key: [] for key in ("us", "peer", "ratio", "growth", "zip_bytes")}
        for round_number in range(1, args.rounds + 1):
            content = new_download(client, "media", backup)

            def ours():
                with util.RssSampler(program.pid, period=0.02) as rss:
                    seconds, size, status = curl(ours_url + content, [auth])
                if status != 200:
                    raise SystemExit("bench: the ZIP download gave %d" % status)
                figures["growth"].append(rss.peak - rss.first)
                figures["zip_bytes"].append(size)
                return seconds, size

            def peer():
                seconds, size, status = curl(peer_url)
                if status != 200 or size != total:
                    raise SystemExit("bench: nginx gave %d with %d bytes" % (status, size))
                return seconds, size

            if round_number % 2:
                (tp, sp), (tu, su) = peer(), ours()
            else:
                (tu, su), (tp, sp) = ours(), peer()
            figures["us"].append(su / MIB / tu)
            figures["peer"].append(sp / MIB / tp)
            figures["ratio"].append((su / tu) / (sp / tp))
            print("round %d: ZIP %.0f MiB/s (%d bytes), nginx %.0f MiB/s, RSS growth %.1f MiB"
                  % (round_number, figures["us"][-1], su, figures["peer"][-1], figures["growth"][-1] / 1024),
                  flush=True)

        saved = os.path.join(work, "check.zip")
        curl(ours_url + new_download(client, "media", backup), [auth], saved)
        names = check_zip(saved, data, args.assets, args.asset_mib)

        m = {key: util.median(values) for key, values in figures.items()}
        print()
        print("ZIP of %d assets x %d MiB (%d bytes, %d entries checked, e.g. %s), median of %d interleaved rounds"
              % (args.assets, args.asset_mib, int(m["zip_bytes"]), len(names), names[0], args.rounds))
        print("download: ZIP %7.0f MiB/s   nginx sendfile %7.0f MiB/s   ratio %.2f (target >= 0.8; MiB/s of bytes on "
              "the wire)" % (m["us"], m["peer"], m["ratio"]))
        print("program RSS growth during a ZIP download: median %.1f MiB, largest %.1f MiB (target < 64 MiB)"
              % (m["growth"] / 1024, max(figures["growth"]) / 1024))
        client.close()
    finally:
        util.close_run(work, program, nginx)


if __name__ == "__main__":
    main()
