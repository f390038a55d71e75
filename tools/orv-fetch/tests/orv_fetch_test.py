#!/usr/bin/env python3
"""Runs the orv-fetch binary and checks what a user would see.

  orv_fetch_test.py [--emulator WORD]... BINARY [--servers DIR] [unittest arguments...]

The emulator words, if any, run the binary (wine for a Windows build). Usage
tests need no network. Live tests read DIR/servers.env, written by
tests/support/test-servers, and talk only to those loopback servers.
"""

import json
import os
import pty
import select
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support"))
from servers_env import load_env, refused_port, take_emulator  # noqa: E402
from sanitizer_report import check_no_sanitizer_report  # noqa: E402
from program_output import run_to_end  # noqa: E402

COMMAND = None  # the emulator words, if any, then the binary
SERVERS = None  # dict from servers.env

RUN_TIMEOUT = 60  # seconds; far above anything these runs need

RESULT_KEYS = {"url", "status", "failure", "http_status", "curl_code", "message", "elapsed_ms",
               "attempt", "timings"}
ATTEMPT_KEYS = {"stage", "bytes_sent", "reused_connection", "head_received", "extra_attempts",
                "http_version"}
# In the order an exchange reaches them; "paused" is a total, not a moment.
STAGES = ["queued", "resolved", "connected", "tls_done", "request_sent", "first_byte", "head",
          "done"]
TIMING_KEYS = {*STAGES, "paused"}


def run(*args, stdin=None):
    r = run_to_end([*COMMAND, *args], stdin=stdin, timeout=RUN_TIMEOUT)
    check_no_sanitizer_report(r.stderr)
    return r


def json_lines(text):
    return [json.loads(line) for line in text.decode().splitlines() if line.startswith("{")]




def statistics_lines(text):
    """Each '* statistics: name=value ...' line of stderr as a dict of ints."""
    out = []
    for line in text.decode().splitlines():
        if line.startswith("* statistics: "):
            out.append({k: int(v) for k, v in
                        (field.split("=") for field in line[len("* statistics: "):].split())})
    return out


def expected_event(k):
    # What /sse of the scripted server sends as event k.
    data = f"event {k}" + ("\nsecond line" if k % 3 == 0 else "")
    return {"event": "tick" if k % 2 == 0 else "message", "data": data, "id": str(k)}


class Usage(unittest.TestCase):
    """Command lines that cannot run: exit 2 and one clear line, nothing else."""

    def test_bad_command_lines(self):
        missing = os.path.join(tempfile.gettempdir(), "orv-fetch-test-no-such-file")
        url = "http://127.0.0.1:1/"
        cases = [
            ([], "no URL"),
            (["--no-such-option", url], "--no-such-option"),
            (["-q", url], "-q"),
            (["--parallel", "0", url], "--parallel"),
            (["--parallel", "two", url], "--parallel"),
            (["--io-threads", "0", url], "--io-threads"),
            (["--max-header-bytes", "-1", url], "--max-header-bytes"),
            (["--max-time", "0", url], "--max-time"),
            (["--max-time", "soon", url], "--max-time"),
            (["--limit-rate", "0", url], "--limit-rate"),
            (["--limit-rate", "5x", url], "--limit-rate"),
            (["-H", "no colon", url], "--header"),
            (["-H", "bad name: x", url], "--header"),
            (["-X", "NOT A METHOD", url], "--request"),
            (["--data-binary", "@" + missing, url], missing),
            (["--cacert", missing, url], missing),
            (["--resolve", "backend.test", url], "--resolve"),
            (["--resolve", "backend.test:not-an-address", url], "not-an-address"),
            (["--resolve", "backend.test:80:127.0.0.1", url], "--resolve"),
            (["--resolve", "127.0.0.1:127.0.0.2", url], "--resolve"),
            (["--http1.1", "--http3-only", url], "--http3-only"),
            (["-X", "GET", "-d", "x", url], "GET"),
            (["-X", "head", "--data-binary", "x", url], "HEAD"),
            (["--json=yes", url], "--json"),
            (["-o", os.path.join(missing, "out"), url], missing),
            ([url, "-H"], "--header"),
            (["-w", "%{time_total}", url], "%{time_total}"),
            (["--write-out", "%{http_code", url], "unclosed"),
        ]
        for args, mention in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, b"")
                lines = r.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertTrue(lines[0].startswith("orv-fetch: "), lines[0])
                self.assertIn(mention, lines[0])

    def test_help_documents_every_option_and_exit_status(self):
        r = run("--help")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, b"")
        text = r.stdout.decode()
        self.assertTrue(text.startswith("Usage: orv-fetch"))
        for option in ["-X", "-H", "-d", "--data-binary", "-o", "-i", "-v", "--http1.1",
                       "--http2-prior-knowledge", "--http3", "--http3-only", "--cacert",
                       "--max-time", "--max-header-bytes", "--io-threads", "--resolve",
                       "--limit-rate", "--parallel", "--sse", "--json", "--version",
                       "--write-out", "--stats", "%{time_queued}", "%{time_resolved}",
                       "%{time_connected}", "%{time_tls_done}", "%{time_request_sent}",
                       "%{time_first_byte}", "%{time_head}", "%{time_done}", "%{time_paused}",
                       "%{http_code}", "%{size_download}", "%{num_connects}"]:
            self.assertIn(option, text)
        exit_lines = text.split("Exit status:")[1].splitlines()
        for code in range(7):
            self.assertTrue(any(line.strip().startswith(f"{code} ") for line in exit_lines),
                            f"exit status {code} undocumented")

    def test_write_out_fills_in_variables_and_escapes(self):
        # An exchange that never reaches the network: every stage 0 but the end.
        fmt = r"a%%b\t[%{http_code}|%{size_download}|%{num_connects}|%{time_connected}]\q\\%{url}\n"
        r = run("-w", fmt, "no-scheme")
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertEqual(r.stdout, b"a%b\t[000|0|0|0.000000]\\q\\no-scheme\n")
        r = run("-w", "%{time_done}", "no-scheme")
        self.assertRegex(r.stdout.decode(), r"^\d+\.\d{6}$")

    def test_version_names_the_libraries(self):
        r = run("--version")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"orv-fetch ", r.stdout)
        self.assertIn(b"libcurl ", r.stdout)


class Live(unittest.TestCase):
    """Exchanges against the test servers."""

    @classmethod
    def setUpClass(cls):
        if SERVERS is None:
            raise unittest.SkipTest("no servers directory given")
        e = SERVERS
        cls.h1 = f"http://127.0.0.1:{e['HTTP1_PORT']}"
        cls.h2c = f"http://127.0.0.1:{e['H2C_PORT']}"
        cls.https = f"https://localhost:{e['HTTPS_PORT']}"
        cls.scripted = f"http://127.0.0.1:{e['SCRIPTED_PORT']}"
        cls.docroot = e["DOCROOT"]
        cls.ca = e["CA_FILE"]
        cls.other_ca = e["OTHER_CA_FILE"]

    def docfile(self, name):
        with open(os.path.join(self.docroot, name), "rb") as f:
            return f.read()

    def test_exit_status_and_result_per_outcome(self):
        s = self.scripted
        cases = [
            # args, exit status, status, failure, http_status
            ([f"{self.h1}/small.txt"], 0, "ok", "none", 200),
            ([f"{s}/status/404"], 0, "ok", "none", 404),
            ([f"{s}/close-delimited?len=100"], 3, "failed", "truncated", 200),
            ([f"{s}/drop/mid-body"], 3, "failed", "truncated", 200),
            ([f"http://127.0.0.1:{refused_port()}/"], 3, "failed", "connect", 0),
            (["--max-header-bytes", "16", f"{s}/ok"], 3, "failed", "head_too_large", None),
            (["--http3-only", f"{self.h1}/small.txt"], 3, "failed", "protocol", 0),
            (["--max-time", "1", f"{s}/slow?len=200&chunk=100&delay_ms=5000"], 4,
             "deadline_exceeded", "none", 200),
        ]
        for args, code, status, failure, http_status in cases:
            with self.subTest(args=args):
                r = run("--json", *args)
                self.assertEqual(r.returncode, code, r.stderr)
                [result] = json_lines(r.stderr)
                self.assertEqual(result["status"], status)
                self.assertEqual(result["failure"], failure)
                if http_status is not None:
                    self.assertEqual(result["http_status"], http_status)
                self.assertEqual(result["message"] == "", status == "ok", result["message"])

    def test_an_unrelated_ca_fails_verification(self):
        if len(COMMAND) > 1:
            self.skipTest("under wine: wine's Schannel accepts any certificate, whatever CA "
                          "file it is given")
        r = run("--json", "--cacert", self.other_ca, f"{self.https}/small.txt")
        self.assertEqual(r.returncode, 3, r.stderr)
        [result] = json_lines(r.stderr)
        self.assertEqual((result["status"], result["failure"], result["http_status"]),
                         ("failed", "tls", 0))
        self.assertNotEqual(result["message"], "")

    def test_json_carries_every_result_field(self):
        body = b"x" * 1234
        with tempfile.NamedTemporaryFile() as f:
            f.write(body)
            f.flush()
            # Two exchanges to one host: the second runs on the first one's connection.
            r = run("--json", "--http1.1", "-X", "PUT", "--data-binary", "@" + f.name,
                    f"{self.scripted}/sink", f"{self.scripted}/sink")
        self.assertEqual(r.returncode, 0, r.stderr)
        first, second = json_lines(r.stderr)
        for result in (first, second):
            self.assertEqual(set(result), RESULT_KEYS)
            self.assertEqual(set(result["attempt"]), ATTEMPT_KEYS)
            self.assertEqual(result["url"], f"{self.scripted}/sink")
            self.assertEqual(result["curl_code"], 0)
            self.assertGreater(result["elapsed_ms"], 0)
            a = result["attempt"]
            self.assertEqual(a["stage"], "response_started")
            self.assertEqual(a["bytes_sent"], len(body))
            self.assertTrue(a["head_received"])
            self.assertEqual(a["extra_attempts"], 0)
            self.assertEqual(a["http_version"], "http1_1")
        self.assertFalse(first["attempt"]["reused_connection"])
        self.assertTrue(second["attempt"]["reused_connection"])

        r = run("--json", "--http2-prior-knowledge", f"{self.h2c}/small.txt")
        self.assertEqual(json_lines(r.stderr)[0]["attempt"]["http_version"], "http2")

    def test_bodies_arrive_intact_over_each_protocol(self):
        big = self.docfile("1m.bin")
        cases = [
            ([f"{self.h1}/1m.bin"], big),
            (["--http1.1", f"{self.h1}/1m.bin"], big),
            (["--http2-prior-knowledge", f"{self.h2c}/1m.bin"], big),
            (["--cacert", self.ca, f"{self.https}/1m.bin"], big),
            (["--io-threads", "3", f"{self.h1}/small.txt"], self.docfile("small.txt")),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, expected)
                self.assertEqual(r.stderr, b"")

    def test_request_goes_out_as_written(self):
        payload = b"binary\x00\xff payload"
        with tempfile.NamedTemporaryFile() as f:
            f.write(payload)
            f.flush()
            r = run("-X", "PATCH", "-H", "X-One: 1", "-H", "X-Empty;", "--data-binary",
                    "@" + f.name, f"{self.scripted}/echo")
        self.assertEqual(r.returncode, 0, r.stderr)
        head, _, body = r.stdout.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        self.assertEqual(lines[0], b"PATCH /echo HTTP/1.1")
        self.assertIn(b"X-One: 1", lines)
        self.assertTrue(any(line.rstrip() == b"X-Empty:" for line in lines), lines)
        for unwanted in (b"user-agent", b"accept:", b"content-type", b"expect"):
            self.assertFalse(any(line.lower().startswith(unwanted) for line in lines), lines)
        self.assertEqual(body, payload)

        # -d without -X is a POST; several -d are joined with '&'.
        r = run("-d", "a=1", "-d", "b=2", f"{self.scripted}/echo")
        self.assertTrue(r.stdout.startswith(b"POST /echo HTTP/1.1\r\n"), r.stdout)
        self.assertTrue(r.stdout.endswith(b"\r\n\r\na=1&b=2"), r.stdout)

    def test_head_on_stderr_with_include_and_verbose(self):
        url = f"{self.h1}/small.txt"
        r = run("-i", url)
        self.assertEqual(r.stdout, self.docfile("small.txt"))
        lines = r.stderr.decode().splitlines()
        self.assertEqual(lines[0], "HTTP/1.1 200")
        self.assertIn("content-length: 33", lines)
        self.assertEqual(lines[-1], "")

        r = run("-v", url)
        lines = r.stderr.decode().splitlines()
        self.assertEqual(lines[0], f"> GET {url}")
        self.assertIn("< HTTP/1.1 200", lines)
        self.assertTrue(lines[-1].startswith("* ok "), lines[-1])

    def test_output_file(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "out.bin")
            r = run("-o", path, f"{self.h1}/1m.bin")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, b"")
            self.assertEqual(r.stderr, b"")  # no progress line without a terminal
            with open(path, "rb") as f:
                self.assertEqual(f.read(), self.docfile("1m.bin"))

    def test_output_that_cannot_be_written_stops_with_status_1(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        r = run("--json", "-o", "/dev/full", f"{self.h1}/1m.bin", f"{self.h1}/small.txt")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("No space left on device", r.stderr.decode())
        # The second URL is not started once the output is gone.
        self.assertEqual(len(json_lines(r.stderr)), 1)

    def test_parallel_keeps_url_order_and_first_failure_decides(self):
        s = self.scripted
        urls = [f"{s}/slow?len=3000&chunk=500&delay_ms=30", f"{s}/ok?len=2000000",
                f"{self.h1}/1m.bin", f"{s}/close-delimited?len=10", f"{s}/ok",
                f"{s}/slow?len=20&chunk=5&delay_ms=30&head_delay_ms=100"]
        sequential = run("--json", *urls)
        parallel = run("--json", "--parallel", "4", *urls)
        for name, r in (("sequential", sequential), ("parallel", parallel)):
            # Seen once under wine on a loaded machine: status 1 and nothing on stderr.
            self.assertEqual(r.returncode, 3,
                             f"{name}: {len(r.stdout)} bytes on stdout, stderr {r.stderr!r}")
            self.assertEqual([j["url"] for j in json_lines(r.stderr)], urls)
        self.assertEqual(len(parallel.stdout), 3000 + 2000000 + (1 << 20) + 10 + 5 + 20)
        self.assertEqual(parallel.stdout, sequential.stdout)

        r = run("--json", f"{s}/ok", f"{self.h1}/missing", f"http://127.0.0.1:{refused_port()}/",
                # Room for the first two on a loaded machine; the last one stalls far longer.
                "--max-time", "4", f"{s}/slow?len=100&chunk=50&delay_ms=60000")
        self.assertEqual(r.returncode, 3)  # the refused connection, not the later deadline
        self.assertEqual([j["status"] for j in json_lines(r.stderr)],
                         ["ok", "ok", "failed", "deadline_exceeded"])

    def test_limit_rate_delivers_the_same_bytes_slower(self):
        big = self.docfile("1m.bin")
        url = f"{self.h1}/1m.bin"
        for args, copies in ((["--limit-rate", "2m", url], 1),
                             (["--limit-rate", "4m", "--parallel", "2", url, url], 2)):
            with self.subTest(args=args):
                began = time.monotonic()
                r = run(*args)
                elapsed = time.monotonic() - began
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, big * copies)
                # 1 MiB at 2 MiB/s or at 4 MiB/s each: a half or a quarter of a second at
                # the least; a generous floor that only an unthrottled read breaks.
                self.assertGreater(elapsed, 0.15)

    def test_resolve_serves_names_from_the_table(self):
        port = SERVERS["HTTP1_PORT"]
        small = self.docfile("small.txt")
        r = run("--resolve", "Backend.Test:127.0.0.1", f"http://backend.test:{port}/small.txt")
        self.assertEqual((r.returncode, r.stdout), (0, small), r.stderr)

        # The name in the certificate is checked against the URL, not the address.
        r = run("--resolve", "backend.test:127.0.0.1", "--cacert", self.ca,
                f"https://backend.test:{SERVERS['HTTPS_PORT']}/small.txt")
        self.assertEqual((r.returncode, r.stdout), (0, small), r.stderr)

        # Addresses in order: the first refuses, the second serves.
        r = run("--resolve", "backend.test:127.0.0.2,127.0.0.1",
                f"http://backend.test:{port}/small.txt")
        self.assertEqual((r.returncode, r.stdout), (0, small), r.stderr)

        # Names outside the table go to the system resolver.
        r = run("--resolve", "backend.test:127.0.0.2", f"http://localhost:{port}/small.txt")
        self.assertEqual((r.returncode, r.stdout), (0, small), r.stderr)

        # Only the table's address is tried: nothing listens there.
        r = run("--json", "--resolve", "backend.test:127.0.0.2",
                f"http://backend.test:{refused_port()}/")
        self.assertEqual(r.returncode, 3)
        self.assertEqual(json_lines(r.stderr)[0]["failure"], "connect")

    def test_json_timings_in_order(self):
        # Two exchanges to one host: the second runs on the first one's connection.
        r = run("--json", "--cacert", self.ca, "--resolve", "backend.test:127.0.0.1",
                f"https://backend.test:{SERVERS['HTTPS_PORT']}/small.txt",
                f"https://backend.test:{SERVERS['HTTPS_PORT']}/small.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        first, second = json_lines(r.stderr)
        for result in (first, second):
            t = result["timings"]
            self.assertEqual(set(t), TIMING_KEYS)
            reached = [t[stage] for stage in STAGES if t[stage] > 0]
            self.assertEqual(reached, sorted(reached), t)
            self.assertLessEqual(t["done"], result["elapsed_ms"])
            for stage in ("queued", "resolved", "request_sent", "first_byte", "head", "done"):
                self.assertGreater(t[stage], 0, stage)
        self.assertGreater(first["timings"]["connected"], 0)
        self.assertGreater(first["timings"]["tls_done"], 0)
        self.assertEqual(second["timings"]["connected"], 0)
        self.assertEqual(second["timings"]["tls_done"], 0)

    def test_write_out_after_each_body(self):
        fmt = ("%{http_code} %{size_download} %{num_connects} %{time_queued} %{time_resolved} "
               "%{time_connected} %{time_tls_done} %{time_request_sent} %{time_first_byte} "
               "%{time_head} %{time_done} %{time_paused}\n")
        small = self.docfile("small.txt")
        r = run("-w", fmt, f"{self.h1}/small.txt", f"{self.h1}/missing")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith(small), r.stdout)
        first, rest = r.stdout[len(small):].split(b"\n", 1)
        second = rest.split(b"\n")[-2]  # after the 404 page
        lines = []
        for line in (first, second):
            fields = line.decode().split(" ")
            self.assertEqual(len(fields), 12, line)
            lines.append(fields)
            times = [float(x) for x in fields[3:11]]
            reached = [x for x in times if x > 0]
            self.assertEqual(reached, sorted(reached), line)
            self.assertEqual(float(fields[11]), 0, line)  # never paused
            self.assertEqual(float(fields[4]), 0, line)   # an address: nothing resolved
        self.assertEqual(lines[0][:3], ["200", str(len(small)), "1"])
        self.assertEqual(lines[1][0], "404")
        self.assertEqual(lines[1][2], "0")  # the first one's connection
        self.assertGreater(int(lines[1][1]), 0)

        # With -o the bodies go to the file and -w still to stdout.
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "out")
            r = run("-o", path, "-w", "%{http_code}\n", f"{self.h1}/small.txt")
            self.assertEqual((r.returncode, r.stdout), (0, b"200\n"), r.stderr)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), small)

    def test_stats_at_the_end_and_every_second_with_parallel_and_verbose(self):
        small = self.docfile("small.txt")
        r = run("--stats", "--resolve", "backend.test:127.0.0.1",
                f"http://backend.test:{SERVERS['HTTP1_PORT']}/small.txt",
                f"http://backend.test:{SERVERS['HTTP1_PORT']}/small.txt",
                f"{self.scripted}/drop/before")
        self.assertEqual(r.returncode, 3, r.stderr)
        [stats] = statistics_lines(r.stderr)
        self.assertEqual(stats["exchanges_started"], 3)
        self.assertEqual(stats["exchanges_active"], 0)
        self.assertEqual(stats["completed_ok"], 2)
        self.assertEqual(stats["completed_failed"], 1)
        self.assertEqual(stats["name_cache_misses"], 1)
        self.assertEqual(stats["name_cache_hits"], 1)
        self.assertEqual(stats["name_cache_entries"], 1)
        self.assertGreater(stats["bytes_received"], 2 * len(small))
        self.assertGreater(stats["bytes_sent"], 0)

        # The server takes at least 1.5 s: one line while it runs, one at the end.
        r = run("--stats", "--parallel", "2", "-v", "-o", os.devnull,
                f"{self.scripted}/slow?len=1100&chunk=100&delay_ms=150", f"{self.h1}/small.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = statistics_lines(r.stderr)
        self.assertGreaterEqual(len(lines), 2, r.stderr)
        self.assertGreaterEqual(lines[0]["exchanges_active"], 1)  # the slow one
        self.assertEqual(lines[-1]["completed_ok"], 2)
        r = run("--stats", "-v", "-o", os.devnull,
                f"{self.scripted}/slow?len=1100&chunk=100&delay_ms=150")
        self.assertEqual(len(statistics_lines(r.stderr)), 1, r.stderr)

    def test_sse_prints_each_event_as_json(self):
        for query in ("events=7&delay_ms=20", "events=7&split=1"):
            with self.subTest(query=query):
                r = run("--sse", f"{self.scripted}/sse?{query}")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(json_lines(r.stdout), [expected_event(k) for k in range(1, 8)])
                self.assertTrue(r.stdout.endswith(b"\n"))
        # The same stream through nginx, over HTTP/2.
        r = run("--sse", "--http2-prior-knowledge", f"{self.h2c}/proxy/sse?events=3")
        self.assertEqual(json_lines(r.stdout), [expected_event(k) for k in range(1, 4)])

    def test_sse_event_is_printed_before_the_stream_ends(self):
        # The server holds the second event back for a minute: the first must
        # show up long before.
        proc = subprocess.Popen([*COMMAND, "--sse", f"{self.scripted}/sse?events=2&delay_ms=60000"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            ready, _, _ = select.select([proc.stdout], [], [], 30)
            self.assertTrue(ready, "no event within 30 s")
            self.assertEqual(json.loads(proc.stdout.readline()), expected_event(1))
        finally:
            proc.kill()
            check_no_sanitizer_report(proc.communicate()[1])

    def test_sse_malformed_stream_stops_with_status_6(self):
        # /echo sends the request back: its head lines are fields the framer
        # ignores, then one good event, then a byte that is never UTF-8.
        with tempfile.NamedTemporaryFile() as f:
            f.write(b"data: good\n\n\xff\ndata: never\n\n")
            f.flush()
            r = run("--sse", "--data-binary", "@" + f.name, f"{self.scripted}/echo")
        self.assertEqual(r.returncode, 6, r.stderr)
        self.assertEqual(json_lines(r.stdout), [{"event": "message", "data": "good", "id": ""}])
        self.assertIn("invalid_utf8", r.stderr.decode())

    def test_progress_line_only_on_a_terminal(self):
        if len(COMMAND) > 1:
            self.skipTest("under wine: the terminal is wine's console, which redraws what "
                          "the program writes with cursor escapes")
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "out.bin")
            main, child = pty.openpty()
            try:
                # About 1.5 s at this rate: long enough for the line to appear.
                proc = subprocess.Popen([*COMMAND, "--limit-rate", "700k", "-o", path,
                                         f"{self.h1}/1m.bin"],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=child)
                os.close(child)
                child = None
                seen = b""
                while True:
                    try:
                        chunk = os.read(main, 4096)
                    except OSError:  # the terminal closes with the process
                        break
                    if not chunk:
                        break
                    seen += chunk
                check_no_sanitizer_report(seen)
                self.assertEqual(proc.wait(timeout=RUN_TIMEOUT), 0, seen)
            finally:
                os.close(main)
                if child is not None:
                    os.close(child)
            text = seen.decode()
            self.assertIn("\r", text)
            self.assertIn("1.0 MiB", text)
            self.assertIn("/s", text)
            self.assertTrue(text.endswith("\n") or text.endswith("\r\n"), repr(text))
            with open(path, "rb") as f:
                self.assertEqual(f.read(), self.docfile("1m.bin"))


def main():
    global COMMAND, SERVERS
    emulator, args = take_emulator(sys.argv[1:])
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    COMMAND = [*emulator, os.path.abspath(args[0])]
    rest = args[1:]
    if rest[:1] == ["--servers"] and len(rest) >= 2:
        SERVERS = load_env(rest[1])
        rest = rest[2:]
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
