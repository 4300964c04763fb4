#!/usr/bin/python3
"""scripts/check-layers on a small CMake tree of libraries, a test suite, a test helper header and a fuzz target:
each fault planted once, each include form the check refuses, and what is no include at all."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layers")

# base <- core <- db, db also links the client stand-in; pair_high links pair_low, both in one folder. Plain CMake:
# the check reads CMake's own model, not the commands' names.
TREE = {
    "CMakeLists.txt": "cmake_minimum_required(VERSION 3.25)\nproject(fixture CXX)\n"
                      "add_subdirectory(source)\nadd_subdirectory(tests)\n",
    "source/CMakeLists.txt": "add_subdirectory(lib/base)\nadd_subdirectory(platform/Client)\n"
                             "add_subdirectory(lib/core)\nadd_subdirectory(lib/db)\nadd_subdirectory(platform/Pair)\n",
    "source/lib/base/CMakeLists.txt": "add_library(tarnel_base STATIC Base.cpp Base.h)\n",
    "source/lib/base/Base.h": "#pragma once\n",
    "source/lib/base/Base.cpp": '#include "Base.h"\n',
    "source/platform/Client/CMakeLists.txt":
        "add_library(fixture_client STATIC\n  Client.cpp Client.h)\ntarget_link_libraries(fixture_client PUBLIC tarnel_base)\n",
    "source/platform/Client/Client.h": '#pragma once\n#include "Base.h"\n',
    "source/platform/Client/Client.cpp": '#include "Client.h"\n',
    "source/lib/core/CMakeLists.txt": "# Core: what the db layer stands on.\n"
                                      "add_library(tarnel_core STATIC Core.cpp Core.h)\n"
                                      "target_link_libraries(tarnel_core PUBLIC tarnel_base)\n",
    "source/lib/core/Core.h": '#pragma once\n#include "Base.h"\n',
    "source/lib/core/Core.cpp": '#include "Core.h"\n#include <QString>\n',
    "source/lib/db/CMakeLists.txt": "add_library(tarnel_db STATIC Db.cpp Db.h)\n"
                                    "target_link_libraries(tarnel_db PUBLIC tarnel_core fixture_client)\n",
    "source/lib/db/Db.h": '#pragma once\n#include "Core.h"\n#include "Client/Client.h"\n',
    "source/lib/db/Db.cpp": '#include "Db.h"\n#include "Base.h"\n',
    "source/platform/Pair/CMakeLists.txt": "add_library(pair_low STATIC Low.cpp Low.h)\n"
                                           "target_link_libraries(pair_low PUBLIC tarnel_base)\n"
                                           "add_library(pair_high STATIC High.cpp High.h)\n"
                                           "target_link_libraries(pair_high PUBLIC pair_low)\n",
    "source/platform/Pair/Low.h": "#pragma once\n",
    "source/platform/Pair/Low.cpp": '#include "Low.h"\n',
    "source/platform/Pair/High.h": '#pragma once\n#include "Low.h"\n',
    "source/platform/Pair/High.cpp": '#include "High.h"\n',
    "tests/CMakeLists.txt": "add_library(tarnel_testsupport STATIC support/Support.cpp support/Support.h)\n"
                            "target_link_libraries(tarnel_testsupport PUBLIC tarnel_core)\n"
                            "add_subdirectory(core)\nadd_subdirectory(db)\nadd_subdirectory(fuzz)\n",
    "tests/support/Support.h": '#pragma once\n#include "Core.h"\n',
    "tests/support/Support.cpp": '#include "Support.h"\n',
    # A suite is built after the programs it runs: an ordering, not a link.
    "tests/core/CMakeLists.txt": "add_executable(tests_core Core_test.cpp)\n"
                                 "target_link_libraries(tests_core tarnel_core tarnel_testsupport)\n"
                                 "add_dependencies(tests_core tarnel_db)\n",
    "tests/core/Core_test.cpp": '#include "Support.h"\n',
    # DbFixture.h is listed nowhere: it belongs to the suite of its folder.
    "tests/db/CMakeLists.txt": "add_executable(tests_db Db_test.cpp)\n"
                               "target_link_libraries(tests_db tarnel_db tarnel_testsupport)\n",
    "tests/db/DbFixture.h": '#pragma once\n#include "Client/Client.h"\n',
    "tests/db/BaseFixture.h": '#pragma once\n#include "Core.h"\n',
    "tests/db/Db_test.cpp": '#include "DbFixture.h"\n#include "BaseFixture.h"\n',
    "tests/fuzz/CMakeLists.txt": "add_executable(fuzz_core fuzz_core.cpp FuzzSupport.h)\n"
                                 "target_link_libraries(fuzz_core tarnel_core)\n",
    "tests/fuzz/FuzzSupport.h": "#pragma once\n",
    "tests/fuzz/fuzz_core.cpp": '#include "FuzzSupport.h"\n#include "Core.h"\n',
}

CANNOT_FOLLOW = ('an include the check cannot follow (a macro, a digraph, a comment or a line continuation); '
                 'write it as #include "..." alone on its line')

# (what, file to append to, lines appended, expected fault text or None for a clean tree)
CASES = [
    ("the tree as it is", None, None, None),
    ("core includes a stand-in it does not link", "source/lib/core/Core.cpp", '#include "Client/Client.h"',
     'source/lib/core/Core.cpp:3: includes "Client/Client.h" of fixture_client, which tarnel_core does not link'),
    ("core includes the layer above it", "source/lib/core/Core.h", '#include "Db.h"',
     'source/lib/core/Core.h:3: includes "Db.h" of tarnel_db, which tarnel_core does not link'),
    ("a header beside it of the other library of the folder", "source/platform/Pair/Low.cpp", '#include "High.h"',
     'source/platform/Pair/Low.cpp:2: includes "High.h" of pair_high, which pair_low does not link'),
    ("db includes a stand-in it does not link", "source/lib/db/Db.cpp", '#include "Low.h"',
     'source/lib/db/Db.cpp:3: includes "Low.h" of pair_low, which tarnel_db does not link'),
    ("an angle include is resolved too", "source/lib/core/Core.cpp", '#include <Db.h>',
     'source/lib/core/Core.cpp:3: includes "Db.h" of tarnel_db, which tarnel_core does not link'),
    ("a test helper header is judged by what it includes", "tests/core/Core_test.cpp",
     '#include "../db/BaseFixture.h"\n#include "../db/DbFixture.h"',
     'tests/core/Core_test.cpp:3 -> tests/db/DbFixture.h:2: includes "Client/Client.h" of fixture_client, '
     'which tests_core does not link'),
    ("an ordering dependency is no link", "tests/core/Core_test.cpp", '#include "Db.h"',
     'tests/core/Core_test.cpp:2: includes "Db.h" of tarnel_db, which tests_core does not link'),
    ("a fuzz target links one library only", "tests/fuzz/fuzz_core.cpp", '#include "Db.h"',
     'tests/fuzz/fuzz_core.cpp:3: includes "Db.h" of tarnel_db, which fuzz_core does not link'),
    # Forms that climb out of a library's folder, or that the check cannot read as the preprocessor does.
    ("a relative path in quotes", "source/lib/core/Core.cpp", '#include "../db/Db.h"',
     'source/lib/core/Core.cpp:3: includes "../db/Db.h", which climbs out of its library\'s folder'),
    ("a relative path in angle brackets", "source/lib/core/Core.cpp", '#include <../db/Db.h>',
     'source/lib/core/Core.cpp:3: includes "../db/Db.h", which climbs out of its library\'s folder'),
    ("a relative path to a header it may use", "source/lib/db/Db.cpp", '#include "../core/Core.h"',
     'source/lib/db/Db.cpp:3: includes "../core/Core.h", which climbs out of its library\'s folder'),
    ("a macro include", "source/lib/core/Core.cpp", '#define DB_HEADER "Db.h"\n#include DB_HEADER',
     'source/lib/core/Core.cpp:4: ' + CANNOT_FOLLOW),
    ("a digraph", "source/lib/core/Core.cpp", '%:include "Db.h"', 'source/lib/core/Core.cpp:3: ' + CANNOT_FOLLOW),
    ("a comment before the directive", "source/lib/core/Core.cpp", '/* db */ #include "Db.h"',
     'source/lib/core/Core.cpp:3: ' + CANNOT_FOLLOW),
    ("a comment after the hash", "source/lib/core/Core.cpp", '# /* db */ include "Db.h"',
     'source/lib/core/Core.cpp:3: ' + CANNOT_FOLLOW),
    ("a comment of lines before it", "source/lib/core/Core.cpp", '/* the\n   db */ #include "Db.h"',
     'source/lib/core/Core.cpp:3: ' + CANNOT_FOLLOW),
    ("a line continuation", "source/lib/core/Core.cpp", '#include \\\n  "Db.h"',
     'source/lib/core/Core.cpp:3: ' + CANNOT_FOLLOW),
    ("a continued hash", "source/lib/core/Core.cpp", '#\\\ninclude "Db.h"', 'source/lib/core/Core.cpp:3: ' + CANNOT_FOLLOW),
    # What is no include at all.
    ("an include in a line comment", "source/lib/core/Core.cpp", '// #include "Db.h"', None),
    ("an include in a block comment", "source/lib/core/Core.cpp", '/*\n#include "Db.h"\n*/', None),
    ("an include in a raw string", "source/lib/core/Core.cpp", 'const char* s = R"x(\n#include "Db.h"\n)x";', None),
    ("an include after a digit separator", "source/lib/core/Core.cpp",
     "int n = 1'000;\nconst char c = '\"';\n#include \"Base.h\" // base", None),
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


class CheckLayers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # One model folder for the cases: configuring it again after a change is quick.
        cls.scratch = tempfile.TemporaryDirectory()
        cls.build = os.path.join(cls.scratch.name, "model")

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def run_check(self, root, build=None):
        p = subprocess.run([sys.executable, SCRIPT, "--build", build or self.build, root], capture_output=True, text=True,
                           timeout=300)
        return p.returncode, p.stdout.splitlines(), p.stderr

    def test_cases(self):
        with tempfile.TemporaryDirectory() as root:
            for what, path, lines, fault in CASES:
                with self.subTest(what):
                    make_tree(root, (path, lines) if path else None)
                    code, out, err = self.run_check(root)
                    if fault is None:
                        self.assertEqual((code, out), (0, []), err)
                    else:
                        self.assertEqual((code, out), (1, [fault]), err)

    def test_the_link_graph_comes_from_cmake(self):
        # A link added by target_link_libraries allows the include; the same line in a comment, in a branch
        # never taken, or an ordering dependency does not.
        for cmake_line, allowed in [("target_link_libraries(tarnel_core PUBLIC fixture_client)", True),
                                    ("# target_link_libraries(tarnel_core PUBLIC fixture_client)", False),
                                    ("if(FALSE)\n  target_link_libraries(tarnel_core PUBLIC fixture_client)\n"
                                     "endif()", False),
                                    ("add_dependencies(tarnel_core fixture_client)", False)]:
            with self.subTest(cmake_line), tempfile.TemporaryDirectory() as root:
                make_tree(root, ("source/lib/core/Core.cpp", '#include "Client/Client.h"'))
                with open(os.path.join(root, "source/lib/core/CMakeLists.txt"), "a") as f:
                    f.write(cmake_line + "\n")
                code, out, err = self.run_check(root, os.path.join(root, "model"))
                self.assertEqual(code, 0 if allowed else 1, out + [err])

    def test_not_a_tree(self):
        with tempfile.TemporaryDirectory() as root:
            self.assertEqual(self.run_check(root, os.path.join(root, "model"))[0], 2)
        with tempfile.TemporaryDirectory() as root:
            make_tree(root)
            with open(os.path.join(root, "CMakeLists.txt"), "a") as f:
                f.write("message(FATAL_ERROR broken)\n")
            code, out, err = self.run_check(root, os.path.join(root, "model"))
            self.assertEqual(code, 2)
            self.assertIn("broken", err)


if __name__ == "__main__":
    unittest.main()
