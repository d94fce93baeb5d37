"""Shell examples of README.md, run by the end-to-end tests as the README
shows them.

An example is the indented block between the lines
"<!-- NAME: begin -->" and "<!-- NAME: end -->". A test may give its own
value to a variable that the example sets on a line of its own ("NAME=...")
and drop the lines that start a command it does itself (systemctl); the rest
runs unchanged under bash."""
import os
import re
import subprocess
import textwrap

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def example(name):
    """The shell text of the README's example `name`."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    found = re.findall(r"^<!-- %s: begin -->\n(.*?)^<!-- %s: end -->$" % (re.escape(name), re.escape(name)),
                       text, re.M | re.S)
    if len(found) != 1:
        raise AssertionError("README.md holds %d examples named %r" % (len(found), name))
    return textwrap.dedent(found[0])


def with_values(script, **values):
    """The script with each named variable's assignment line giving `values`
    instead (the variable must be set on a line of its own)."""
    for name, value in values.items():
        script, count = re.subn(r"^%s=.*$" % name, lambda _: "%s=%s" % (name, value), script, flags=re.M)
        if count != 1:
            raise AssertionError("the example sets %s on %d lines" % (name, count))
    return script


def without_lines(script, start):
    """The script without its lines that start with `start`."""
    lines = script.splitlines(keepends=True)
    kept = [line for line in lines if not line.startswith(start)]
    if len(kept) == len(lines):
        raise AssertionError("the example has no line starting with %r" % start)
    return "".join(kept)


def run(script, env=None, cwd=None):
    """Runs the script under bash -e; gives its standard output."""
    result = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", script], env=env, cwd=cwd,
                            capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        raise AssertionError("the README example failed (%d): %s\n%s" % (result.returncode, result.stderr, script))
    return result.stdout
