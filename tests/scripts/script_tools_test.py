#!/usr/bin/env python3
"""Every tool the project's shell scripts run is installed by an install step of the script.

A fresh Debian 12 machine has only its Essential and required packages; everything else a
script runs (makensis, wine, cmake, ...) must come from a call of scripts/install-deps in that
script, or in a script it runs. This reads each script, finds the commands it runs, and checks
each against that: a tool that reaches a script without its install step fails here, before a
fresh machine finds it.

Scripts that call scripts/install-deps are the entry points; the others (scripts/build, the
sourced debian-source.sh, the Windows layout helpers, with-xvfb, with-wine) are parts of the
entry points that run them and are checked there. The packages' maintainer scripts run on an
installed system under the package's dependencies and are left out.

Usage: script_tools_test.py SOURCE_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

# The packages of a Debian 12 minbase system (debootstrap --variant=minbase): Essential,
# required, and what they depend on.
BASE = set("""adduser apt base-files base-passwd bash bsdutils coreutils dash debconf debianutils
diffutils dpkg e2fsprogs findutils gpgv grep gzip hostname init-system-helpers libc-bin login
logsave mawk mount ncurses-base ncurses-bin passwd perl-base sed sysvinit-utils tar tzdata
util-linux util-linux-extra""".split())

# The package of each command the scripts run. Checked against dpkg where the command is
# installed, so an entry cannot name the wrong package.
COMMANDS = {
    "apt-get": "apt", "apt-cache": "apt", "awk": "mawk", "basename": "coreutils", "cat": "coreutils",
    "chmod": "coreutils", "chown": "coreutils", "comm": "coreutils", "cp": "coreutils",
    "cut": "coreutils", "date": "coreutils", "dirname": "coreutils", "du": "coreutils",
    "env": "coreutils", "head": "coreutils", "id": "coreutils", "install": "coreutils",
    "ln": "coreutils", "mkdir": "coreutils", "mkfifo": "coreutils", "mktemp": "coreutils",
    "mv": "coreutils", "nice": "coreutils", "nproc": "coreutils", "rm": "coreutils",
    "shuf": "coreutils", "sleep": "coreutils", "sort": "coreutils", "stat": "coreutils",
    "tail": "coreutils", "tee": "coreutils", "timeout": "coreutils", "touch": "coreutils",
    "tr": "coreutils", "uniq": "coreutils", "wc": "coreutils", "sh": "dash", "bash": "bash",
    "dpkg": "dpkg", "dpkg-deb": "dpkg", "dpkg-query": "dpkg", "find": "findutils",
    "xargs": "findutils", "grep": "grep", "sed": "sed", "gzip": "gzip", "tar": "tar",
    "flock": "util-linux", "chrt": "util-linux", "getent": "libc-bin", "setpriv": "util-linux", "setsid": "util-linux",
    "unshare": "util-linux", "nsenter": "util-linux", "runuser": "util-linux",
    "mountpoint": "util-linux",
    # Building.
    "cmake": "cmake", "ctest": "cmake", "cpack": "cmake", "ninja": "ninja-build", "make": "make",
    "perl": "perl-base", "patch": "patch", "pkg-config": "pkgconf-bin",
    "dpkg-source": "dpkg-dev", "dpkg-buildflags": "dpkg-dev", "dpkg-parsechangelog": "dpkg-dev",
    "objdump": "binutils-x86-64-linux-gnu", "clang++": "clang-14",
    "x86_64-w64-mingw32-g++-posix": "g++-mingw-w64-x86-64-posix",
    "x86_64-w64-mingw32-objdump": "binutils-mingw-w64-x86-64",
    "x86_64-w64-mingw32-strip": "binutils-mingw-w64-x86-64",
    "makensis": "nsis",
    # Checking and running.
    "lintian": "lintian", "man": "man-db", "systemd-analyze": "systemd", "systemctl": "systemd",
    "strace": "strace", "ss": "iproute2", "ip": "iproute2", "socat": "socat",
    "python3": "python3", "openssl": "openssl", "Xvfb": "xvfb", "xdotool": "xdotool",
    "openbox": "openbox", "import": "imagemagick-6.q16", "convert": "imagemagick-6.q16",
    "wine": "wine", "wineboot": "wine", "wineserver": "libwine",
}
# Programs the project builds or installs itself.
OURS = {"ha-serverd", "ha-server"}
# Commands a script runs only where the machine has them by its nature.
WHERE_THERE = {
    "sudo": "run only when the script is not root, by a user the README asks to have sudo",
    "systemctl": "run only where systemd runs the machine (/run/systemd/system)",
}
# Packages that an installed package always brings on Debian 12, through its dependencies.
BROUGHT = {"g++": {"binutils", "binutils-x86-64-linux-gnu"}, "clang": {"clang-14"},
           "pkg-config": {"pkgconf-bin"}, "dpkg-dev": {"patch", "make", "binutils"},
           "g++-mingw-w64-x86-64-posix": {"binutils-mingw-w64-x86-64"},
           "imagemagick": {"imagemagick-6.q16"}, "wine": {"libwine"},
           "python3": {"python3-minimal", "python3.11", "python3.11-minimal"}}

KEYWORDS = set("""if then else elif fi case esac for while until do done in function select time
! { } [[ ]]""".split())
BUILTINS = set(""". : [ alias bg bind break builtin caller cd command compgen complete continue
declare dirs disown echo enable eval exec exit export false fc fg getopts hash help history jobs
kill let local logout mapfile popd printf pushd pwd read readarray readonly return set shift
shopt source suspend test times trap true type typeset ulimit umask unalias unset wait""".split())
# Commands that run another command: how many words after their options name no command,
# and their options that take a value.
WRAPPERS = {
    "exec": (0, ""), "command": (0, ""), "time": (0, ""), "sudo": (0, "-u -g"),
    "nice": (0, "-n"), "setsid": (0, ""), "timeout": (1, "-s -k"), "env": (0, "-u"),
    "xargs": (0, "-n -I -d"), "setpriv": (0, ""), "strace": (0, "-o -e -p -s"),
    "unshare": (0, ""), "nsenter": (0, ""), "flock": (1, "-w"), "runuser": (0, "-u -g"),
}
# The entry points' scripts that the test suite or the Windows test run, not they directly.
RUN_BY_TESTS = {"scripts/run-tests": ["tests/support/with-xvfb"],
                "scripts/test-windows": ["tests/windows/with-wine.in"]}
MAINTAINER_SCRIPTS = {"packaging/postinst", "packaging/postrm", "packaging/prerm"}
INSTALL_DEPS = "scripts/install-deps"


def closing(text, i, opening, closer):
    """Where the bracket `opening` at `i` closes, nested ones skipped."""
    depth = 0
    while True:
        if text[i] == opening:
            depth += 1
        elif text[i] == closer:
            depth -= 1
            if depth == 0:
                return i
        i += 1


def tokens(text):
    """The words and operators of a shell script, as (kind, text, quoted, line): kind is
    'word' or 'op'. Single-quoted text and here-documents are dropped, arithmetic too;
    a command substitution's contents are tokens of their own between '$(' and ')'."""
    out = []
    i, n, line = 0, len(text), 1
    heredocs = []
    word, quoted, context = None, False, []  # context: a stack of ')' closers and '"'

    def flush():
        nonlocal word, quoted
        if word is not None:
            out.append(("word", word, quoted, line))
        word, quoted = None, False

    def add(ch):
        nonlocal word
        word = (word or "") + ch

    while i < n:
        c = text[i]
        in_double = bool(context) and context[-1] == '"'
        if in_double:
            if c == "\\":
                add(text[i:i + 2]); i += 2; continue
            if c == '"':
                context.pop(); i += 1; continue
            if text.startswith("$((", i):
                j = text.find("))", i); add("$(())"); i = j + 2; continue
            if text.startswith("$(", i):
                flush(); out.append(("op", "$(", False, line)); context.append(")"); i += 2; continue
            if c == "\n":
                line += 1
            add(c); i += 1; continue
        if c == "\\":
            if text.startswith("\\\n", i):
                line += 1; i += 2; continue
            add(text[i:i + 2]); i += 2; continue
        if c == "'":
            j = text.index("'", i + 1)
            line += text.count("\n", i, j)
            add("''"); quoted = True; i = j + 1; continue
        if c == '"':
            add(""); quoted = True; context.append('"'); i += 1; continue
        if c == "#" and word is None:
            j = text.find("\n", i); i = n if j < 0 else j; continue
        if c == "\n":
            flush(); out.append(("op", "\n", False, line)); line += 1; i += 1
            for delimiter in heredocs:
                m = re.compile(r"^[ \t]*" + re.escape(delimiter) + r"[ \t]*$", re.M).search(text, i)
                line += text.count("\n", i, m.end()); i = m.end()
            heredocs = []
            continue
        if c in " \t":
            flush(); i += 1; continue
        if text.startswith("$((", i) or (word is None and text.startswith("((", i)):
            j = text.find("))", i); line += text.count("\n", i, j); add("$(())"); i = j + 2; continue
        if text.startswith("$(", i) or text.startswith("<(", i) or text.startswith(">(", i):
            flush(); out.append(("op", "$(", False, line)); context.append(")"); i += 2; continue
        if c == "(" and word is not None and word.endswith("="):
            j = closing(text, i, "(", ")")  # an array's elements: a word, not commands
            line += text.count("\n", i, j); add(text[i:j + 1]); i = j + 1; continue
        if c == "$" and text.startswith("${", i):
            j = closing(text, i + 1, "{", "}")
            add(text[i:j + 1]); i = j + 1; continue
        m = re.compile(r"<<-?[ \t]*(['\"]?)([A-Za-z_]+)\1").match(text, i)
        if m:
            flush(); heredocs.append(m.group(2)); i = m.end(); continue
        m = re.compile(r"(\d*|&)(>>|>&|<<<|<>|>|<)&?").match(text, i)
        descriptor = word is not None and re.fullmatch(r"\d+|\{[A-Za-z_]+\}", word)
        if m and (word is None or descriptor) and m.group(0):
            if descriptor:
                word = None
            out.append(("op", "redirect", False, line)); i = m.end(); continue
        m = re.compile(r";;|&&|\|\||[;&|()]").match(text, i)
        if m:
            flush()
            op = m.group(0)
            if op == ")" and context and context[-1] == ")":
                context.pop()
            out.append(("op", op, False, line)); i = m.end(); continue
        add(c); i += 1
    flush()
    return out


def commands(text):
    """The commands a script runs, as (word, line, arguments) with the words that follow it,
    and the functions it defines."""
    found, functions = [], set()
    toks = tokens(text)
    start = True      # at a command's first word
    skip_to = None    # words to pass over until this word: for [[ ]], for ... do
    case_patterns = False
    i = 0
    while i < len(toks):
        kind, value, quoted, line = toks[i]
        i += 1
        if skip_to:
            if kind == "word" and value == skip_to:
                skip_to = None
                start = True
            continue
        if kind == "op":
            if value == "redirect":
                if i < len(toks) and toks[i][0] == "word":
                    i += 1
                continue
            if case_patterns and value == ")":
                case_patterns = False
                start = True
                continue
            if value == ";;":
                case_patterns = True
                continue
            if value in ("\n", ";", "&", "&&", "||", "|", "(", "$(", ")"):
                start = value != ")"
            continue
        if case_patterns:
            if value == "esac":
                case_patterns = False
            continue
        if not start:
            continue
        if value == "case":
            case_patterns = True
            skip_to = "in"
            continue
        if value in ("for", "select"):
            skip_to = "do"
            continue
        if value == "[[":
            skip_to = "]]"
            continue
        if value == "function":
            functions.add(toks[i][1])
            i += 1
            continue
        if value in KEYWORDS:
            continue
        if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*(\[[^]]*\])?\+?=.*", value, re.S):
            continue  # an assignment before the command
        if i + 1 < len(toks) and toks[i][1] == "(" and toks[i + 1][1] == ")":
            functions.add(value)
            i += 2
            continue
        rest = []
        for t in toks[i:]:
            if t[0] == "op" and t[1] != "redirect":
                break
            rest.append(t[1] if t[0] == "word" else None)
        found.append((value, line, rest))
        start = False
        name = os.path.basename(value)
        if re.fullmatch(r'"?\$\{[A-Za-z_]+\[@\]\}"?', value):
            start = True  # a command held in an array ("${sudo[@]}" apt-get): the next word runs
        elif name in WRAPPERS and not quoted:
            positional, with_value = WRAPPERS[name]
            with_value = with_value.split()
            while i < len(toks) and toks[i][0] == "word":
                word = toks[i][1]
                if word == "--":
                    i += 1
                    break
                if word.startswith("-") or re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*=.*", word):
                    i += 2 if word in with_value else 1
                    continue
                if positional:
                    positional -= 1
                    i += 1
                    continue
                break
            start = True
    return found, functions


def repo_script(word, scripts):
    """The repository's script a command word names, or None."""
    plain = word.replace('"', "")
    for path in scripts:
        name = os.path.basename(path)
        if name.endswith(".in"):
            name = name[:-3]
        if plain == path or plain.endswith("/" + name) and "/" in plain:
            if plain.endswith(path) or plain.split("/")[-1] == name:
                return path
    return None


def array(text, name):
    m = re.search(r"^\s*" + name + r"=\(([^)]*)\)", text, re.M)
    return [w for w in re.sub(r"#[^\n]*", "", m.group(1)).split()]


def check(source):
    """What is wrong with the scripts of the tree at `source`, one text each."""
    scripts = []
    for folder, _, files in os.walk(source):
        rel = os.path.relpath(folder, source)
        if rel.split(os.sep)[0] in (".git",) or rel.startswith("build"):
            continue
        for f in files:
            path = os.path.normpath(os.path.join(rel, f))
            if path in MAINTAINER_SCRIPTS or path.startswith("tests/scripts/"):
                continue
            try:
                with open(os.path.join(source, path), encoding="utf-8") as file:
                    head = file.readline()
            except (UnicodeDecodeError, OSError):
                continue
            if re.match(r"#!\s*/(usr/)?bin/(env )?(ba)?sh\b", head) or path.endswith(".sh"):
                scripts.append(path)
    scripts.sort()
    text = {p: open(os.path.join(source, p), encoding="utf-8").read() for p in scripts}
    defaults = array(text[INSTALL_DEPS], "packages")
    for_tests = array(text[INSTALL_DEPS], "tests")

    parsed, installs, calls, sources, defined = {}, {}, {}, {}, {}
    for path in scripts:
        found, functions = commands(text[path])
        used, installed, called, sourced = [], set(), set(), set()
        for word, line, rest in found:
            target = repo_script(word, scripts)
            if target == INSTALL_DEPS:
                installed |= set(defaults)
                for argument in rest:
                    if argument == "--tests":
                        installed |= set(for_tests)
                    elif argument == "--with-clang":
                        installed |= {"clang", "libclang-rt-dev"}
                    elif argument and re.fullmatch(r"[a-z0-9][a-z0-9+.-]+", argument):
                        installed.add(argument)
            elif word in (".", "source") and rest and repo_script(rest[0], scripts):
                sourced.add(repo_script(rest[0], scripts))
            elif target:
                called.add(target)
            elif "$" in word or word in functions or word in BUILTINS or word in KEYWORDS:
                continue
            elif "/" in word and not re.match(r"/(usr/)?s?bin/", word):
                continue  # a program of the build, or of a folder the script made
            else:
                used.append((os.path.basename(word), line))
        # A file sourced by a path built at run time: "$(dirname "$0")/apt-lock.sh".
        for m in re.finditer(r"^[ \t]*(?:\.|source)[ \t]+.*?([A-Za-z0-9_.-]+\.sh)\"?[ \t]*$", text[path], re.M):
            sourced |= {p for p in scripts if os.path.basename(p) == m.group(1)}
        called |= set(RUN_BY_TESTS.get(path, []))
        parsed[path], installs[path], calls[path], sources[path] = used, installed, called, sourced
        defined[path] = functions
    called_by_any = set().union(*calls.values(), *sources.values())
    entries = [p for p in scripts if installs[p] or p not in called_by_any]

    failures = []
    def reach(entry):
        """The scripts an entry point runs as parts of itself, and what it and the entry points
        it runs install."""
        parts, covered, todo, seen = [], set(installs[entry]), [entry], {entry}
        while todo:
            script = todo.pop()
            parts.append(script)
            for other in sorted(calls[script] | sources[script]):
                if other in seen:
                    continue
                seen.add(other)
                if other in entries:
                    covered |= installs[other] | reach(other)[1]
                else:
                    todo.append(other)
        return parts, covered

    checked = set()
    for entry in entries:
        parts, covered = reach(entry)
        covered |= BASE
        for package in list(covered):
            covered |= BROUGHT.get(package, set())
        # A sourced file's functions are its sourcer's, and the sourcer's are the file's.
        functions = set().union(*(defined[s] for s in parts))
        for script in parts:
            checked.add(script)
            for command, line in parsed[script]:
                if command in OURS or command in WHERE_THERE or command in functions:
                    continue
                package = COMMANDS.get(command)
                if package is None:
                    failures.append(f"{script}:{line}: {command}: no package known for it; add it to COMMANDS")
                elif package not in covered:
                    via = "" if script == entry else f" (run by {entry})"
                    failures.append(f"{script}:{line}{via}: {command} is in {package}, which no install step of {entry} installs")
    unchecked = [s for s in scripts if s not in checked]
    for script in unchecked:
        failures.append(f"{script}: no entry point runs it, so nothing says what installs its tools")
    print(f"{source}: {len(scripts)} scripts, {len(entries)} entry points, "
          f"{sum(len(parsed[s]) for s in scripts)} commands run")
    return sorted(set(failures))


def table_failures():
    """Where COMMANDS names another package than dpkg, for the commands installed here."""
    failures = []
    for command, package in COMMANDS.items():
        where = shutil.which(command)
        if not where:
            continue
        # The command as found and the file its links lead to (python3 is python3.11's).
        owners = set()
        for path in {where, os.path.realpath(where)}:
            done = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True)
            if done.returncode == 0:
                owners |= {o.split(":")[0] for o in done.stdout.split(": ")[0].split(", ")}
        if owners and not owners & ({package} | BROUGHT.get(package, set())):
            failures.append(f"COMMANDS says {command} is in {package}; dpkg says {', '.join(sorted(owners))}")
    return failures


def fixture_is_caught(source):
    """The check itself finds a tool without its install step: a tree of install-deps and one
    script that runs makensis, as the Windows build once did, after an install of other tools."""
    with tempfile.TemporaryDirectory() as tree:
        os.makedirs(os.path.join(tree, "scripts"))
        for script in (INSTALL_DEPS, "scripts/apt-lock.sh"):
            shutil.copy(os.path.join(source, script), os.path.join(tree, script))
        with open(os.path.join(tree, "scripts", "make-setup"), "w") as f:
            f.write('#!/usr/bin/env bash\nscripts/install-deps wine\n'
                    'out=$(mktemp -d)  # makensis is not run here\n'
                    'echo "makensis" | tee "$out/x" && makensis -V2 "$out/x"\n')
        failures = check(tree)
    expected = ["scripts/make-setup:4: makensis is in nsis, which no install step of scripts/make-setup installs"]
    if failures != expected:
        print(f"the check of a fixture found {failures}, not {expected}")
        return False
    return True


def main():
    source = sys.argv[1]
    if not fixture_is_caught(source):
        return 1
    failures = table_failures() + check(source)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
