#!/usr/bin/env python3
"""A throw-away certificate authority for tests, made with the openssl command.

make_pki(folder) writes into the folder:
  ca.crt, ca.key                 the test authority (trust it with SSL_CERT_FILE)
  server.crt, server.key         issued by it for localhost and 127.0.0.1
  wrong.crt, wrong.key           issued by it for wrong.example only
  untrusted.crt, untrusted.key   self-signed, for localhost and 127.0.0.1
Run as a script it makes them in the folder given as its argument.
"""
import os
import subprocess
import sys


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _key(name, cwd):
    _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-out", name + ".key", cwd=cwd)


def _issue(name, san, cwd):
    _key(name, cwd)
    ext = name + ".ext"
    with open(os.path.join(cwd, ext), "w") as f:
        f.write("basicConstraints=CA:FALSE\nsubjectAltName=%s\n"
                "extendedKeyUsage=serverAuth\n" % san)
    _openssl("req", "-new", "-key", name + ".key", "-subj", "/CN=" + name,
             "-out", name + ".csr", cwd=cwd)
    _openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
             "-CAcreateserial", "-days", "30", "-sha256", "-extfile", ext,
             "-out", name + ".crt", cwd=cwd)


def make_pki(folder):
    os.makedirs(folder, exist_ok=True)
    if os.path.exists(os.path.join(folder, "untrusted.crt")):
        return
    _key("ca", folder)
    _openssl("req", "-x509", "-new", "-key", "ca.key", "-subj", "/CN=Veltora Test CA",
             "-days", "30", "-sha256", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", "ca.crt", cwd=folder)
    _issue("server", "DNS:localhost,IP:127.0.0.1", folder)
    _issue("wrong", "DNS:wrong.example", folder)
    _key("untrusted", folder)
    _openssl("req", "-x509", "-new", "-key", "untrusted.key", "-subj", "/CN=localhost",
             "-days", "30", "-sha256", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
             "-out", "untrusted.crt", cwd=folder)


if __name__ == "__main__":
    make_pki(sys.argv[1])
