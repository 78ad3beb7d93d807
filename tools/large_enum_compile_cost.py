#!/usr/bin/env python3
"""Compile time and peak compiler memory of a large described enumeration.

    tools/large_enum_compile_cost.py [--src DIR] [--alternatives N] [--form variant|kind_payload]
                                     [--opt -O0] [--only NAMES]

Generates an enumeration of N described records (default 300), as a std::variant or as a
base::KindPayload, and compiles one translation unit per operation, each on its own:

    hold                           a copy, a move and a destruction
    read, render, equal            the operation instantiated where it is used (the baseline)
    read_user, render_user, ...    the same call on a type declared with VL_OUT_OF_LINE
    define                         the one .cpp with VL_OUT_OF_LINE_DEFINE (all three)

--src points at the `src` folder whose headers are compiled (another checkout measures the
code before a change; the *_user and define units need base/out_of_line.h there). Prints
seconds and peak resident megabytes per unit.
"""
import argparse
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent

FIELD_SETS = [
    [],
    [("uint64_t", "a")],
    [("uint64_t", "a"), ("std::string", "b")],
    [("std::vector<uint32_t>", "a"), ("std::optional<int64_t>", "b"), ("bool", "c")],
]

CALLS = {
    "hold": ("", "Payload call(const Payload& p) { Payload q = p; return q; }"),
    "read": ("#include \"base/json_read.h\"",
             "base::Result<Payload, base::json::ReadError> call(const base::json::Value& v) "
             "{ return base::json::read<Payload>(v); }"),
    "render": ("#include \"base/debug.h\"",
               "std::string call(const Payload& p) { return base::debug_string(p); }"),
    "equal": ("", "bool call(const Payload& a, const Payload& b) { return a == b; }"),
}


def payload_header(count: int, form: str) -> str:
    out = ["#pragma once", "#include <cstdint>", "#include <optional>", "#include <string>",
           "#include <variant>", "#include <vector>", "#include \"base/reflect.h\"",
           "#include \"base/kind_payload.h\"" if form == "kind_payload" else "",
           "#ifdef OUT_OF_LINE", "#include \"base/out_of_line.h\"", "#endif", "namespace cost {"]
    for i in range(count):
        fields = FIELD_SETS[i % len(FIELD_SETS)]
        members = " ".join(f"{t} {n}{{}};" for t, n in fields)
        out.append(f"struct Op{i} {{ {members} friend bool operator==(const Op{i}&, const Op{i}&) = default; }};")
        names = "".join(f", {n}" for _, n in fields)
        out.append(f"VL_RECORD(Op{i}, \"Op{i}\"{names})")
    alternatives = ", ".join(f"Op{i}" for i in range(count))
    declare = ["#ifdef OUT_OF_LINE", "VL_OUT_OF_LINE(Payload)", "#endif"]
    if form == "kind_payload":
        out.append(f"VL_ENUM_CLASS(Kind, uint16_t, {alternatives})")
        out.append(f"class Payload : public base::KindPayload<Kind, {alternatives}> {{")
        out += [" public:", "  using KindPayload::KindPayload;"]
    else:
        out.append(f"class Payload : public std::variant<{alternatives}> {{")
        out += [" public:", "  using variant::variant;"]
    out += declare + ["};", "}  // namespace cost"]
    return "\n".join(out) + "\n"


def units() -> dict[str, tuple[str, bool]]:
    result = {}
    for name, (include, body) in CALLS.items():
        text = f"{include}\n#include \"payload.h\"\nnamespace cost {{\n{body}\n}}\n"
        result[name] = (text, False)
        result[name + "_user"] = (text, True)
    result["define"] = ("#include \"base/out_of_line_define.h\"\n#include \"payload.h\"\n"
                        "namespace cost {\nVL_OUT_OF_LINE_DEFINE(Payload)\n}\n", True)
    return result


def measure(work: pathlib.Path, src: pathlib.Path, name: str, text: str, out_of_line: bool, opt: str):
    source = work / f"{name}.cpp"
    source.write_text(text)
    command = ["/usr/bin/time", "-f", "%e %M", "g++", "-std=c++20", opt, "-ffp-contract=off", "-c",
               f"-I{work}", f"-I{src}", str(source), "-o", str(work / f"{name}.o")]
    if out_of_line:
        command.insert(4, "-DOUT_OF_LINE")
    run = subprocess.run(command, capture_output=True, text=True)
    if run.returncode != 0:
        return None, run.stderr[-2000:]
    seconds, kilobytes = run.stderr.strip().splitlines()[-1].split()
    return (float(seconds), int(kilobytes) / 1024), ""


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--src", default=str(ROOT / "src"))
    parser.add_argument("--alternatives", type=int, default=300)
    parser.add_argument("--form", choices=["variant", "kind_payload"], default="variant")
    parser.add_argument("--opt", default="-O0")
    parser.add_argument("--only", default="", help="comma-separated unit names")
    args = parser.parse_args()
    chosen = [n for n in args.only.split(",") if n]
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        (work / "payload.h").write_text(payload_header(args.alternatives, args.form))
        print(f"{args.alternatives} alternatives as {args.form}, {args.opt}, headers from {args.src}")
        for name, (text, out_of_line) in units().items():
            if chosen and name not in chosen:
                continue
            figures, error = measure(work, pathlib.Path(args.src), name, text, out_of_line, args.opt)
            if figures is None:
                print(f"{name:12} failed:\n{error}", file=sys.stderr)
            else:
                print(f"{name:12} {figures[0]:8.1f} s {figures[1]:8.0f} MB", flush=True)


if __name__ == "__main__":
    main()
