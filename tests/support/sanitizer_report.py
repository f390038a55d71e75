"""For Python tests that run programs of a sanitizer build (the asan and tsan presets).

The presets make a sanitizer report end the program with a status of its own, but not every
check looks at the status: a leak is reported only at exit, after all the output was right.
So every run's standard error is searched for a report too.
"""

import re

# Every sanitizer ends its report with a SUMMARY line; a fatal error of the runtime itself
# starts with ==PID==ERROR.
_REPORT = re.compile(rb"^(?:SUMMARY: \w*Sanitizer: |==\d+==ERROR: \w*Sanitizer)", re.MULTILINE)


def check_no_sanitizer_report(stderr):
    """Raises AssertionError, with the whole output, when STDERR holds a sanitizer report."""
    if stderr and _REPORT.search(stderr):
        raise AssertionError("sanitizer report from the program:\n" +
                             stderr.decode(errors="replace"))
