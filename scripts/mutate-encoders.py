#!/usr/bin/env python3
"""Plants one change at a time in the encoders and the start arithmetic of the USB families and
sees whether the family's driver tests notice.

For every function of hwlib/drivers/<f>/protocol_<f>.{h,cpp} and the start arithmetic files
(start_<f>.cpp, startplan_<f>.cpp), it plants up to --per-function changes: an operator flipped
(< and <=, + and -, | and &, ...) or an integer constant moved by one. After each change it
rebuilds that family's driver test program and runs it; a failing test, a crash or a hang
catches the change, a passing run lets it survive, a change that does not compile is not counted.
Each file is restored with `git checkout` after its change, so the sources must be committed
first; the script refuses to start otherwise.

Not part of CI: a sweep rebuilds a unity batch of the library and relinks one test program once
per change (about half a minute each, -j 3), in the release tree by default (configured with the
release preset when it is missing); nothing else may build in that tree meanwhile.

  scripts/mutate-encoders.py [--families qj3,qj6] [--per-function 1] [--only REGEX] [--list]
                             [--build-dir DIR] [--report FILE]
"""
import argparse
import os
import re
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FAMILIES = ["qj2", "qj3", "qj6", "qj9", "qp2"]
SOURCE_KINDS = ["protocol_{f}.h", "protocol_{f}.cpp", "start_{f}.cpp", "startplan_{f}.cpp"]

OPERATOR_FLIPS = [
    (" <= ", " < "), (" >= ", " > "), (" < ", " <= "), (" > ", " >= "),
    (" == ", " != "), (" != ", " == "), (" && ", " || "), (" || ", " && "),
    (" << ", " >> "), (" >> ", " << "), (" + ", " - "), (" - ", " + "),
    (" * ", " / "), (" / ", " * "), (" % ", " * "), (" | ", " & "), (" & ", " | "),
    (" ^ ", " | "), (" += ", " -= "), (" -= ", " += "), (" |= ", " &= "),
]
LITERAL = re.compile(r"(?<![\w.])(0x[0-9A-Fa-f]+|\d+)(u|U|ull|ULL|ul|UL)?(?![\w.])")


def run(cmd, **kw):
    return subprocess.run(cmd, cwd=ROOT, text=True, capture_output=True, **kw)


def blank_comments_and_strings(text):
    """The text with comments, string and character literals replaced by spaces (same length)."""
    out = list(text)
    i, n = 0, len(text)
    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i)
            j = n if j < 0 else j + 2
        elif text[i] in "\"'":
            q, j = text[i], i + 1
            while j < n and text[j] != q:
                j += 2 if text[j] == "\\" else 1
            j += 1
        else:
            i += 1
            continue
        for k in range(i, min(j, n)):
            if out[k] != "\n":
                out[k] = " "
        i = j
    return "".join(out)


def functions(text):
    """(name, body start, body end) of each function body: a line holding only '{' (or one that
    ends an inline header definition) up to its matching '}'."""
    clean = blank_comments_and_strings(text)
    found = []
    for m in re.finditer(r"^(?P<indent>[ ]*)\{\n", clean, re.M):
        start = m.end()
        depth, i = 1, start
        while i < len(clean) and depth:
            if clean[i] == "{":
                depth += 1
            elif clean[i] == "}":
                depth -= 1
            i += 1
        head = clean[max(0, m.start() - 400):m.start()]
        names = re.findall(r"([A-Za-z_][\w:~]*)\s*\(", head)
        if not names or re.search(r"\b(namespace|struct|class|enum)\b[^;{}()]*$", head):
            continue
        name = names[0] if "(" in head else "?"
        # The first identifier followed by '(' after the last statement end is the name.
        tail = re.split(r"[;}]", head)[-1]
        tail_names = re.findall(r"([A-Za-z_][\w:~]*)\s*\(", tail)
        if tail_names:
            name = tail_names[0]
        if name in ("if", "for", "while", "switch", "catch", "return"):
            continue
        found.append((name, start, i - 1))
    # Nested bodies (lambdas written on their own '{' line) belong to their function.
    outer = []
    for f in found:
        if not any(o[1] <= f[1] and f[2] <= o[2] for o in found if o is not f):
            outer.append(f)
    return outer


def candidates(text, start, end):
    clean = blank_comments_and_strings(text)
    body = clean[start:end]
    ops, lits = [], []
    for pos in range(len(body)):
        for old, new in OPERATOR_FLIPS:
            if body.startswith(old, pos):
                # A template's closing '>' or a pointer '*' has no spaces on both sides in this
                # tree's format, so what matches is a binary operator.
                ops.append((start + pos, old, new))
                break
    for m in LITERAL.finditer(body):
        line_start = body.rfind("\n", 0, m.start()) + 1
        line = body[line_start:body.find("\n", m.start())]
        if "#" in line or "static_assert" in line:
            continue
        value = int(m.group(1), 0)
        lits.append((start + m.start(1), m.group(1), hex(value + 1) if m.group(1).startswith("0x") else str(value + 1)))
    return ops, lits


def spread(items, count):
    if count <= 0 or not items:
        return []
    if len(items) <= count:
        return items
    return [items[(2 * k + 1) * len(items) // (2 * count)] for k in range(count)]


def plan(files, per_function):
    mutants = []
    for path in files:
        text = open(os.path.join(ROOT, path)).read()
        for name, start, end in functions(text):
            ops, lits = candidates(text, start, end)
            n_ops = (per_function + 1) // 2 if lits else per_function
            chosen = spread(ops, n_ops)
            chosen += spread(lits, per_function - len(chosen))
            for at, old, new in chosen:
                line = text.count("\n", 0, at) + 1
                mutants.append({"file": path, "function": name, "at": at, "old": old, "new": new, "line": line})
    return mutants


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--families", default=",".join(FAMILIES))
    ap.add_argument("--per-function", type=int, default=1)
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--timeout", type=int, default=300, help="seconds a test run may take")
    ap.add_argument("--list", action="store_true", help="only list the planned changes")
    ap.add_argument("--only", default="", help="regex on file:function to restrict the sweep")
    ap.add_argument("--report", default="")
    args = ap.parse_args()

    targets = {}
    for f in args.families.split(","):
        files = [os.path.join("hwlib", "drivers", f, k.format(f=f)) for k in SOURCE_KINDS]
        targets[f] = [p for p in files if os.path.exists(os.path.join(ROOT, p))]

    all_files = [p for fs in targets.values() for p in fs]
    dirty = run(["git", "status", "--porcelain", "--"] + all_files).stdout.strip()
    if dirty and not args.list:
        sys.exit("commit or stash these first (they are restored by git checkout):\n" + dirty)

    if not args.list and not os.path.exists(os.path.join(args.build_dir, "build.ninja")):
        r = run(["cmake", "--preset", "release", "-B", args.build_dir])
        if r.returncode:
            sys.exit(r.stdout + r.stderr)

    results = []
    only = re.compile(args.only) if args.only else None
    for family, files in targets.items():
        program = "drivers_%s_tests" % family
        mutants = [m for m in plan(files, args.per_function)
                   if not only or only.search(m["file"] + ":" + m["function"])]
        if args.list:
            for m in mutants:
                print("%s:%d %s: '%s' -> '%s'" % (m["file"], m["line"], m["function"], m["old"].strip(), m["new"].strip()))
            continue
        build = ["cmake", "--build", args.build_dir, "-j", "3", "--target", program]
        r = run(build)
        if r.returncode:
            sys.exit("the unchanged tree does not build:\n" + r.stdout[-4000:])
        binary = os.path.join(args.build_dir, "bin", program)
        if not os.path.exists(binary):
            found = run(["find", args.build_dir, "-name", program, "-type", "f"]).stdout.split()
            binary = found[0]
        for m in mutants:
            path = os.path.join(ROOT, m["file"])
            text = open(path).read()
            assert text[m["at"]:m["at"] + len(m["old"])] == m["old"]
            open(path, "w").write(text[:m["at"]] + m["new"] + text[m["at"] + len(m["old"]):])
            t0 = time.time()
            try:
                b = run(build)
                if b.returncode:
                    verdict = "not compiled"
                else:
                    try:
                        t = run([binary, "--gtest_fail_fast", "--gtest_brief=1"], timeout=args.timeout)
                        verdict = "caught" if t.returncode else "survived"
                        if t.returncode:
                            failed = re.findall(r"\[  FAILED  \] (\S+)", t.stdout)
                            m["by"] = failed[0] if failed else "exit %d" % t.returncode
                    except subprocess.TimeoutExpired:
                        verdict = "caught"
                        m["by"] = "time-out"
            finally:
                run(["git", "checkout", "--", m["file"]])
            m["verdict"] = verdict
            results.append(m)
            print("%-9s %s:%d %s: '%s' -> '%s' %s (%.0f s)" % (
                verdict, m["file"], m["line"], m["function"], m["old"].strip(), m["new"].strip(), m.get("by", ""),
                time.time() - t0), flush=True)
        run(build)  # leaves the tree built from the restored sources

    if args.list:
        return
    status = run(["git", "status", "--porcelain", "--"] + all_files).stdout.strip()
    if status:
        sys.exit("sources not restored:\n" + status)
    counted = [m for m in results if m["verdict"] != "not compiled"]
    caught = [m for m in counted if m["verdict"] == "caught"]
    summary = "%d changes planted, %d compiled, %d caught, %d survived" % (
        len(results), len(counted), len(caught), len(counted) - len(caught))
    print(summary)
    if args.report:
        with open(args.report, "w") as out:
            for m in results:
                out.write("%s\t%s:%d\t%s\t'%s' -> '%s'\t%s\n" % (
                    m["verdict"], m["file"], m["line"], m["function"], m["old"].strip(), m["new"].strip(),
                    m.get("by", "")))
            out.write(summary + "\n")


if __name__ == "__main__":
    main()
