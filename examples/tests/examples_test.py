#!/usr/bin/env python3
"""Runs the example programs against the test servers.

  examples_test.py [--emulator WORD]... EXAMPLES_DIR SERVERS_DIR [unittest arguments...]

EXAMPLES_DIR holds the built orv_example_* programs (.exe on Windows), run
through the emulator words if any (wine for a Windows build);
SERVERS_DIR/servers.env is written by tests/support/test-servers.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from servers_env import load_env, refused_port, take_emulator  # noqa: E402
from sanitizer_report import check_no_sanitizer_report  # noqa: E402
from program_output import run_to_end  # noqa: E402

EXAMPLES = None
EMULATOR = []
SERVERS = None
RUN_TIMEOUT = 60  # seconds; far above anything these runs need


def run(name, *args):
    program = os.path.join(EXAMPLES, "orv_example_" + name)
    if not os.path.exists(program) and os.path.exists(program + ".exe"):
        program += ".exe"
    r = run_to_end([*EMULATOR, program, *args], timeout=RUN_TIMEOUT)
    check_no_sanitizer_report(r.stderr)
    return r


def refused_url():
    return f"http://127.0.0.1:{refused_port()}/"


def event_lines(k):
    # How event_stream prints event k of the scripted server's /sse.
    head = f"event={'tick' if k % 2 == 0 else 'message'} id={k} data=event {k}"
    return [head, "second line"] if k % 3 == 0 else [head]


class Examples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h1 = f"http://127.0.0.1:{SERVERS['HTTP1_PORT']}"
        cls.scripted = f"http://127.0.0.1:{SERVERS['SCRIPTED_PORT']}"
        with open(os.path.join(SERVERS["DOCROOT"], "1m.bin"), "rb") as f:
            cls.big = f.read()

    def test_runtime_info(self):
        r = run("runtime_info")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"libcurl", r.stdout)

    def test_fetch_one(self):
        r = run("fetch_one", f"{self.h1}/1m.bin")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, self.big)
        self.assertIn(b"HTTP 200, 1048576 bytes", r.stderr)

        r = run("fetch_one", refused_url())
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith(b"failed: "), r.stderr)

    def test_many_exchanges(self):
        r = run("many_exchanges", "40", f"{self.scripted}/ok", f"{self.h1}/small.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.decode().splitlines()
        self.assertEqual(lines[-1], f"40 exchanges: 40 ok, {20 * 5 + 20 * 33} bytes")
        self.assertEqual(sorted(int(l.split(":")[0][1:]) for l in lines[:-1]), list(range(40)))

        r = run("many_exchanges", "4", f"{self.scripted}/ok", refused_url())
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout.decode().splitlines()[-1], "4 exchanges: 2 ok, 10 bytes")

    def test_event_stream(self):
        r = run("event_stream", f"{self.scripted}/sse?events=7&delay_ms=20")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode().splitlines(),
                         [line for k in range(1, 8) for line in event_lines(k)])

        # Far more than the example lets queue up: it pauses and resumes the
        # exchange and still sees every event, in order.
        r = run("event_stream", f"{self.scripted}/sse?events=3000&split=1")
        self.assertEqual(r.returncode, 0, r.stderr)
        ids = [line.split()[1] for line in r.stdout.decode().splitlines()
               if line.startswith("event=")]
        self.assertEqual(ids, [f"id={k}" for k in range(1, 3001)])

        # Stopping after two events cancels a stream that would run for minutes.
        r = run("event_stream", f"{self.scripted}/sse?events=1000&delay_ms=200", "2")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode().splitlines(), event_lines(1) + event_lines(2))


def main():
    global EXAMPLES, EMULATOR, SERVERS
    EMULATOR, args = take_emulator(sys.argv[1:])
    if len(args) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    EXAMPLES = os.path.abspath(args[0])
    SERVERS = load_env(args[1])
    unittest.main(argv=[sys.argv[0], *args[2:]], verbosity=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
