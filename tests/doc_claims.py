#!/usr/bin/python3
"""What the documents say, held against the tree.

README.md, docs/administrator.md and docs/developing.md give every command
in a fenced sh block. Of those blocks: each file of the tree they name
exists, each -DQUORVANE_... option is one CMakeLists.txt defines, each
option handed to the frame simulator is one it takes, each program run from
a build folder is a target of that folder's room, and each pattern given to
ctest with -R or -E names a test. A command written in a line of prose is
in an sh block too. The tables of developing.md list the CMake options with
their defaults and the frame simulator's options, all of them and no more.
The manual page names in ENVIRONMENT exactly the variables the program
reads, and renders without a warning. What debian/docs installs exists, and
the documents' links lead to files of the tree.

Usage: doc_claims.py SOURCE_DIR BUILD_DIR CTEST
"""

import json
import os
import re
import subprocess
import sys
import unittest

SOURCE = BUILD = CTEST = None
DOCUMENTS = ("README.md", "docs/administrator.md", "docs/developing.md")
# Written by the benchmark (bash bench/run.sh), not kept by hand.
WRITTEN_BY_RUNS = {"docs/benchmarks.md"}
ROOMS = ("scripts", "bench", "tests", "tools", "docs", "res", "debian", "app", "frame",
         "install", "fuzz", ".ci")
# The first words of a command, where a line of prose quotes one.
COMMAND_WORDS = ("sudo ", "bash ", "cmake ", "ctest ", "apt ", "apt-get ", "dpkg-reconfigure ",
                 "unshare ", "/usr/bin/python3 ", "python3 ")
FENCE = re.compile(r"^( *)```([^\n`]*)\n(.*?)^\1```", re.S | re.M)


def read(path):
    with open(os.path.join(SOURCE, path), encoding="utf-8") as f:
        return f.read()


def blocks(path):
    """(language, text) of each fenced block of a document."""
    return [(lang.strip(), body) for _, lang, body in FENCE.findall(read(path))]


def sh_lines():
    """(document, line) of every line of every sh block."""
    out = []
    for doc in DOCUMENTS:
        for lang, body in blocks(doc):
            if lang == "sh":
                out += [(doc, line.strip()) for line in body.splitlines() if line.strip()]
    return out


def prose(path):
    """A document without its fenced blocks."""
    return FENCE.sub("", read(path))


def section(text, heading):
    """The part of a markdown text under `heading`, up to the next heading
    of its level or above."""
    level = len(heading) - len(heading.lstrip("#"))
    at = text.index(heading + "\n")
    rest = text[at + len(heading) + 1:]
    end = re.search(r"^#{1,%d} " % level, rest, re.M)
    return rest[:end.start()] if end else rest


def test_names():
    out = subprocess.run([CTEST, "--test-dir", BUILD, "--show-only=json-v1"], capture_output=True,
                         text=True, check=True, stdin=subprocess.DEVNULL).stdout
    return [t["name"] for t in json.loads(out)["tests"]]


def cmake_options():
    return dict(re.findall(r'^option\((QUORVANE_\w+) "[^"]*" (ON|OFF)\)', read("CMakeLists.txt"), re.M))


def simulator_options():
    out = subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tools", "frame_sim.py"), "--help"],
                         capture_output=True, text=True, check=True, stdin=subprocess.DEVNULL).stdout
    return set(re.findall(r"(?<![\w-])(--[a-z][\w-]*)", out)) - {"--help"}


def variables_read():
    """The environment variables the program's rooms read: by name, through
    a named constant, or through a function of the file that hands its
    parameter on to getenv."""
    names = set()
    for room in ("app", "frame", "install"):
        folder = os.path.join(SOURCE, room)
        texts = {}
        for name in sorted(os.listdir(folder)):
            if name.endswith((".cpp", ".h")):
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    texts[name] = f.read()
        constants = {}
        for text in texts.values():
            constants.update(re.findall(r'constexpr const char\* (k\w+) = "([A-Z][A-Z0-9_]*)"', text))
        getter = r"(?:std::)?(?:getenv|qgetenv|qEnvironmentVariable\w*|environment::ValueOr)\(\s*"
        for text in texts.values():
            names.update(re.findall(getter + r'"([A-Z][A-Z0-9_]*)"', text))
            for constant in re.findall(getter + r"(k\w+)\s*[,)]", text):
                names.add(constants[constant])
            for wrapper, param in re.findall(r"(\w+)\(const char\* (\w+)\) \{", text):
                if re.search(getter + param + r"\s*\)", text):
                    names.update(re.findall(r"\b%s\(\"([A-Z][A-Z0-9_]*)\"\)" % wrapper, text))
    return names


class ShellBlocks(unittest.TestCase):
    def test_every_fence_says_its_language(self):
        for doc in DOCUMENTS:
            for lang, body in blocks(doc):
                with self.subTest(doc=doc, block=body[:40]):
                    self.assertTrue(lang, "a fenced block without its language")
                    if lang != "sh":
                        for line in body.splitlines():
                            self.assertFalse(line.lstrip().startswith(COMMAND_WORDS),
                                             "a command outside an sh block: " + line)

    def test_a_command_in_prose_is_in_an_sh_block(self):
        lines = [line for _, line in sh_lines()]
        for doc in DOCUMENTS:
            for span in re.findall(r"`([^`\n]+)`", prose(doc)):
                if span.startswith(COMMAND_WORDS):
                    with self.subTest(doc=doc, command=span):
                        self.assertTrue(any(span in line for line in lines),
                                        "in no sh block of the documents")

    def test_the_files_named_exist(self):
        pattern = re.compile(r"(?<![\w./-])((?:%s)/[\w.+-]*[\w])" % "|".join(map(re.escape, ROOMS)))
        seen = 0
        for doc, line in sh_lines():
            for path in pattern.findall(line):
                seen += 1
                with self.subTest(doc=doc, path=path):
                    self.assertTrue(os.path.exists(os.path.join(SOURCE, path)), line)
        self.assertGreater(seen, 10)

    def test_the_cmake_options_are_defined(self):
        defined = cmake_options()
        for doc, line in sh_lines():
            for option in re.findall(r"-D(QUORVANE_\w+)=", line):
                with self.subTest(doc=doc, option=option):
                    self.assertIn(option, defined, line)

    def test_the_simulator_takes_each_option_given(self):
        takes = simulator_options()
        given = 0
        for doc, line in sh_lines():
            if "frame_sim.py" in line:
                for option in re.findall(r"(?<![\w-])(--[a-z][\w-]*)", line.split("frame_sim.py", 1)[1]):
                    given += 1
                    with self.subTest(doc=doc, option=option):
                        self.assertIn(option, takes, line)
        self.assertGreater(given, 0)

    def test_the_programs_run_from_a_build_folder_are_targets(self):
        for doc, line in sh_lines():
            for room, program in re.findall(r"(?<![\w/])build[\w-]*/(\w+)/(\w+)(?![\w.])", line):
                with self.subTest(doc=doc, program=program):
                    rules = read(os.path.join(room, "CMakeLists.txt"))
                    self.assertRegex(rules, r"add_executable\(%s\b|quorvane_test\(%s\b" % (program, program), line)

    def test_each_ctest_pattern_names_a_test(self):
        names = test_names()
        given = 0
        for doc, line in sh_lines():
            if "ctest" not in line:
                continue
            for pattern in re.findall(r"\s-[RE]\s+([^\s'\"]+)", line.split("ctest", 1)[1]):
                given += 1
                with self.subTest(doc=doc, pattern=pattern):
                    self.assertTrue(any(re.search(pattern, n) for n in names), line)
        self.assertGreater(given, 0)


class Tables(unittest.TestCase):
    def test_the_cmake_options_and_their_defaults(self):
        text = section(read("docs/developing.md"), "## Build")
        listed = dict(re.findall(r"^\| `(QUORVANE_\w+)` \| (ON|OFF) \|", text, re.M))
        self.assertEqual(listed, cmake_options())

    def test_the_simulator_options(self):
        text = section(read("docs/developing.md"), "## The frame simulator")
        listed = set(re.findall(r"^\| `(--[a-z][\w-]*)", text, re.M))
        self.assertEqual(listed, simulator_options())


class ManualPage(unittest.TestCase):
    def test_environment_names_what_the_program_reads(self):
        page = read("res/quorvane.1")
        part = page.split("\n.SH ENVIRONMENT\n", 1)[1].split("\n.SH ", 1)[0]
        listed = set(re.findall(r"^\.T[PQ]\n\.B (\w+)$", part, re.M))
        self.assertEqual(listed, variables_read())

    def test_renders_without_a_warning(self):
        out = subprocess.run(["man", "--warnings", "-l", os.path.join(SOURCE, "res", "quorvane.1")],
                             env=dict(os.environ, MANWIDTH="80"),
                             capture_output=True, text=True, stdin=subprocess.DEVNULL)
        self.assertEqual((out.returncode, out.stderr), (0, ""))
        self.assertIn("EXIT STATUS", out.stdout)


class Package(unittest.TestCase):
    def test_what_debian_docs_installs_exists(self):
        for name in read("debian/docs").split():
            with self.subTest(name=name):
                self.assertTrue(os.path.isfile(os.path.join(SOURCE, name)))

    def test_the_documents_links_lead_to_files(self):
        for doc in DOCUMENTS:
            for target in re.findall(r"\]\(([^)#\s]+)\)", prose(doc)):
                if re.match(r"\w+:", target):
                    continue
                path = os.path.normpath(os.path.join(os.path.dirname(doc), target))
                with self.subTest(doc=doc, link=target):
                    self.assertTrue(path in WRITTEN_BY_RUNS or os.path.exists(os.path.join(SOURCE, path)))


if __name__ == "__main__":
    SOURCE, BUILD, CTEST = (os.path.abspath(a) for a in sys.argv[1:4])
    del sys.argv[1:4]
    unittest.main(verbosity=2)
