"""Start-up, options, configuration file, readiness and shut-down of the server."""
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import unittest

import support
from support import Program, free_port, listener_left, needs_namespace, start_on_free_port


def get_status(port, path="/", secure=False):
    if secure:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        connection = http.client.HTTPSConnection("127.0.0.1", port, timeout=10, context=context)
    else:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("GET", path)
        return connection.getresponse().status
    finally:
        connection.close()


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(support.BINARY and os.access(support.BINARY, os.X_OK), "TARVENHOST names no program")
        self.programs = []
        self.folder = tempfile.mkdtemp(prefix="tarvenhost-config-")

    def tearDown(self):
        for program in self.programs:
            program.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def start(self, *args, **kwargs):
        program = Program(args, **kwargs)
        self.programs.append(program)
        return program

    def config(self, content, name="config.json"):
        path = os.path.join(self.folder, name)
        with open(path, "w") as f:
            f.write(content)
        return path

    def notify_socket(self, timeout):
        """A supervisor's datagram socket for NOTIFY_SOCKET, and its path."""
        path = os.path.join(self.folder, "notify")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(path)
        notify.settimeout(timeout)
        self.addCleanup(notify.close)
        return notify, path

    def stop(self, program):
        program.signal(signal.SIGTERM)
        self.assertEqual(program.wait(), 0, program.stderr)
        self.assertEqual(program.stdout, "")

    def test_option_errors_exit_1_with_the_text_on_stderr(self):
        cases = [
            (["--log-level=-1"], "Server trace level is specified incorrectly."),
            (["--vqn-log-level=-5"], "VqnIo log level is specified incorrectly."),
            (["--config-path=" + self.config('{"port": 80.5}')], "Config json contains unsupported value port"),
            (["--config-path=" + self.config('{"port": "8000"}', "typed.json")], "bad_any_cast"),
            (["--port=abc"], "port"),
            # Error texts reach stderr as UTF-8.
            (["--config-path=" + os.path.join(self.folder, "d\u00e9", "missing.json")], "d\u00e9/missing.json"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                program = self.start(*args, private=False)
                self.assertEqual(program.wait(), 1, program.stderr)
                self.assertIn(text, program.stderr)
                self.assertEqual(program.stdout, "")

    def test_config_path_that_is_no_regular_file_is_refused_without_blocking(self):
        fifo = os.path.join(self.folder, "config.fifo")
        os.mkfifo(fifo)
        for path in (fifo, self.folder):
            with self.subTest(path=path):
                program = self.start("--config-path=" + path, private=False)
                self.assertEqual(program.wait(timeout=30), 1, program.stderr)
                self.assertIn("The config json is not a regular file: " + path, program.stderr)
                self.assertEqual(program.stdout, "")

    def test_config_file_that_does_not_parse_names_the_path_not_the_content(self):
        path = self.config('{"jwt-key": "s3cret-key", "port": ')
        program = self.start("--config-path=" + path, private=False)
        self.assertEqual(program.wait(), 1)
        self.assertIn("Failed to parse config json: " + path, program.stderr)
        self.assertNotIn("s3cret-key", program.stderr)

    @needs_namespace
    def test_command_line_port_wins_over_the_config_file(self):
        file_port = free_port()
        path = self.config(json.dumps({"port": file_port}))
        program, _ = start_on_free_port(lambda port: self.start("--config-path=" + path, "--port=%d" % port))
        self.assertFalse(program.listens_on(file_port))
        self.stop(program)

    @needs_namespace
    def test_missing_https_files_exit_255_with_a_line_on_stderr(self):
        missing = os.path.join(self.folder, "missing")
        program = self.start("--port=%d" % free_port(), "--ssl-private-key-path=" + missing + ".key",
                             "--ssl-public-key-path=" + missing + ".crt")
        self.assertEqual(program.wait(), 255)
        self.assertIn("missing.key", program.stderr)
        self.assertEqual(program.stdout, "")
        self.assertNotIn("Server exited.", program.log_text())

    @needs_namespace
    def test_one_https_path_alone_serves_plain_http_and_says_so(self):
        program, port = start_on_free_port(lambda port: self.start(
            "--port=%d" % port, "--ssl-private-key-path=" + os.path.join(self.folder, "none.key"),
            "--unknown-option=s3cret"))
        self.assertEqual(get_status(port), 200)
        self.stop(program)
        warnings = [line for line in program.stderr.splitlines() if line.startswith("Ignored options: ")]
        self.assertEqual(warnings, ["Ignored options: --unknown-option, --ssl-private-key-path without "
                                    "--ssl-public-key-path (HTTPS needs both)"], program.stderr)
        self.assertIn("Server port %d, HTTPS off." % port, program.log_text())

    @needs_namespace
    @unittest.skipUnless(shutil.which("openssl"), "needs the openssl tool to make a certificate")
    def test_both_https_files_serve_https(self):
        key, cert = os.path.join(self.folder, "server.key"), os.path.join(self.folder, "server.crt")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=localhost"], check=True, capture_output=True)
        program, port = start_on_free_port(lambda port: self.start(
            "--port=%d" % port, "--ssl-private-key-path=" + key, "--ssl-public-key-path=" + cert))
        self.assertEqual(get_status(port, secure=True), 200)
        self.stop(program)
        self.assertIn("Server port %d, HTTPS on." % port, program.log_text())

    @needs_namespace
    def test_ready_after_start_answers_after_sighup_and_stops_on_sigterm(self):
        notify, notify_path = self.notify_socket(60)
        # A start that lost its port to another program says nothing: the
        # datagram is this program's.
        program, port = start_on_free_port(lambda port: self.start("--port=%d" % port,
                                                                   env={"NOTIFY_SOCKET": notify_path}))
        self.assertEqual(notify.recv(64), b"READY=1")
        self.assertEqual(get_status(port), 200)  # the root document

        program.signal(signal.SIGHUP)
        self.assertEqual(get_status(port), 200)

        self.stop(program)
        log = program.log_text()
        self.assertIn("Server started, version=1.0.0.122.", log)
        self.assertIn("Server exited.", log)
        self.assertFalse(listener_left(port, program.data))
        # The archive engine was started with its log in the product folder.
        self.assertTrue(os.path.exists(os.path.join(program.data, "Lumvarin", "kelvet.log.gz")))

    @needs_namespace
    def test_sigint_stops_too(self):
        program, _ = start_on_free_port(lambda port: self.start("--port=%d" % port))
        program.signal(signal.SIGINT)
        self.assertEqual(program.wait(), 0, program.stderr)

    @needs_namespace
    def test_port_in_use_fails_the_start_with_a_message_and_no_readiness(self):
        notify, notify_path = self.notify_socket(2)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("0.0.0.0", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            program = self.start("--port=%d" % port, env={"NOTIFY_SOCKET": notify_path})
            status = program.wait()
        self.assertNotEqual(status, 0)
        self.assertIn(str(port), program.stderr)
        with self.assertRaises(socket.timeout):
            notify.recv(64)
        self.assertIn("Server exited.", program.log_text())

    @needs_namespace
    def test_log_folder_and_file_are_kept_from_other_users(self):
        program, _ = start_on_free_port(lambda port: self.start("--port=%d" % port))
        self.stop(program)
        folder = os.path.join(program.data, "Lumvarin")
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o750)
        self.assertEqual(os.stat(os.path.join(folder, "lumvarin.log")).st_mode & 0o777, 0o640)

    @needs_namespace
    def test_highest_port_is_accepted_and_the_next_refused_from_either_source(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            try:
                probe.bind(("0.0.0.0", 65535))
                highest_free = True
            except OSError:
                highest_free = False
        for source in ("command line", "config file"):
            for port in (65535, 65536):
                with self.subTest(source=source, port=port):
                    if source == "command line":
                        args = ["--port=%d" % port]
                    else:
                        args = ["--config-path=" + self.config(json.dumps({"port": port}), "port%d.json" % port)]
                    if port == 65536:
                        program = self.start(*args)
                        self.assertEqual(program.wait(), 125, program.stderr)
                        self.assertIn("The listening port 65536 is outside the range 0 to 65535.", program.stderr)
                    elif not highest_free:
                        self.skipTest("port 65535 is taken on this machine")
                    else:
                        program = self.start(*args)
                        program.wait_listening(port)
                        self.stop(program)
                        self.assertIn("Server port 65535, HTTPS off.", program.log_text())

    @needs_namespace
    def test_port_outside_the_range_fails_with_125(self):
        program = self.start("--port=70000")
        self.assertEqual(program.wait(), 125)
        self.assertIn("70000", program.stderr)

    @needs_namespace
    def test_exec_handler_that_cannot_run_its_request_exits_125_and_writes_no_log(self):
        # The named user's session is opened first; without an account
        # service the run ends there.
        response = os.path.join(self.folder, "response")
        program = self.start("--exec-handler", "--uri=/archives/", "--user-name=Someone",
                             "--response-file=" + response)
        self.assertEqual(program.wait(), 125)
        self.assertIn("Failed to get the address of the registration server.", program.stderr)
        self.assertEqual(program.stdout, "")
        self.assertFalse(os.path.exists(response))
        # No server log; the archive engine, started in both modes, keeps its own.
        self.assertFalse(os.path.exists(os.path.join(program.data, "Lumvarin", "lumvarin.log")))
        self.assertTrue(os.path.exists(os.path.join(program.data, "Lumvarin", "kelvet.log.gz")))


if __name__ == "__main__":
    unittest.main()
