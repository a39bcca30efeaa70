"""A gateway whose host directory cannot be opened says which file, and for a
broken file which line, the stand-in could not read."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "inetconv"))
import tolvane_test as tv  # noqa: E402  the demo host and its gateway processes


class DirectoryOpen(unittest.TestCase):
    def run_gateway(self, edit):
        with tempfile.TemporaryDirectory() as tmp:
            h = tv.Host(tmp)
            path = os.path.join(h.root, "cxdir.txt")
            line = edit(path)
            r = h.run()
            self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
            return h.log_text() + r.stdout + r.stderr, path, line

    def test_a_broken_line_is_named_with_its_file(self):
        def broken(path):
            with open(path, "a") as f:
                f.write("record 201 50035=\n")
            with open(path) as f:
                return f.read().count("\n")
        text, path, line = self.run_gateway(broken)
        text = text.replace("\n" + " " * 18, "")
        self.assertIn("the directory is not available", text)
        self.assertIn(f"{path}:{line}:", text)

    def test_a_missing_file_is_named(self):
        def gone(path):
            os.rename(path, path + ".away")
            return 0
        text, path, _ = self.run_gateway(gone)
        text = text.replace("\n" + " " * 18, "")
        self.assertIn("the directory files are missing", text)
        self.assertIn(f"{os.path.dirname(path)}: no cxdir.txt", text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
