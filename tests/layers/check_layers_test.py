#!/usr/bin/python3
"""scripts/check-layers on a small tree of libraries, a test suite, a test helper header and a fuzz target."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layers")

# base <- core <- db, db also links the client stand-in; pair_high links pair_low, both in one folder.
TREE = {
    "CMakeLists.txt": "add_subdirectory(source)\nadd_subdirectory(tests)\n",
    "source/CMakeLists.txt": "add_subdirectory(lib/base)\nadd_subdirectory(platform/Client)\n"
                             "add_subdirectory(lib/core)\nadd_subdirectory(lib/db)\nadd_subdirectory(platform/Pair)\n",
    "source/lib/base/CMakeLists.txt": "tarnel_library(tarnel_base SOURCES Base.cpp Base.h)\n",
    "source/lib/base/Base.h": "#pragma once\n",
    "source/lib/base/Base.cpp": '#include "Base.h"\n',
    "source/platform/Client/CMakeLists.txt":
        "tarnel_platform_library(fixture_client\n  SOURCES Client.cpp Client.h\n  PUBLIC tarnel_base)\n",
    "source/platform/Client/Client.h": '#pragma once\n#include "Base.h"\n',
    "source/platform/Client/Client.cpp": '#include "Client.h"\n',
    "source/lib/core/CMakeLists.txt": "# Core: what the db layer stands on.\n"
                                      "tarnel_library(tarnel_core SOURCES Core.cpp Core.h PUBLIC tarnel_base)\n",
    "source/lib/core/Core.h": '#pragma once\n#include "Base.h"\n',
    "source/lib/core/Core.cpp": '#include "Core.h"\n#include <QString>\n',
    "source/lib/db/CMakeLists.txt": "tarnel_library(tarnel_db SOURCES Db.cpp Db.h PUBLIC tarnel_core fixture_client)\n",
    "source/lib/db/Db.h": '#pragma once\n#include "Core.h"\n#include "Client/Client.h"\n',
    "source/lib/db/Db.cpp": '#include "Db.h"\n#include "Base.h"\n',
    "source/platform/Pair/CMakeLists.txt": "tarnel_platform_library(pair_low SOURCES Low.cpp Low.h PUBLIC tarnel_base)\n"
                                           "tarnel_platform_library(pair_high SOURCES High.cpp High.h PUBLIC pair_low)\n",
    "source/platform/Pair/Low.h": "#pragma once\n",
    "source/platform/Pair/Low.cpp": '#include "Low.h"\n',
    "source/platform/Pair/High.h": '#pragma once\n#include "Low.h"\n',
    "source/platform/Pair/High.cpp": '#include "High.h"\n',
    "tests/CMakeLists.txt": "add_library(tarnel_testsupport STATIC support/Support.cpp support/Support.h)\n"
                            "target_link_libraries(tarnel_testsupport PUBLIC tarnel_core)\n"
                            "add_subdirectory(core)\nadd_subdirectory(db)\nadd_subdirectory(fuzz)\n",
    "tests/support/Support.h": '#pragma once\n#include "Core.h"\n',
    "tests/support/Support.cpp": '#include "Support.h"\n',
    "tests/core/CMakeLists.txt": "tarnel_test_suite(tests_core LIBS tarnel_core SOURCES Core_test.cpp)\n",
    "tests/core/Core_test.cpp": '#include "Support.h"\n',
    # DbFixture.h is listed nowhere: it belongs to the suite of its folder.
    "tests/db/CMakeLists.txt": "tarnel_test_suite(tests_db LIBS tarnel_db SOURCES Db_test.cpp)\n",
    "tests/db/DbFixture.h": '#pragma once\n#include "Client/Client.h"\n',
    "tests/db/BaseFixture.h": '#pragma once\n#include "Core.h"\n',
    "tests/db/Db_test.cpp": '#include "DbFixture.h"\n#include "BaseFixture.h"\n',
    "tests/fuzz/CMakeLists.txt": "tarnel_fuzz_target(fuzz_core tarnel_core)\n",
    "tests/fuzz/FuzzSupport.h": "#pragma once\n",
    "tests/fuzz/fuzz_core.cpp": '#include "FuzzSupport.h"\n#include "Core.h"\n',
}

# (what, file to append to, line appended, expected fault text or None for a clean tree)
CASES = [
    ("the tree as it is", None, None, None),
    ("core includes a stand-in it does not link", "source/lib/core/Core.cpp", '#include "Client/Client.h"',
     'source/lib/core/Core.cpp:3: includes "Client/Client.h" of fixture_client, which tarnel_core does not link'),
    ("core includes the layer above it", "source/lib/core/Core.h", '#include "Db.h"',
     'source/lib/core/Core.h:3: includes "Db.h" of tarnel_db, which tarnel_core does not link'),
    ("a relative path does not get round it", "source/lib/core/Core.cpp", '#include "../db/Db.h"',
     'source/lib/core/Core.cpp:3: includes "../db/Db.h" of tarnel_db, which tarnel_core does not link'),
    ("a header beside it of the other library of the folder", "source/platform/Pair/Low.cpp", '#include "High.h"',
     'source/platform/Pair/Low.cpp:2: includes "High.h" of pair_high, which pair_low does not link'),
    ("db includes a stand-in it does not link", "source/lib/db/Db.cpp", '#include "Low.h"',
     'source/lib/db/Db.cpp:3: includes "Low.h" of pair_low, which tarnel_db does not link'),
    ("a test helper header is judged by what it includes", "tests/core/Core_test.cpp",
     '#include "../db/BaseFixture.h"\n#include "../db/DbFixture.h"',
     'tests/core/Core_test.cpp:3 -> tests/db/DbFixture.h:2: includes "Client/Client.h" of fixture_client, '
     'which tests_core does not link'),
    ("a fuzz target links one library only", "tests/fuzz/fuzz_core.cpp", '#include "Db.h"',
     'tests/fuzz/fuzz_core.cpp:3: includes "Db.h" of tarnel_db, which fuzz_core does not link'),
]


def make_tree(root, extra=None):
    for path, text in TREE.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
    if extra:
        path, line = extra
        with open(os.path.join(root, path), "a") as f:
            f.write(line + "\n")


def run(root):
    p = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout.splitlines()


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        for what, path, line, fault in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                make_tree(root, (path, line) if path else None)
                code, out = run(root)
                if fault is None:
                    self.assertEqual((code, out), (0, []))
                else:
                    self.assertEqual(code, 1)
                    self.assertEqual(out, [fault])

    def test_the_link_graph_comes_from_cmake(self):
        # A link added by target_link_libraries allows the include; the same line in a comment does not.
        for cmake_line, allowed in [("target_link_libraries(tarnel_core PUBLIC fixture_client)", True),
                                    ("# target_link_libraries(tarnel_core PUBLIC fixture_client)", False)]:
            with self.subTest(cmake_line), tempfile.TemporaryDirectory() as root:
                make_tree(root, ("source/lib/core/Core.cpp", '#include "Client/Client.h"'))
                with open(os.path.join(root, "source/lib/core/CMakeLists.txt"), "a") as f:
                    f.write(cmake_line + "\n")
                self.assertEqual(run(root)[0], 0 if allowed else 1)

    def test_not_a_tree(self):
        with tempfile.TemporaryDirectory() as root:
            self.assertEqual(run(root)[0], 2)


if __name__ == "__main__":
    unittest.main()
