#!/usr/bin/env python3
"""A fake registration server (XML-RPC over TLS) and an HTTP CONNECT proxy.

Usage: fake_registration_server.py FOLDER [options]
The test authority and the server certificate are made in FOLDER (test_pki.py);
when both servers listen, FOLDER/ready.json names their ports. Every event is
appended to FOLDER/events.jsonl as one JSON object per line:
  {"event": "connection"}                      a TLS connection was accepted
  {"event": "call", "method": M, "body": XML}  an XML-RPC call arrived
  {"event": "tunnel", "target": T, "auth": A}  the proxy opened a tunnel
Options:
  --address TEXT     the answer of GetDatacenterAddress (default 127.0.0.1:7770)
  --fault CODE       answer every call with this fault code ("none": no faultCode)
  --raw-address HEX  answer GetDatacenterAddress with these bytes as the string
  --certificate NAME serve NAME.crt / NAME.key of the folder (default server)
  --proxy-auth U:P   the proxy requires these Basic credentials
"""
import argparse
import base64
import http.server
import os
import select
import socket
import socketserver
import subprocess
import sys
import tempfile
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_support  # noqa: E402
import test_pki  # noqa: E402

args = None


def log(**event):
    fake_support.log_event(args.folder, **event)


def fault_response(code, text):
    if code == "none":
        body = ("<?xml version='1.0'?><methodResponse><fault><value><struct>"
                "<member><name>faultString</name><value><string>%s</string></value></member>"
                "</struct></value></fault></methodResponse>" % text)
        return body.encode()
    return xmlrpc.client.dumps(xmlrpc.client.Fault(int(code), text), methodresponse=True).encode()


def sign(csr_der):
    with tempfile.TemporaryDirectory() as work:
        csr = os.path.join(work, "req.der")
        out = os.path.join(work, "cert.der")
        with open(csr, "wb") as f:
            f.write(csr_der)
        subprocess.run(["openssl", "x509", "-req", "-inform", "DER", "-in", csr,
                        "-CA", os.path.join(args.folder, "ca.crt"),
                        "-CAkey", os.path.join(args.folder, "ca.key"),
                        "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
                        "-days", "30", "-sha256", "-outform", "DER", "-out", out],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        with open(out, "rb") as f:
            return f.read()


class RpcHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        log(event="connection")

    def log_message(self, *unused):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        params, method = xmlrpc.client.loads(body)
        log(event="call", method=method, body=body.decode("utf-8", "replace"))
        if args.fault is not None:
            answer = fault_response(args.fault, "Fake fault %s" % args.fault)
        elif method == "GetDatacenterAddress":
            if args.raw_address is not None:
                raw = bytes.fromhex(args.raw_address).decode("latin-1")
                answer = ("<?xml version='1.0'?><methodResponse><params><param><value><string>"
                          + raw + "</string></value></param></params></methodResponse>").encode("latin-1")
            else:
                answer = xmlrpc.client.dumps((args.address,), methodresponse=True).encode()
        elif method == "CreateAccountCertificate":
            answer = xmlrpc.client.dumps((xmlrpc.client.Binary(sign(params[1].data)),),
                                         methodresponse=True).encode()
        else:
            answer = fault_response(1, "Unknown method")
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


class ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.request.recv(4096)
            if not chunk:
                return
            head += chunk
        lines = head.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        verb, target, _ = lines[0].split(" ", 2)
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        auth = headers.get("proxy-authorization")
        log(event="tunnel", target=target, auth=auth)
        if verb != "CONNECT":
            self.request.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        if args.proxy_auth:
            expected = "Basic " + base64.b64encode(args.proxy_auth.encode()).decode()
            if auth != expected:
                self.request.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                                     b"Content-Length: 0\r\n\r\n")
                return
        host, _, port = target.rpartition(":")
        upstream = socket.create_connection((host.strip("[]"), int(port)))
        self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        peers = {self.request: upstream, upstream: self.request}
        try:
            while True:
                readable, _, _ = select.select(list(peers), [], [], 60)
                if not readable:
                    return
                for sock in readable:
                    data = sock.recv(65536)
                    if not data:
                        return
                    peers[sock].sendall(data)
        finally:
            upstream.close()


class ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--address", default="127.0.0.1:7770")
    parser.add_argument("--fault")
    parser.add_argument("--raw-address")
    parser.add_argument("--certificate", default="server")
    parser.add_argument("--proxy-auth")
    args = parser.parse_args()
    test_pki.make_pki(args.folder)

    server = fake_support.LoopbackServer(RpcHandler, fake_support.tls_context(args.folder, args.certificate))
    proxy = ProxyServer(("127.0.0.1", 0), ProxyHandler)
    fake_support.serve(args.folder, {"port": server.server_address[1], "proxy_port": proxy.server_address[1]},
                       server, proxy)


if __name__ == "__main__":
    main()
