#!/usr/bin/python3
"""scripts/check-layers over small trees: each case a tree and what the check
must say of it."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-layers")

TABLE = """# Architecture

## Layout

| folder | library | job |
|---|---|---|
| `base/` | `t_base` | the bottom layer |
| `top/low/` | | a folder below its parent |
| `mid/`, `mid/side/` | `t_mid`, `t_side` | two folders on one layer |
| `top/` | `t_top` | the top layer |
| `top/*_world/` | | tests only |
| `lib/a/` | | a folder whose parent has no row |

## Errors
| `below/` | | a table after the layout is not read |
"""

BASE = {
    "base/base.h": "#pragma once\n",
    "base/CMakeLists.txt": "traskel_library(t_base DEPS fmt::fmt)\n",
    "mid/mid.h": '#include "base/base.h"\n#include "mid/side/side.h"\n',
    "mid/side/side.h": '#include "mid/mid.h"\n',
    "mid/CMakeLists.txt": "traskel_library(t_mid DEPS t_base t_side)\n",
    "mid/side/CMakeLists.txt": "traskel_library(t_side DEPS t_mid)\n",
    "top/top.cpp": '#include "top.h"\n#include "mid/mid.h"\n#include <vector>\n#include "generated.h"\n',
    "top/top.h": '#include "base/base.h"\n',
    "top/CMakeLists.txt": "traskel_library(t_top\n  DEPS t_mid  # t_top would be upward here\n  PRIVATE_DEPS t_base)\n",
}

CASES = [
    # (name, files added to BASE, lines the check must print, status)
    ("a tree whose arrows all point down passes", {}, [], 0),
    ("an upward include", {"base/base.cpp": '#include "base/base.h"\n\n#include "top/top.h"\n'},
     ["base/base.cpp:3 -> top/top.h (row 0 `base/` includes row 3 `top/`)"], 1),
    ("an upward include found from the file's folder", {"mid/side/up.cpp": '#include "../../top/top.h"\n'},
     ["mid/side/up.cpp:1 -> ../../top/top.h (row 2 `mid/`, `mid/side/` includes row 3 `top/`)"], 1),
    ("the longest prefix decides: a folder with a row of its own below its parent's",
     {"top/low/low.h": '#include "mid/mid.h"\n', "top/low/ok.h": '#include "base/base.h"\n',
      "top/top2.h": '#include "top/low/ok.h"\n'},
     ["top/low/low.h:1 -> mid/mid.h (row 1 `top/low/` includes row 2 `mid/`, `mid/side/`)"], 1),
    ("an upward library dependency",
     {"base/CMakeLists.txt": "traskel_library(t_base\n  DEPS t_side\n  TEST_DEPS t_top)\n"},
     ["base/CMakeLists.txt: t_base DEPS t_side (row 0 `base/` depends on row 2 `mid/`, `mid/side/`)"], 1),
    ("test code includes what it needs",
     {"base/base_test.cpp": '#include "top/top.h"\n', "base/testing.h": '#include "top/top.h"\n',
      "base/node_test_support.h": '#include "top/top.h"\n', "top/a_world/w.cpp": '#include "tests/support/s.h"\n',
      "tests/support/s.h": '#include "top/top.h"\n'}, [], 0),
    ("a production file in no row", {"lib/b/b.cpp": "\n", "lib/a/a.cpp": '#include "top/top.h"\n'},
     ["lib/b/b.cpp (in no row of the Layout table)"], 1),
    ("a production file that includes test code",
     {"top/testing.h": "\n", "top/use.cpp": '#include "top/testing.h"\n'},
     ["top/use.cpp:1 -> top/testing.h (test code)"], 1),
]


class CheckLayersTest(unittest.TestCase):
    def run_check(self, files, table=TABLE):
        with tempfile.TemporaryDirectory() as root:
            for path, text in {"ARCHITECTURE.md": table, **BASE, **files}.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            run = subprocess.run([CHECK, root], capture_output=True, text=True)
        return run.stdout.splitlines(), run.returncode

    def test_cases(self):
        for name, files, lines, status in CASES:
            with self.subTest(name):
                self.assertEqual(self.run_check(files), (lines, status))

    def test_a_folder_in_two_rows_is_refused(self):
        table = TABLE.replace("| `top/` |", "| `top/`, `base/` |")
        lines, status = self.run_check({}, table)
        self.assertEqual((lines, status), (["ARCHITECTURE.md: base/ is in two rows of the Layout table"], 2))


if __name__ == "__main__":
    sys.exit(unittest.main())
