#!/usr/bin/python3
"""scripts/check-inputs over small trees: each case a tree and what the check
must say of it."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-inputs")

INPUTS = """# Inputs

| Reader | Where | Most it reads | Test |
|---|---|---|---|
| A peer's answers | ops/peer/answer.cpp, ops/peer/ (a folder names no file) | 1 MiB | `PeerTest.AnEndlessAnswerEndsAtItsBound` |

## Reads that need no row

| Read | Where | Why |
|---|---|---|
| The kernel's status | base/os/status.cpp | the kernel writes it |
"""

BASE = {
    "base/fs/fs.h": "core::Result<std::string> ReadFile(Fs& fs, const std::string& path);\n",
    "base/fs/fs.cpp": "core::Result<std::string> ReadFile(Fs& fs, const std::string& path) {\n"
                      "  return core::ReadAll(*fs.Open(path));\n}\n",
    "base/os/status.cpp": 'std::ifstream in("/proc/self/status");\n',
    "ops/peer/answer.cpp": "auto text = base::fs::ReadFile(fs, path);\n",
    "ops/peer/answer_test.cpp": "TEST(PeerTest, AnEndlessAnswerEndsAtItsBound) {\n"
                                "  auto text = base::fs::ReadFile(fs, \"/dev/zero\");\n}\n",
    "ops/peer/world/fixture.cpp": "base::core::StringWriter out;\n",
    "tests/support/files.cpp": "auto all = base::core::ReadAll(in);\n",
}

CASES = [
    # (name, files changed in BASE, lines the check must print, status)
    ("a tree whose readers all have rows passes", {}, [], 0),
    ("a reader without a row",
     {"ops/peer/reply.cpp": "int n = 0;\n\nauto text = base::fs::ReadFile(fs, path);\n"},
     ["ops/peer/reply.cpp:3: base::fs::ReadFile reads a whole file with no bound, "
      "and no row of INPUTS.md names ops/peer/reply.cpp"], 1),
    ("a file in a named folder is not named by it",
     {"ops/peer/more.cpp": "std::ifstream in(path);\n"},
     ["ops/peer/more.cpp:1: an input file stream reads a file through an iostream with no bound, "
      "and no row of INPUTS.md names ops/peer/more.cpp"], 1),
    ("each reader of a file is a line",
     {"host/x/x.cpp": ("base::core::StringWriter out;\nauto all = base::core::ReadAll(out);\n"
                       'FILE* f = std::fopen(path, "r");\nSSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM);\n')},
     ["host/x/x.cpp:1: base::core::StringWriter keeps all that is written to it (a child's stream kept whole), "
      "and no row of INPUTS.md names host/x/x.cpp",
      "host/x/x.cpp:2: base::core::ReadAll reads a stream to its end with no bound, "
      "and no row of INPUTS.md names host/x/x.cpp",
      "host/x/x.cpp:3: stdio reads a file or the standard input through stdio with no bound, "
      "and no row of INPUTS.md names host/x/x.cpp",
      "host/x/x.cpp:4: an OpenSSL file loader hands a file to OpenSSL, which reads it with no bound "
      "(a FIFO holds it for good), and no row of INPUTS.md names host/x/x.cpp"], 1),
    ("comments and texts are not calls",
     {"ops/peer/quiet.cpp": ('// base::fs::ReadFile(fs, path) would keep it whole\n'
                             'auto m = "base::core::ReadAll(in) and std::ifstream";\n'
                             '/* fs::ReadFile(\n fs, path) */\nauto r = R"(fs::ReadFile(x))";\n'
                             'FILE* f = std::fopen(path, "w");\n')}, [], 0),
    ("test code, worlds and the tests' support are not checked",
     {"ops/peer/peer_testing.h": "auto all = base::core::ReadAll(in);\n",
      "ops/peer/a_world/w.cpp": "auto all = base::core::ReadAll(in);\n"}, [], 0),
    ("a named file that is gone",
     {"ops/peer/answer.cpp": None},
     ["INPUTS.md:5: ops/peer/answer.cpp (named, but there is no such file)"], 1),
    ("a named test that no test file defines",
     {"ops/peer/answer_test.cpp": "TEST(PeerTest, SomethingElse) {}\n"},
     ["INPUTS.md:5: PeerTest.AnEndlessAnswerEndsAtItsBound (named, but no *_test.cpp defines it)"], 1),
    ("a test of a fixture names the test too",
     {"ops/peer/answer_test.cpp": "TEST_F(\n    PeerTest, AnEndlessAnswerEndsAtItsBound) {}\n"}, [], 0),
]


class CheckInputsTest(unittest.TestCase):
    def run_in_tree(self, files, inputs=INPUTS):
        """The check's run over BASE with `files` and `inputs` as INPUTS.md."""
        tree = {**BASE, **files}
        if inputs is not None:
            tree["INPUTS.md"] = inputs
        with tempfile.TemporaryDirectory() as root:
            for path, text in tree.items():
                if text is None:
                    continue
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            return subprocess.run([CHECK, root], capture_output=True, text=True)

    def run_check(self, files, inputs=INPUTS):
        run = self.run_in_tree(files, inputs)
        return run.stdout.splitlines(), run.returncode

    def test_cases(self):
        for name, files, lines, status in CASES:
            with self.subTest(name):
                self.assertEqual(self.run_check(files), (lines, status))

    def test_a_fault_ends_with_the_remedy(self):
        run = self.run_in_tree({"ops/peer/reply.cpp": "auto text = base::fs::ReadFile(fs, path);\n"})
        self.assertIn("1 fault against INPUTS.md. Read it through a bounded helper", run.stderr)

    def test_no_inputs_file_is_refused(self):
        self.assertEqual(self.run_check({}, None), (["INPUTS.md: No such file or directory"], 2))
        self.assertEqual(self.run_check({}, "# Inputs\n\nNo table.\n"),
                         (["INPUTS.md: no table with a Where column names a file"], 2))


if __name__ == "__main__":
    sys.exit(unittest.main())
