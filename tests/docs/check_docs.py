"""Checks the documents a reader follows: every relative link in README.md,
CONTRIBUTING.md and docs/*.md names a file that exists (and a heading of it,
for a link with an anchor), and every command in the README's code blocks
is in readme_commands.txt beside this file, with what runs it: a test this
build registers, or a line of the CI script.

Usage: check_docs.py SOURCE_DIR CTEST BUILD_DIR"""
import fnmatch
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^```(\w*)")
# Fenced blocks that hold no shell commands.
NOT_COMMANDS = {"c", "cmake", "python", "text", "toml", "json"}


def slug(heading):
    """The anchor a heading gets, as the common Markdown renderers make it."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors(path):
    seen, result = {}, set()
    fenced = False
    for line in open(path, encoding="utf-8"):
        if FENCE.match(line):
            fenced = not fenced
        elif not fenced and re.match(r"#{1,6} ", line):
            base = slug(line.lstrip("#"))
            count = seen.get(base, 0)
            seen[base] = count + 1
            result.add(base if count == 0 else f"{base}-{count}")
    return result


def link_faults(source, document):
    faults = []
    fenced = False
    path = os.path.join(source, document)
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        if FENCE.match(line):
            fenced = not fenced
        if fenced or line.startswith("    "):
            continue
        for target in LINK.findall(line):
            if re.match(r"[a-z]+:", target):
                continue
            name, _, anchor = target.partition("#")
            linked = os.path.normpath(os.path.join(os.path.dirname(path), name)) if name else path
            where = f"{document}:{number}: {target}"
            if not os.path.exists(linked):
                faults.append(f"{where}: no file {os.path.relpath(linked, source)}")
            elif anchor and (not linked.endswith(".md") or anchor not in anchors(linked)):
                faults.append(f"{where}: no heading #{anchor} in {os.path.relpath(linked, source)}")
    return faults


def readme_commands(path):
    """Each command of the README's code blocks, continuation lines joined
    and a trailing comment left out."""
    commands, block, fence, previous_blank = [], [], None, True
    lines = open(path, encoding="utf-8").read().split("\n")

    def flush():
        text = "\n".join(block).replace("\\\n", " ")
        for command in text.split("\n"):
            command = re.sub(r"\s{2,}#.*$", "", command).strip()
            if command:
                commands.append(re.sub(r"\s+", " ", command))
        block.clear()

    for line in lines:
        opened = FENCE.match(line)
        if fence is not None:
            if opened:
                if fence not in NOT_COMMANDS:
                    flush()
                block.clear()
                fence = None
            else:
                block.append(line)
        elif opened:
            fence = opened.group(1)
        elif line.startswith("    ") and (block or previous_blank):
            block.append(line[4:])
        elif block and not line.strip():
            block.append("")
        else:
            flush()
        previous_blank = not line.strip()
    flush()
    return commands


def command_list(path):
    """readme_commands.txt: `$ COMMAND` lines, each followed by one
    `test: NAME` (a registered test, or a glob of them) or `ci: LINE` (a
    line of .ci/run). The packages of an `apt-get install` are checked
    against .ci/install-deps as well."""
    entries, command = [], None
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.rstrip("\n")
        if line.startswith("$ "):
            command = re.sub(r"\s+", " ", line[2:].strip())
        elif re.match(r"\s+(test|ci): ", line) and command:
            kind, _, name = line.strip().partition(": ")
            entries.append((number, command, kind, name))
            command = None
        elif line.strip() and not line.startswith("#"):
            raise SystemExit(f"readme_commands.txt:{number}: not a `$ COMMAND`, `test:` or `ci:` line")
    return entries


def main():
    source, ctest, build = sys.argv[1:4]
    documents = ["README.md", "CONTRIBUTING.md"] + sorted(
        os.path.join("docs", name) for name in os.listdir(os.path.join(source, "docs")) if name.endswith(".md"))
    faults = []
    for document in documents:
        faults += link_faults(source, document)

    run = subprocess.run([ctest, "--test-dir", build, "-N"], capture_output=True, text=True)
    if run.returncode != 0:
        raise SystemExit(f"cannot list the tests of {build}: {run.stderr.strip() or run.stdout.strip()}")
    listed = run.stdout
    tests = re.findall(r"^\s*Test\s+#\d+: (\S+)", listed, re.M)
    ci = [line.strip() for line in open(os.path.join(source, ".ci", "run"), encoding="utf-8")]
    install_deps = open(os.path.join(source, ".ci", "install-deps"), encoding="utf-8").read()
    entries = command_list(os.path.join(HERE, "readme_commands.txt"))
    commands = readme_commands(os.path.join(source, "README.md"))
    known = {command for _, command, _, _ in entries}
    for command in commands:
        if command not in known:
            faults.append(f"README.md: `{command}` is in no entry of readme_commands.txt")
    for number, command, kind, name in entries:
        where = f"readme_commands.txt:{number}"
        if command not in commands:
            faults.append(f"{where}: `{command}` is no longer in the README")
        if kind == "test" and not fnmatch.filter(tests, name):
            faults.append(f"{where}: no test {name} in this build")
        if kind == "ci" and name not in ci:
            faults.append(f"{where}: .ci/run has no line `{name}`")
        if command.startswith("apt-get install "):
            for package in command.split()[2:]:
                if not re.search(rf"(?<![\w.:-]){re.escape(package)}(?![\w.:-])", install_deps):
                    faults.append(f"{where}: .ci/install-deps installs no {package}")

    for fault in faults:
        print(fault)
    print(f"{len(documents)} documents, {len(commands)} README commands, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
