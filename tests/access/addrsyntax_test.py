"""The address-syntax operations against python's own email.utils: the first
address of header values (getaddresses), the display text, each address's
first hop, and quoted local parts read back by parseaddr."""
import email.utils
import os
import subprocess
import unittest

BIN = os.environ.get("TOLVANE_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))
PROG = os.path.join(BIN, "access_addrsyntax_prog")


def run(requests):
    data = "".join(f"{op} {value.encode('latin-1').hex()}\n" for op, value in requests)
    out = subprocess.run([PROG], input=data, capture_output=True, text=True, check=True, timeout=30).stdout
    return out.splitlines()


def unhex(h):
    return "" if h == "-" else bytes.fromhex(h).decode("latin-1")


# Header value, the display text expected, and the first hop expected.
VALUES = [
    ("Joe Bloggs <joe@example.com>", "Joe Bloggs <joe@example.com>", "example.com"),
    ("joe@example.com (Joe Bloggs)", "Joe Bloggs <joe@example.com>", "example.com"),
    ("Joe (The Man) Bloggs <joe@Example.COM>", "Joe The Man Bloggs <joe@Example.COM>", "Example.COM"),
    ("a@one.example, b@two.example", "<a@one.example>", "one.example"),
    ("Team: a@one.example, b@two.example;", "<a@one.example>", "one.example"),
    ("Team: Ann <a@one.example>, b@two.example;", "Ann <a@one.example>", "one.example"),
    ('"smith, john"@example.com', '<"smith, john"@example.com>', "example.com"),
    ('"a@b"@example.com', '<"a@b"@example.com>', "example.com"),
    ('"Bloggs, Joe" <joe@example.com>', '"Bloggs, Joe" <joe@example.com>', "example.com"),
    ("joe%relay.example@gw.example", "<joe%relay.example@gw.example>", "gw.example"),
    ("Joe\x01Bloggs <joe@example.com>", "Joe Bloggs <joe@example.com>", "example.com"),
    ("  plain@example.com  ", "<plain@example.com>", "example.com"),
    ("<@hop1.example,@hop2.example:user@example.com>",
     "<@hop1.example,@hop2.example:user@example.com>", "hop1.example"),
    ("postmaster", "<postmaster>", ""),
    ("x@" + "h" * 70, "<x@" + "h" * 70 + ">", "h" * 63),
]


class ExtractAddressTest(unittest.TestCase):
    def test_first_address_display_and_first_hop(self):
        got = run([("E", v) for v, _, _ in VALUES])
        for (value, display, host), line in zip(VALUES, got):
            address, shown, hop = (unhex(p) for p in line.split(" "))
            with self.subTest(value=value):
                python = email.utils.getaddresses([value])[0][1]
                # Where python's parser finds an address it is ours.
                if python:
                    self.assertEqual(address, python)
                self.assertEqual(shown, display)
                self.assertEqual(hop, host)

    def test_source_route_keeps_its_hops(self):
        (line,) = run([("E", "<@a.example,@b.example:u@c.example>")])
        self.assertEqual(unhex(line.split(" ")[0]), "@a.example,@b.example:u@c.example")

    def test_outputs_are_bounded(self):
        long_value = "Someone " + "p" * 300 + " <" + "u" * 200 + "@example.com>"
        (line,) = run([("E", long_value)])
        address, shown, _ = (unhex(p) for p in line.split(" "))
        self.assertLessEqual(len(address), 255)
        self.assertLessEqual(len(shown), 255)
        self.assertEqual(shown, address)  # the phrase with the address does not fit


class LocalPartTest(unittest.TestCase):
    LOCALS = ["john.smith", "john_smith", "a b", 'a"b', "a\\b", "x\\", "(c)", "semi;colon", "tab\there",
              "plain-user+tag", "[box]", "mixed.\"q\".\\s"]

    def test_quoted_local_parts_read_back(self):
        got = run([("Q", l) for l in self.LOCALS])
        for local, line in zip(self.LOCALS, got):
            quoted = unhex(line)
            with self.subTest(local=local, quoted=quoted):
                addr = email.utils.parseaddr(quoted + "@example.com")[1]
                self.assertTrue(addr.endswith("@example.com"), addr)
                back = addr[: -len("@example.com")]
                if back.startswith('"'):
                    back = email.utils.unquote(back)
                self.assertEqual(back, local)

    def test_which_local_parts_are_quoted(self):
        rows = [("john.smith", '"john.smith"'), ("john_smith", "john_smith"), ('"already"', '"already"')]
        got = run([("Q", l) for l, _ in rows])
        for (local, want), line in zip(rows, got):
            self.assertEqual(unhex(line), want, local)

    def test_a_quoted_form_that_does_not_fit_is_refused(self):
        (line,) = run([("Q", "." * 254)])
        self.assertEqual(line, "NOFIT")

    def test_unquote_removes_quotes_and_backslashes(self):
        rows = [('"a b"@x', 1, "a b@x"), ("a\\@b", 0, "a@b"), ('"q\\"d"', 1, 'q"d'), ("plain", 0, "plain")]
        got = run([("U", t) for t, _, _ in rows])
        for (text, removed, want), line in zip(rows, got):
            flag, out = line.split(" ")
            self.assertEqual((int(flag), unhex(out)), (removed, want), text)


if __name__ == "__main__":
    unittest.main()
