"""The message number generator: numbers stay put across edits, sites never share one."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "fmm_msg_table.py")


class MessageTable(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        self.out = os.path.join(self.root, "out")
        self.write("drivers/log.h", "#define WARN(c, f) \\\n    FMM_LOG(c, 4, 'W', 0, f)\n"
                   "#define OOPS(f) WARN(nullptr, f)\n")

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)

    def run_table(self, last=65534):
        files = ["drivers/a.cc", "drivers/log.h"]
        return subprocess.run([sys.executable, SCRIPT, self.root, self.out, "4096", str(last)] + files,
                              capture_output=True, text=True)

    def sites(self):
        with open(os.path.join(self.out, "fmm_msg_files.txt")) as f:
            return {line.split()[1]: int(line.split()[0], 16) for line in f}

    def test_sites_are_calls_of_log_macros_to_a_fixpoint(self):
        self.write("drivers/a.cc", "x();\nOOPS(\"a\");\n// WARNING(x)\nWARN (c,\n  \"b\");\n"
                   "unsigned n = FMM_MSG_HERE;\nFMM_LOG_NUM(c, 4, 'W', 0, 7, \"c\");\n")
        self.assertEqual(self.run_table().returncode, 0)
        self.assertEqual(self.sites(), {"drivers/a.cc:2": 4097, "drivers/a.cc:4": 4099,
                                        "drivers/a.cc:6": 4101})

    def test_colliding_lines_widen_the_range_and_an_edit_keeps_it(self):
        # Lines 1 and 9 meet modulo 8: the range must grow to 16.
        self.write("drivers/a.cc", "OOPS(\"a\");\n" + "\n" * 7 + "OOPS(\"b\");\n")
        self.assertEqual(self.run_table().returncode, 0)
        self.assertEqual(self.sites(), {"drivers/a.cc:1": 4096, "drivers/a.cc:9": 4104})
        header = os.path.join(self.out, "fmm_msg_files.h")
        with open(header) as f:
            self.assertIn('{"drivers/a.cc", 4096u, 16u}', f.read())
        stamp = os.stat(header).st_mtime_ns
        # Lines added above: 16 still separates the sites, so the header is left alone.
        self.write("drivers/a.cc", "\n\nOOPS(\"a\");\n" + "\n" * 7 + "OOPS(\"b\");\n")
        self.assertEqual(self.run_table().returncode, 0)
        self.assertEqual(os.stat(header).st_mtime_ns, stamp)
        self.assertEqual(self.sites(), {"drivers/a.cc:3": 4098, "drivers/a.cc:11": 4106})

    def test_a_file_without_sites_is_listed_without_numbers(self):
        self.write("drivers/a.cc", "OOPS(\"a\");\n")
        self.assertEqual(self.run_table().returncode, 0)
        with open(os.path.join(self.out, "fmm_msg_files.h")) as f:
            self.assertIn('{"drivers/log.h", 4104u, 0u}', f.read())

    def test_running_out_of_numbers_fails(self):
        self.write("drivers/a.cc", "".join("OOPS(\"a\");\n" for _ in range(17)))
        result = self.run_table(last=4096 + 15)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("run out", result.stderr)


if __name__ == "__main__":
    unittest.main()
