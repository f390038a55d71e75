"""Runs a program to its end and returns what it wrote, for the test scripts."""

import subprocess
import tempfile


def run_to_end(command, stdin=None, timeout=None):
    """subprocess.run(command) with stdout and stderr caught as bytes.

    The output is caught in files, not pipes, and the run ends when the
    program does: under wine, a process the program caused to start (one of
    the session's own) can inherit its output and hold a pipe open long after
    the program has exited, so waiting for a pipe's end would wait for it.
    """
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        done = subprocess.run(command, stdin=subprocess.DEVNULL if stdin is None else stdin,
                              stdout=out, stderr=err, timeout=timeout)
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(done.args, done.returncode, out.read(), err.read())
