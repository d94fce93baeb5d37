#!/usr/bin/env python3
"""Many fault rounds over the real program: the rounds of
tests/e2e/fault_rounds_e2e.py (a phone backing up while the server is killed
with SIGKILL at random points of its uploads, commits and backup deletions, then
restarted and checked), run as often as asked.

    bench/fault_rounds.py [--build build/release] [--rounds 200] [--seed S] [--encrypted] [--verbose]

The seed is printed first; a fault names its seed and round, and the same
--seed with --rounds up to that round draws the same data, plans and kill
points again (a kill "during" a request still depends on timing). Needs root
and unshare, as the end-to-end tests do. Prints what the rounds did and the
restart times; exits 1 at the first fault.
"""
import argparse
import os
import random
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(HERE, "..", "tests", "e2e")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build", "release"),
                        help="build folder holding src/server/tarvenhost (a Release build)")
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--seed", type=int, default=None, help="replays a run (default: a random seed)")
    parser.add_argument("--encrypted", action="store_true", help="an encrypted archive (a key derivation per restart)")
    parser.add_argument("--verbose", action="store_true", help="prints each round's plan and kill point")
    options = parser.parse_args()

    os.environ["TARVENHOST"] = os.path.abspath(os.path.join(options.build, "src", "server", "tarvenhost"))
    if not os.access(os.environ["TARVENHOST"], os.X_OK):
        sys.exit("no program at %s (build the tarvenhost target first)" % os.environ["TARVENHOST"])
    sys.path.insert(0, E2E)
    import fault_rounds_e2e  # after TARVENHOST is set: support reads it on import
    import support
    if not support.NAMESPACES:
        sys.exit("needs a private mount namespace (root and unshare --mount), as the end-to-end tests do")

    seed = options.seed if options.seed is not None else random.SystemRandom().randrange(1 << 32)
    print("fault rounds: seed %d, %d rounds, %s archive, program %s"
          % (seed, options.rounds, "encrypted" if options.encrypted else "plain", os.environ["TARVENHOST"]), flush=True)
    log = (lambda text: print(text, flush=True)) if options.verbose else None
    # More and bigger than the end-to-end test's: photos of up to four pieces.
    shape = fault_rounds_e2e.Shape(contacts=(4, 12), vcard=(60, 3000), photos=(1, 3), photo=(1, 3300000),
                                   events=(700, 900), import_chance=0.25, kept=3, encrypted=options.encrypted)
    begin = time.monotonic()
    try:
        session = fault_rounds_e2e.run(options.rounds, seed, shape, log)
    except fault_rounds_e2e.Fault as fault:
        print("FAULT: %s" % fault, flush=True)
        print("replay: bench/fault_rounds.py --seed %d --rounds %d%s --verbose"
              % (seed, options.rounds, " --encrypted" if options.encrypted else ""), flush=True)
        return 1
    elapsed = time.monotonic() - begin
    counts = session.counts
    restarts = sorted(session.restart_seconds)
    print("rounds %d in %.0f s (%.2f s a round); no fault" % (counts["rounds"], elapsed, elapsed / counts["rounds"]))
    print("backups committed %d (backups retried %d, differential ones given up for a full one %d), deleted %d"
          % (counts["committed"], counts["retried"], counts["given up"], counts["deleted"]))
    print("kills during a commit %d (the commit had taken effect in %d); during a deletion %d (done in %d)"
          % (counts["in-flight commits"], counts["in-flight commits kept"], counts["in-flight deletions"],
             counts["in-flight deletions done"]))
    print("kill points: %s" % ", ".join("%s %d" % item for item in sorted(session.kills.items())))
    print("restarts %d: median %.2f s, p90 %.2f s, max %.2f s (from the start until it listens)"
          % (len(restarts), statistics.median(restarts), restarts[int(0.9 * (len(restarts) - 1))], restarts[-1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
