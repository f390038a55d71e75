"""Helpers for Python tests that use the test servers (tests/support/test-servers)."""

import os
import shlex
import socket


# The entries that name a file or folder in the servers' directory.
FILE_KEYS = ("CA_FILE", "OTHER_CA_FILE", "NGINX_ACCESS_LOG", "NGINX_ERROR_LOG",
             "SCRIPTED_REQUEST_LOG", "DOCROOT")


def load_env(directory):
    """The KEY=VALUE pairs of DIRECTORY/servers.env. The servers may run on another system
    that shares the directory under another name (WSL, or a Linux box, for a Windows
    program): their files are named as found through DIRECTORY."""
    values = {}
    with open(os.path.join(directory, "servers.env")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if key:
                values[key] = shlex.split(value)[0] if value else ""
    for key in FILE_KEYS:
        if values.get(key):
            values[key] = os.path.join(directory, values[key].rsplit("/", 1)[-1])
    return values


def refused_port():
    """A loopback port that was bound and closed again: nothing listens there for the
    moment a test needs."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def take_emulator(args):
    """Splits the leading `--emulator WORD` pairs off ARGS: the words that run a program of
    the build (wine for a cross-built Windows program; none natively), and the rest."""
    emulator = []
    while len(args) >= 2 and args[0] == "--emulator":
        emulator.append(args[1])
        args = args[2:]
    return emulator, args
