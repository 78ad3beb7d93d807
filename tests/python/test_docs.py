"""The architecture text and the README stay true to the tree: every path they quote in a code
span or a command block exists, every `path: name, name` span names what that file holds, every
`make` target they show is the Makefile's, and the layer map lists the libraries and the
stand-ins in the order the build adds them. Reads files only; needs no build."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
ARCHITECTURE = ROOT / "docs" / "architecture.md"
DOCUMENTS = [ARCHITECTURE, ROOT / "README.md"]
FOLDERS = "src|platform|scripts|tools|benchmarks|tests|cmake|python|docs"
# A path starts a word of the span; it ends before white space or punctuation that cannot be
# part of one of ours.
PATH = re.compile(rf"(?<![\w./<>-])((?:{FOLDERS})/[^\s`:,;()'\"]*)")
NAMED = re.compile(rf"((?:{FOLDERS})/\S+): (.+)")
NAME = re.compile(r"[A-Za-z_]\w*(?:::[A-Za-z_]\w*)*")


def code_spans(text):
    """The inline code spans, white space runs made one space (a span may wrap); fenced blocks
    hold layouts with placeholders and are left out."""
    text = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)
    return [" ".join(span.split()) for span in re.findall(r"`([^`]+)`", text)]


def exists(path):
    """A path, or a pattern whose `<name>` parts stand for any one path part."""
    path = path.rstrip(".")
    pattern = re.sub(r"<[^>/]*>", "*", path)
    if pattern != path:
        return any(ROOT.glob(pattern.rstrip("/")))
    return (ROOT / path).exists()


def missing_names(path, names):
    """The names (each part of `A::b`) that the file does not hold as whole words."""
    text = (ROOT / path).read_text()
    missing = []
    for name in (n.strip() for n in names.split(",")):
        name = name.removesuffix("()")
        if not NAME.fullmatch(name):
            missing.append(f"{name!r} is no name")
        elif any(not re.search(rf"(?<!\w){re.escape(part)}(?!\w)", text) for part in name.split("::")):
            missing.append(name)
    return missing


def test_quoted_paths_exist_and_quoted_names_are_in_their_files():
    faults = []
    for document in DOCUMENTS:
        for span in code_spans(document.read_text()):
            for path in PATH.findall(span):
                if not exists(path):
                    faults.append(f"{document.name}: `{span}`: {path} does not exist")
            named = NAMED.fullmatch(span)
            if not named or not exists(named[1]):
                continue
            if not (ROOT / named[1]).is_file():
                faults.append(f"{document.name}: `{span}`: names need a file, {named[1]} is none")
                continue
            for name in missing_names(named[1], named[2]):
                faults.append(f"{document.name}: `{span}`: {name} is not in {named[1]}")
    assert not faults, "\n".join(faults)


def test_the_command_blocks_name_files_and_make_targets_that_exist():
    """The fenced blocks a reader copies: each path of ours exists (`<name>` for any part), and
    each `make <target>` is a target of the Makefile."""
    targets = set(re.findall(r"^([\w-]+):", (ROOT / "Makefile").read_text(), flags=re.M))
    faults = []
    for document in DOCUMENTS:
        for block in re.findall(r"^```[^\n]*\n(.*?)^```", document.read_text(), flags=re.S | re.M):
            for line in block.splitlines():
                faults += [f"{document.name}: {line.strip()}: {path} does not exist"
                           for path in PATH.findall(line) if not exists(path)]
                faults += [f"{document.name}: {line.strip()}: no make target {target}"
                           for target in re.findall(r"\bmake (\w+)", line) if target not in targets]
    assert not faults, "\n".join(faults)


def listed(section):
    """The list items "- `name` (`dependency`, ...): ..." under the heading `section`, in order,
    as (name, [dependency, ...])."""
    text = ARCHITECTURE.read_text()
    start = text.index(f"\n{section}\n")
    end = text.find("\n#", start + len(section) + 2)
    items = re.findall(r"^- `([\w-]+)`(?: \(([^)]*)\))?:", text[start:end if end != -1 else None], flags=re.M)
    return [(name, re.findall(r"`([\w-]+)`", dependencies)) for name, dependencies in items]


def added_subdirectories(cmake_file):
    return re.findall(r"^add_subdirectory\(([\w-]+)\)", cmake_file.read_text(), flags=re.M)


def declared_dependencies(cmake_file, call, libraries):
    """The project libraries among the words after DEPS (or PRIVATE) in the first call that
    begins with `call`, up to the next keyword."""
    words = re.search(rf"{re.escape(call)}([^)]*)\)", cmake_file.read_text())[1].split()
    start = next(i for i, word in enumerate(words) if word in ("DEPS", "PRIVATE")) + 1
    end = next((i for i in range(start, len(words)) if re.fullmatch(r"[A-Z_]+", words[i])), len(words))
    return [word for word in words[start:end] if word in libraries]


def test_the_layer_map_follows_the_build():
    # rt-python sits on top: python/CMakeLists.txt builds the extension module from it.
    libraries = added_subdirectories(ROOT / "src" / "CMakeLists.txt") + ["rt-python"]
    assert sorted(libraries) == sorted(p.name for p in (ROOT / "src").iterdir() if p.is_dir())
    declared = [(name, declared_dependencies(ROOT / "src" / name / "CMakeLists.txt", "vl_add_library(", libraries))
                for name in libraries[:-1]]
    declared.append(("rt-python", declared_dependencies(ROOT / "python" / "CMakeLists.txt",
                                                        "target_link_libraries(native_runtime ", libraries)))
    assert listed("### Libraries, bottom to top") == declared
    stand_ins = added_subdirectories(ROOT / "platform" / "CMakeLists.txt")
    assert [name for name, _ in listed("### Stand-ins in `platform/`")] == stand_ins
