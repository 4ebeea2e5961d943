#!/usr/bin/env python3
"""tools/mutate's own tests: its options, the slips its table makes, and that
a test failing by chance catches nothing. Run by tools/check:

    python3 tests/tools/mutate_test.py
"""
import contextlib
import importlib.machinery
import importlib.util
import io
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "..", "tools", "mutate")
loader = importlib.machinery.SourceFileLoader("mutate", TOOL)
loading = importlib.util.spec_from_loader("mutate", loader)
mutate = importlib.util.module_from_spec(loading)
loader.exec_module(mutate)


class Options(unittest.TestCase):
    def test_bounds_are_refused_with_their_reason(self):
        rows = [
            (["--max", "-1"], "argument --max: must be at least 1 (got -1)"),
            (["--max", "0"], "argument --max: must be at least 1 (got 0)"),
            (["--per-line", "0"], "argument --per-line: must be at least 1 (got 0)"),
            (["--jobs", "0"], "argument --jobs: must be at least 1 (got 0)"),
            (["--jobs", "two"], "argument --jobs: 'two' is not a whole number"),
            (["--time-limit", "0"], "argument --time-limit: must be more than 0 seconds (got 0)"),
            (["--time-limit", "-5"],
             "argument --time-limit: must be more than 0 seconds (got -5)"),
        ]
        for arguments, message in rows:
            with self.subTest(arguments=arguments):
                err = io.StringIO()
                with contextlib.redirect_stderr(err), self.assertRaises(SystemExit) as ended:
                    mutate.parse_options(["HEAD"] + arguments)
                self.assertEqual(ended.exception.code, 2)
                self.assertIn("mutate: error: " + message + "\n", err.getvalue())

    def test_every_option_has_help(self):
        out = io.StringIO()
        with contextlib.redirect_stdout(out), self.assertRaises(SystemExit):
            mutate.parse_options(["--help"])
        for option in ("--max", "--per-line", "--time-limit", "--jobs", "--sanitizer", "--seed",
                       "--list"):
            line = next(line for line in out.getvalue().splitlines()
                        if line.strip().startswith(option))
            described = line.split(None, 2 if line.strip().split()[1].isupper() else 1)
            self.assertGreater(len(described), 1, f"{option} has no help")


class Table(unittest.TestCase):
    def slips(self, lines):
        return [(kind, edits) for _, _, _, kind, edits in
                mutate.candidates("src/x.cc", range(1, len(lines) + 1), lines)]

    def test_slips_the_table_makes(self):
        rows = [
            ("  if (a >= 0 && !b) {", "condition part", {1: "  if (!b) {"}),
            ("  if (a >= 0 && !b) {", "condition part", {1: "  if (a >= 0) {"}),
            ("  ok = x || (y && z);", "condition part", {1: "  ok = x || (y);"}),
            ("  n = f(at, name, 0);", "arguments", {1: "  n = f(name, at, 0);"}),
            ("  n = f(at, \"a,b\", 0);", "arguments", {1: "  n = f(at, 0, \"a,b\");"}),
            ("  n = open(p, O_RDONLY);", "flag", {1: "  n = open(p, O_WRONLY);"}),
            ("  n = mkdir(p, 0755);", "constant", {1: "  n = mkdir(p, 0756);"}),
            ("  n = room - 40;", "constant", {1: "  n = room - 41;"}),
        ]
        for line, kind, edits in rows:
            with self.subTest(line=line, kind=kind):
                self.assertIn((kind, edits), self.slips([line]))

    def test_a_statement_goes_alone_and_with_its_neighbour(self):
        lines = ["  close(fd);", "  fd = -1;", "}"]
        slips = self.slips(lines)
        self.assertIn(("statement", {1: ""}), slips)
        self.assertIn(("two lines", {1: "", 2: ""}), slips)
        # Never the brace that closes the block.
        self.assertNotIn(("two lines", {2: "", 3: ""}), slips)

    def test_a_definition_is_no_call(self):
        slips = self.slips(["int open_at(int at, const char* name) {"])
        self.assertFalse([kind for kind, _ in slips if kind == "arguments"], slips)

    def test_comments_and_directives_make_none(self):
        self.assertEqual(self.slips(["// if (a == b) {", "#include <a.h>", ""]), [])


class Catching(unittest.TestCase):
    """Against a small CTest project: one test fails only on its first run,
    as a test may on a loaded machine; another fails every time."""

    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="mutate-test-")
        with open(os.path.join(self.tree, "CMakeLists.txt"), "w") as lists:
            lists.write(
                "cmake_minimum_required(VERSION 3.25)\nproject(t NONE)\nenable_testing()\n"
                "add_test(NAME Flaky.FailsOnlyTheFirstTime COMMAND sh -c "
                "\"[ -e ${CMAKE_BINARY_DIR}/ran ] || { touch ${CMAKE_BINARY_DIR}/ran; exit 1; }\")\n"
                "add_test(NAME Steady.FailsEveryTime COMMAND false)\n"
                "add_test(NAME Steady.Passes COMMAND true)\n"
                "add_test(NAME Where.ItRuns COMMAND sh -c \"stat -c %a \\\"$TMPDIR\\\" > "
                "${CMAKE_BINARY_DIR}/where && echo \\\"$TMPDIR\\\" \\\"$PLACE_TEST_DIR\\\" >> "
                "${CMAKE_BINARY_DIR}/where && touch \\\"$TMPDIR/left\\\" "
                "\\\"$PLACE_TEST_DIR/left\\\"\")\n")
        with open(os.path.join(self.tree, "CMakePresets.json"), "w") as presets:
            presets.write(
                '{"version": 6, "configurePresets": [{"name": "release", "generator": "Ninja",'
                ' "binaryDir": "${sourceDir}/build"}], "testPresets": [{"name": "release",'
                ' "configurePreset": "release"}]}\n')
        subprocess.run(["cmake", "--preset", "release"], cwd=self.tree, check=True,
                       stdout=subprocess.DEVNULL)
        self.worker = object.__new__(mutate.Worker)
        self.worker.tree = self.tree
        self.worker.scratch = self.tree
        self.worker.presets = ["release"]

    def tearDown(self):
        shutil.rmtree(self.tree)

    def test_a_test_that_fails_once_catches_nothing(self):
        self.assertIsNone(self.worker.first_caught("release", ["-R", "Flaky|Passes"]))

    def test_a_test_that_fails_again_alone_is_named(self):
        self.assertEqual(self.worker.first_caught("release", []), "Steady.FailsEveryTime")

    def test_the_unchanged_suite_names_what_fails(self):
        self.assertEqual(self.worker.suite_failures(),
                         ["Flaky.FailsOnlyTheFirstTime", "Steady.FailsEveryTime"])
        # The first run made its marker: from now on it passes.
        self.assertIsNone(self.worker.first_caught("release", ["-R", "Flaky"]))

    def test_each_run_has_its_own_directories_and_leaves_none(self):
        before = set(os.listdir(self.tree))
        result = self.worker.ctest("release", ["-R", "Where"])
        self.assertEqual(result.returncode, 0, result.stdout)
        with open(os.path.join(self.tree, "build", "where")) as where:
            mode, directories = where.read().split("\n", 1)
        temporary, tests = directories.split()
        self.assertEqual(mode, "700")
        for directory in (temporary, tests):
            self.assertTrue(directory.startswith(self.tree + "/"), directory)
            self.assertFalse(os.path.exists(directory), directory + " was left")
        self.assertEqual(set(os.listdir(self.tree)), before)


if __name__ == "__main__":
    unittest.main()
