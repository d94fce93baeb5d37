#!/usr/bin/env python3
"""A fake online account service: request documents posted over HTTPS.

Usage: fake_account_server.py FOLDER [--plain]
The test authority and the server certificate are made in FOLDER (test_pki.py;
certificates already there are used as they are); when the server listens,
FOLDER/ready.json names its port. With --plain it speaks HTTP without TLS.

Every request is appended to FOLDER/events.jsonl as one JSON object per line:
  {"event": "request", "method": M, "path": P, "content_type": T,
   "user_agent": U, "action": A, "body": TEXT}

The answer of an action is read from FOLDER/answers.json at each request (the
test may rewrite it at any time): {"ACTION": {...}, "*": {...}} where an
entry may hold
  "status"       the Status word (default "OK")
  "description"  the Description (default "Success")
  "data"         XML put inside <Data> (default: for GetRedirect a Url element
                 with cipher QUJD, for GetMachineToken a Token element)
  "raw"          the whole answer body instead of a document
  "http_status"  the HTTP status (default 200)
"""
import argparse
import http.server
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_support  # noqa: E402
import test_pki  # noqa: E402

args = None

DEFAULT_DATA = {
    "GetRedirect": "<Url>https://127.0.0.1:7771/register?cipher=QUJD</Url>",
    "GetMachineToken": "<Token>machine-token</Token>",
}


def answer_for(action):
    try:
        with open(os.path.join(args.folder, "answers.json")) as f:
            answers = json.load(f)
    except (OSError, ValueError):
        answers = {}
    entry = answers.get(action, answers.get("*", {}))
    if "raw" in entry:
        return entry.get("http_status", 200), entry["raw"].encode("utf-8")
    data = entry.get("data", DEFAULT_DATA.get(action, ""))
    body = ('<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE RequestRPC>\n<ResponseRPC version="3.0">\n'
            "<Status>%s</Status>\n<Description>%s</Description>\n<Data>%s</Data>\n</ResponseRPC>\n"
            % (entry.get("status", "OK"), entry.get("description", "Success"), data))
    return entry.get("http_status", 200), body.encode("utf-8")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *unused):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        match = re.search(r"<Action>(.*?)</Action>", body)
        action = match.group(1) if match else ""
        fake_support.log_event(args.folder, event="request", method="POST", path=self.path,
            content_type=self.headers.get("Content-Type"),
            user_agent=self.headers.get("User-Agent"), action=action, body=body)
        status, answer = answer_for(action)
        self.send_response(status)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--plain", action="store_true")
    args = parser.parse_args()
    test_pki.make_pki(args.folder)
    server = fake_support.LoopbackServer(Handler, None if args.plain else fake_support.tls_context(args.folder))
    fake_support.serve(args.folder, {"port": server.server_address[1]}, server)


if __name__ == "__main__":
    main()
