"""What the fake servers of this folder share: the event log, a threaded HTTP
server on a free loopback port (HTTPS with a TLS context), and the start that
names the ports in FOLDER/ready.json once the servers listen."""
import http.server
import json
import os
import ssl
import threading

_lock = threading.Lock()


def log_event(folder, **event):
    """Appends the event to FOLDER/events.jsonl as one JSON object per line."""
    with _lock:
        with open(os.path.join(folder, "events.jsonl"), "a") as f:
            f.write(json.dumps(event) + "\n")


def tls_context(folder, certificate="server"):
    """A server TLS context (TLS 1.2 or newer) with FOLDER/CERTIFICATE.crt and .key."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(os.path.join(folder, certificate + ".crt"),
                            os.path.join(folder, certificate + ".key"))
    return context


class LoopbackServer(http.server.ThreadingHTTPServer):
    """A threaded HTTP server on a free loopback port; with a TLS context every
    connection is wrapped in it, without one it speaks plain HTTP. Many
    clients may connect at once (the load driver logs 200 phones in): the
    listen queue holds them, and each handshake runs on its connection's
    thread, not on the one that accepts."""
    daemon_threads = True
    request_queue_size = 1024

    def __init__(self, handler, context=None):
        super().__init__(("127.0.0.1", 0), handler)
        self.context = context

    def get_request(self):
        sock, address = self.socket.accept()
        sock.settimeout(30)
        if self.context is None:
            return sock, address
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address

    def handle_error(self, request, client_address):
        pass  # refused handshakes are part of the tests


def serve(folder, ready, *servers):
    """Runs every server on its own thread, writes the document `ready` (the
    ports) to FOLDER/ready.json in one step and serves until interrupted."""
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    path = os.path.join(folder, "ready.json")
    with open(path + ".tmp", "w") as f:
        json.dump(ready, f)
    os.rename(path + ".tmp", path)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
