#!/usr/bin/python3
"""scripts/check-layers over small trees: each case a tree and what the check
must say of it."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-layers")

LAYERS = """# Architecture

## Layers

Three bands, bottom first; a bullet before the first band is no folder line:
- `base/`, `mid/`: the two lower bands

### `base/`: the foundation
- `base/core/` (`traskel_base_core`): errors
- `base/text/`, `base/text/wrap/` (`traskel_base_text`, `traskel_base_text_wrap`): texts
- `base/hdr/` (`traskel_base_hdr`): a library of headers alone
### `mid/`: the middle
- `mid/` (`traskel_mid`): the middle library, its subject folder `sub/` and a folder without a library
- `mid/a_world/` tests only: a world
### `programs/`: the two programs
- `programs/` (the mains): one main per program
- `programs/one/` (`traskel_programs_one`): the first program's commands
- `programs/two/` (`traskel_programs_two`): the second program's commands
- `programs/two/world/` tests only: the second program over the world

## Errors
- `base/late/` (`traskel_base_late`): a list after the section is not read
"""

BASE = {
    "base/CMakeLists.txt": "add_subdirectory(core)\n",
    "base/core/CMakeLists.txt": "traskel_library(traskel_base_core DEPS fmt::fmt)\n",
    "base/core/core.h": "#pragma once\n",
    "base/core/core.cpp": ('#include "base/core/core.h"\n#include <vector>\n#include "generated.h"\n\n'
                           "namespace traskel::base::core {\nnamespace {\nint n = 1;  // a } in a comment\n}\n"
                           'const char* kText = "namespace x {";\n}  // namespace traskel::base::core\n\n'
                           "template <>\nstruct fmt::formatter<traskel::base::core::Error> {};\n"),
    "base/core/attest.h": "#pragma once\n",
    "base/core/contest_rules.h": "#pragma once\n",
    "base/text/CMakeLists.txt": "traskel_library(traskel_base_text DEPS traskel_base_core)\n",
    "base/text/text.h": '#include "base/core/core.h"\n',
    "base/text/wrap/CMakeLists.txt": "traskel_library(traskel_base_text_wrap DEPS traskel_base_text)\n",
    "base/text/wrap/wrap.h": '#include "base/core/core.h"\n#include "../text.h"\n',
    "base/hdr/CMakeLists.txt": "traskel_library(traskel_base_hdr DEPS traskel_base_core)\n",
    "base/hdr/hdr.h": '#include "base/core/core.h"\n',
    "mid/CMakeLists.txt": ("traskel_library(traskel_mid\n  SUBDIRS sub\n  DEPS traskel_base_text_wrap  # traskel_programs_two would point up\n"
                           "  PRIVATE_DEPS traskel_base_hdr\n  TEST_DEPS traskel_programs_one)\n"),
    "mid/mid.h": ('#include "base/text/wrap/wrap.h"\n\nstruct archive;\nnamespace traskel::base::core {\nclass Error;\n'
                  "using ErrorPtr = Error*;\n}\nnamespace traskel::mid {\nvoid Run();\n}\n"),
    "mid/mid.cpp": '#include "mid/mid.h"\n#include "base/hdr/hdr.h"\n#include "base/text/text.h"\n',
    "mid/sub/sub.h": '#include "mid/mid.h"\n',
    "mid/plain/plain.h": '#include "base/hdr/hdr.h"\n',
    "mid/mid_test.cpp": '#include "programs/one/one.h"\n#include "tests/support/s.h"\n',
    "mid/a_world/CMakeLists.txt": "traskel_library(traskel_mid_a_world DEPS traskel_programs_two)\n",
    "mid/a_world/w.cpp": '#include "programs/two/two.h"\n',
    "programs/CMakeLists.txt": "traskel_program(p_one one_main.cpp DEPS traskel_programs_one)\n",
    "programs/one_main.cpp": ('#include "programs/one/one.h"\n#include "programs/two/two.h"\n'
                              '#include "base/text/text.h"\n#include "commit_hash.h"\n\n'
                              "int main() { return traskel::programs::one::Run(); }\n"),
    "programs/one/CMakeLists.txt": "traskel_library(traskel_programs_one DEPS traskel_mid)\n",
    "programs/one/one.h": '#include "mid/sub/sub.h"\n#include "base/core/core.h"\n',
    "programs/one/one_testing.h": '#include "programs/two/two.h"\n',
    "programs/one/one_test.cpp": '#include "programs/two/two.h"\n#include "programs/one/one_testing.h"\n',
    "programs/two/CMakeLists.txt": "traskel_library(traskel_programs_two DEPS traskel_mid)\n",
    "programs/two/two.h": '#include "mid/mid.h"\n#include "base/hdr/hdr.h"\n',
    "programs/two/world/CMakeLists.txt": "traskel_library(traskel_programs_two_world DEPS traskel_programs_one traskel_programs_two)\n",
    "programs/two/world/program_fixture.h": '#include "programs/one/one.h"\n',
    "tests/support/s.h": '#include "programs/one/one.h"\n',
    "bench/x_bench.cpp": '#include "programs/one/one.h"\n',
    "scripts/gen.cpp": "\n",
    "build/CMakeCache.txt": "\n",
    "build/generated/commit_hash.cpp": '#include "programs/one/one.h"\n',
    ".ci/x.cpp": "\n",
    "mid/node_modules/m/m.h": "\n",
}

MISNAMED = "named like a test helper: test helpers are named *_testing.h"

CASES = [
    # (name, files changed in BASE (None removes one), lines the check must print, status)
    ("a tree whose arrows all point down passes", {}, [], 0),
    # Bands.
    ("an include of a later band",
     {"base/core/up.cpp": '#include "base/core/core.h"\n\n#include "mid/mid.h"\n'},
     ["base/core/up.cpp:3 -> mid/mid.h (base/ includes mid/)"], 1),
    ("an include of a later band found from the file's folder",
     {"base/text/wrap/up.h": '#include "../../../programs/two/two.h"\n'},
     ["base/text/wrap/up.h:1 -> ../../../programs/two/two.h (base/ includes programs/)"], 1),
    ("an include of a later band written with angle brackets",
     {"base/core/angle.cpp": '#include <vector>\n#include <mid/mid.h>\n#include <core.h>\n'},
     ["base/core/angle.cpp:2 -> mid/mid.h (base/ includes mid/)"], 1),
    ("an include of a later band inside an .inc file",
     {"base/core/table.inc": '#include "mid/mid.h"\n'},
     ["base/core/table.inc:1 -> mid/mid.h (base/ includes mid/)"], 1),
    ("an include resolves from the root before the file's folder",
     {"base/core/mid/mid.h": "\n", "base/core/x.h": '#include "mid/mid.h"\n'},
     ["base/core/x.h:1 -> mid/mid.h (base/ includes mid/)"], 1),
    # Programs.
    ("one program includes another", {"programs/one/cross.cpp": '#include "programs/two/two.h"\n'},
     ["programs/one/cross.cpp:1 -> programs/two/two.h (programs/one/ includes programs/two/)"], 1),
    # Test code.
    ("production code includes test code",
     {"mid/use.cpp": '#include "mid/mid.h"\n#include "tests/support/s.h"\n'},
     ["mid/use.cpp:2 -> tests/support/s.h (test code)"], 1),
    ("production code includes a world's header",
     {"programs/two/use.cpp": '#include "programs/two/world/program_fixture.h"\n'},
     ["programs/two/use.cpp:1 -> programs/two/world/program_fixture.h (test code)"], 1),
    # Listed folders.
    ("a file under a top-level folder that is no band", {"apps/main.cpp": '#include "mid/mid.h"\n'},
     ["apps/main.cpp (in no band of ARCHITECTURE.md)"], 1),
    ("a file at the top of the tree", {"main.cpp": "\n"}, ["main.cpp (in no band of ARCHITECTURE.md)"], 1),
    ("a file in a band's folder that is not listed", {"base/extra/x.h": "\n"},
     ["base/extra/x.h (in no band folder of ARCHITECTURE.md)"], 1),
    ("a file at the top of a band that is not listed", {"base/top.h": "\n"},
     ["base/top.h (in no band folder of ARCHITECTURE.md)"], 1),
    ("a listed folder holds whole folder names only", {"base/core_extra/x.h": "\n"},
     ["base/core_extra/x.h (in no band folder of ARCHITECTURE.md)"], 1),
    ("a folder listed after the section is not listed", {"base/late/late.h": "\n"},
     ["base/late/late.h (in no band folder of ARCHITECTURE.md)"], 1),
    # Library dependencies.
    ("a library depends on a later band",
     {"base/hdr/CMakeLists.txt":
      "traskel_library(traskel_base_hdr\n  DEPS traskel_base_core\n  PRIVATE_DEPS traskel_mid  # traskel_programs_two\n  TEST_DEPS traskel_programs_two)\n"},
     ["base/hdr/CMakeLists.txt: traskel_base_hdr PRIVATE_DEPS traskel_mid (base/ depends on mid/)"], 1),
    ("one program's library depends on another's",
     {"programs/one/CMakeLists.txt": "traskel_library(traskel_programs_one DEPS traskel_mid traskel_programs_two)\n"},
     ["programs/one/CMakeLists.txt: traskel_programs_one DEPS traskel_programs_two (programs/one/ depends on programs/two/)"], 1),
    ("a library depends on a world's",
     {"mid/CMakeLists.txt": "traskel_library(traskel_mid DEPS traskel_base_text_wrap traskel_mid_a_world PRIVATE_DEPS traskel_base_hdr)\n"},
     ["mid/CMakeLists.txt: traskel_mid DEPS traskel_mid_a_world (test code)"], 1),
    ("a library linked outside its DEPS",
     {"base/text/CMakeLists.txt":
      "traskel_library(traskel_base_text DEPS traskel_base_core)\ntarget_link_libraries(traskel_base_text PUBLIC traskel_mid)\n"},
     ["base/text/CMakeLists.txt: traskel_base_text target_link_libraries traskel_mid "
      "(a library links through its DEPS and PRIVATE_DEPS)"], 1),
    ("another target of a band links a later band",
     {"base/core/CMakeLists.txt": ("traskel_library(traskel_base_core DEPS fmt::fmt)\nadd_executable(tool tool.cpp)\n"
                                   "target_link_libraries(tool PRIVATE traskel_base_core traskel_mid)\n")},
     ["base/core/CMakeLists.txt: tool target_link_libraries traskel_mid (base/ depends on mid/)"], 1),
    # Library names.
    ("a library named after another folder",
     {"programs/two/world/CMakeLists.txt": "traskel_library(traskel_two_world DEPS traskel_programs_two)\n"},
     ["programs/two/world/CMakeLists.txt: traskel_two_world "
      "(the library of programs/two/world/ is named traskel_programs_two_world)"], 1),
    ("a world's library is named after its path too",
     {"mid/a_world/CMakeLists.txt": "traskel_library(traskel_mid_world DEPS traskel_programs_two)\n"},
     ["mid/a_world/CMakeLists.txt: traskel_mid_world (the library of mid/a_world/ is named traskel_mid_a_world)"], 1),
    ("a - in a folder's name is a _ in its library's",
     {"programs/one/CMakeLists.txt": "traskel_library(traskel_programs_one DEPS traskel_mid)\nadd_subdirectory(x-y)\n",
      "programs/one/x-y/CMakeLists.txt": "traskel_library(traskel_programs_one_x-y DEPS traskel_mid)\n"},
     ["programs/one/x-y/CMakeLists.txt: traskel_programs_one_x-y "
      "(the library of programs/one/x-y/ is named traskel_programs_one_x_y)"], 1),
    # Namespaces.
    ("a namespace below the folder's, with a - of a folder's name as a _",
     {"base/text/wrap/detail.h": "namespace traskel::base::text::wrap::detail {\nint F();\n}\n",
      "programs/one/x-y/a.h": "namespace traskel::programs::one::x_y {\nint F();\n}\n",
      "mid/fmt_spec.h": "namespace fmt {\ntemplate <>\nstruct formatter<int>;\n}\n"}, [], 0),
    ("a file in another folder's namespace",
     {"base/text/moved.h": "#pragma once\n\nnamespace traskel::base::core {\nint F();\n}\n"},
     ["base/text/moved.h:3: namespace traskel::base::core (a file of base/text/ lives in traskel::base::text)"], 1),
    ("a namespace that only starts like the folder's",
     {"base/text/t.h": "namespace traskel::base::textual {\n}\n"},
     ["base/text/t.h:1: namespace traskel::base::textual (a file of base/text/ lives in traskel::base::text)"], 1),
    ("another folder's namespace holding more than forward declarations",
     {"base/hdr/h2.h": "namespace traskel::base::core {\nclass Error;\nint Make();\n}\n"},
     ["base/hdr/h2.h:1: namespace traskel::base::core (a file of base/hdr/ lives in traskel::base::hdr)"], 1),
    ("a test lives in its folder's namespace too",
     {"mid/mid_test.cpp": "namespace traskel::programs::one {\nint F();\n}\n"},
     ["mid/mid_test.cpp:1: namespace traskel::programs::one (a file of mid/ lives in traskel::mid)"], 1),
    ("an anonymous namespace at the global scope",
     {"mid/sub/anon.cpp": "// helpers\nnamespace {\nint x;\n}\n"},
     ["mid/sub/anon.cpp:2: namespace { (at the global scope: inside traskel::mid::sub)"], 1),
    ("a benchmark and a test helper follow their folders too",
     {"bench/x_bench.cpp": '#include "programs/one/one.h"\nint Helper();\n',
      "tests/support/s.h": "namespace traskel::tests::support {\n}\nnamespace testsupport {\n}\n"},
     ["bench/x_bench.cpp:2: int Helper(); (at the global scope: inside traskel::bench)",
      "tests/support/s.h:3: namespace testsupport (a file of tests/support/ lives in traskel::tests::support)"], 1),
    ("code at the global scope",
     {"programs/one/g.cpp": '#include "programs/one/one.h"\n\nint Helper() { return 1; }\nusing Id = int;\n'},
     ["programs/one/g.cpp:3: int Helper() { return 1; } (at the global scope: inside traskel::programs::one)",
      "programs/one/g.cpp:4: using Id = int; (at the global scope: inside traskel::programs::one)"], 1),
    # Includes against the library dependencies.
    ("a header-only library includes a library it does not depend on",
     {"base/hdr/hdr.h": '#include "base/core/core.h"\n#include "base/text/text.h"\n'},
     ["base/hdr/hdr.h:2 -> base/text/text.h (traskel_base_hdr does not depend on traskel_base_text)"], 1),
    ("an include of a header-only library not depended on",
     {"base/text/use.cpp": '#include "base/hdr/hdr.h"\n'},
     ["base/text/use.cpp:1 -> base/hdr/hdr.h (traskel_base_text does not depend on traskel_base_hdr)"], 1),
    ("a folder without a library belongs to the library above it",
     {"base/core/detail/d.h": '#include "base/text/text.h"\n'},
     ["base/core/detail/d.h:1 -> base/text/text.h (traskel_base_core does not depend on traskel_base_text)"], 1),
    ("TEST_DEPS let only the tests include",
     {"base/core/CMakeLists.txt": "traskel_library(traskel_base_core TEST_DEPS traskel_base_text)\n",
      "base/core/core_test.cpp": '#include "base/text/text.h"\n',
      "base/core/use.cpp": '#include "base/text/text.h"\n'},
     ["base/core/use.cpp:1 -> base/text/text.h (traskel_base_core does not depend on traskel_base_text)"], 1),
    ("every fault is a line: the files' in tree order, then the libraries'",
     {"programs/one/CMakeLists.txt": "traskel_library(traskel_programs_one DEPS traskel_mid traskel_programs_two)\n",
      "programs/one/cross.cpp": '#include "programs/two/two.h"\n', "base/up.h": "\n",
      "base/core/up.cpp": '#include "mid/mid.h"\n#include "base/text/text.h"\n'},
     ["base/core/up.cpp:1 -> mid/mid.h (base/ includes mid/)",
      "base/core/up.cpp:2 -> base/text/text.h (traskel_base_core does not depend on traskel_base_text)",
      "base/up.h (in no band folder of ARCHITECTURE.md)",
      "programs/one/cross.cpp:1 -> programs/two/two.h (programs/one/ includes programs/two/)",
      "programs/one/CMakeLists.txt: traskel_programs_one DEPS traskel_programs_two (programs/one/ depends on programs/two/)"], 1),
] + [
    # Test helpers.
    (f"a production file named {name}", {f"base/core/{name}": '#include "tests/support/s.h"\n'},
     [f"base/core/{name} ({MISNAMED})"], 1)
    for name in ("testing.h", "node_test_support.h", "cluster_fixture.h", "fake_clock.cpp", "mock.h", "tests.h")
]

UNREADABLE = [
    # (name, what is replaced in LAYERS, by what, the line printed)
    ("no Layers section", "## Layers", "## Layout", "ARCHITECTURE.md: no '## Layers' section"),
    ("no band heading", "### ", "#### ",
     "ARCHITECTURE.md: the Layers section has no band heading (### `band/`: ...)"),
    ("a folder listed twice", "- `base/hdr/` (", "- `base/hdr/`, `base/core/` (",
     "ARCHITECTURE.md:11: base/core/ is listed twice"),
    ("a band listed twice", "### `programs/`: the two programs", "### `mid/`: the middle again",
     "ARCHITECTURE.md:15: the band mid/ is listed twice"),
    ("a folder outside its band", "- `programs/one/`", "- `mid/one/`",
     "ARCHITECTURE.md:17: mid/one/ is listed under the band programs/"),
    ("a band heading that is no top-level folder", "### `mid/`", "### `mid/sub/`",
     "ARCHITECTURE.md:12: the band heading names no top-level folder (### `band/`: ...)"),
    ("a band heading without a folder", "### `mid/`", "### The middle",
     "ARCHITECTURE.md:12: the band heading names no top-level folder (### `band/`: ...)"),
]


class CheckLayersTest(unittest.TestCase):
    def run_check(self, files, layers=LAYERS):
        tree = {"ARCHITECTURE.md": layers, **BASE, **files}
        with tempfile.TemporaryDirectory() as root:
            for path, text in tree.items():
                if text is None:
                    continue
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            run = subprocess.run([CHECK, root], capture_output=True, text=True)
        return run.stdout.splitlines(), run.returncode

    def test_cases(self):
        for name, files, lines, status in CASES:
            with self.subTest(name):
                self.assertEqual(self.run_check(files), (lines, status))

    def test_an_unreadable_section_is_refused(self):
        for name, old, new, line in UNREADABLE:
            with self.subTest(name):
                self.assertIn(old, LAYERS)
                self.assertEqual(self.run_check({}, LAYERS.replace(old, new)), ([line], 2))

    def test_a_listed_folder_that_is_gone_is_reported(self):
        old = "- `mid/a_world/` tests only: a world\n"
        layers = LAYERS.replace(old, old + "- `mid/gone/` (`traskel_mid_gone`): a folder since moved away\n")
        self.assertEqual(self.run_check({}, layers),
                         (["ARCHITECTURE.md: mid/gone/ (listed, but there is no such folder)"], 1))

    def test_no_architecture_file_is_refused(self):
        self.assertEqual(self.run_check({"ARCHITECTURE.md": None}),
                         (["ARCHITECTURE.md: No such file or directory"], 2))


if __name__ == "__main__":
    sys.exit(unittest.main())
