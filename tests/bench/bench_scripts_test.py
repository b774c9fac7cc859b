"""The benches' writers of impulse responses run as their usage lines say: as programs, from any
folder, with no PYTHONPATH, their calibration writer found beside them in tools/."""
import os
import subprocess
import tempfile
import unittest

import numpy as np

bench = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench")


def run(script, *arguments, cwd):
    environment = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    return subprocess.run([os.path.join(bench, script), *arguments], cwd=cwd, env=environment,
                          capture_output=True, text=True)


class RunAsTheUsageSays(unittest.TestCase):
    def test_each_script_writes_what_it_says_from_another_folder(self):
        # script, its arguments (WORK or PATH first, relative to the folder it runs in), what it writes.
        cases = [
            ("bench_responses.py", ["work", "2", "4096", "48000", "20"],
             ["work/ir/ir_1.wav", "work/ir/ir_2.wav", "work/calibration_0a1b2c3d_v2_20261221_120000.tessaly-recipe"]),
            ("bench_responses.py", ["work", "3", "4096", "48000", "0", "identity", "6"],
             ["work/ir/ir_%d.wav" % k for k in range(1, 7)]),
            ("big_calibration.py", ["big.npz", "4", "64", "stored"], ["big.npz"]),
        ]
        for script, arguments, written in cases:
            with self.subTest(script=script, arguments=arguments), tempfile.TemporaryDirectory() as folder:
                done = run(script, *arguments, cwd=folder)
                self.assertEqual(done.returncode, 0, done.stderr)
                for name in written:
                    self.assertTrue(os.path.isfile(os.path.join(folder, name)), name)

    def test_a_response_holds_its_taps_and_an_identity_one_tap(self):
        with tempfile.TemporaryDirectory() as folder:
            for kind, taps in [("noise", 4096), ("identity", 1)]:
                with self.subTest(kind=kind):
                    done = run("bench_responses.py", kind, "1", "4096", "48000", "0", kind, cwd=folder)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    with open(os.path.join(folder, kind, "ir", "ir_1.wav"), "rb") as f:
                        data = f.read()
                    self.assertEqual(data[:4], b"RIFF")
                    samples = np.frombuffer(data[44:], np.float32)
                    self.assertEqual(len(samples), taps)
                    self.assertGreater(float(np.max(np.abs(samples))), 0.0)

    def test_a_wrong_kind_is_refused_in_words(self):
        with tempfile.TemporaryDirectory() as folder:
            done = run("bench_responses.py", "work", "2", "64", "48000", "0", "pink", cwd=folder)
            self.assertNotEqual(done.returncode, 0)
            self.assertIn("KIND is noise or identity", done.stderr)


if __name__ == "__main__":
    unittest.main()
