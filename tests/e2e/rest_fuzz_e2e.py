"""The stateful REST fuzzer (rest_fuzzer.py) against the real program, for a
bounded number of sequences: REST_FUZZ_SEED replays a run ("random" draws a
new seed; by default the run is the same every time, so that its verdict is
the code's and not the draw's), REST_FUZZ_SEQUENCES and REST_FUZZ_STEPS
change its length (rest_fuzzer.py runs longer ones)."""
import json
import os
import random
import sys
import unittest

import rest_fuzzer
import support
from support import needs_namespace

SEQUENCES = int(os.environ.get("REST_FUZZ_SEQUENCES", "40"))
STEPS = int(os.environ.get("REST_FUZZ_STEPS", "60"))
DEFAULT_SEED = 20261217


class RestFuzzTest(unittest.TestCase):
    @needs_namespace
    def test_sequences_keep_the_server_alive_and_the_committed_data_intact(self):
        chosen = os.environ.get("REST_FUZZ_SEED") or str(DEFAULT_SEED)
        seed = random.SystemRandom().randrange(1, 2 ** 31) if chosen == "random" else int(chosen)
        print("\nrest fuzzer: seed %d" % seed, file=sys.stderr, flush=True)
        figures, findings, seconds = rest_fuzzer.fuzz(support.BINARY, seed, SEQUENCES, STEPS)
        figures["seconds"] = round(seconds, 1)
        print("rest fuzzer: %s" % json.dumps(figures), file=sys.stderr, flush=True)
        replay = rest_fuzzer.replay_command(support.BINARY, seed, figures["sequences"], STEPS)
        if findings:
            self.fail("%s\nseed %d; replay: %s" % ("\n".join(findings), seed, replay))
        self.assertEqual(figures["sequences"], SEQUENCES)
        # A run that never read a committed binary back went nowhere deep.
        self.assertGreater(figures["verified_reads"], 0, "seed %d; replay: %s" % (seed, replay))


if __name__ == "__main__":
    unittest.main()
