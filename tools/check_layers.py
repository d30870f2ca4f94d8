#!/usr/bin/python3
"""Fails on any include in src/ that points upward in the layer graph.

Usage: check_layers.py SRC_DIR     check the tree, list every violation
       check_layers.py --self-test check the checker on small trees of its own

Each folder of src/ is one layer; a file may include headers of its own layer
and of the layers listed for it below. Tests (*_test.cpp) may also include the
test-support headers (src/testing/ and each layer's testing.h), which no other
file may include. Beyond the graph:
- Boost stays out of core and synctree, OpenSSL out of everything but the
  platform layer and the HTTP layer (its TLS client);
- the operating system's own headers and errno stay inside src/platform.
"""

import os
import re
import sys
import tempfile

# layer -> the layers it may use (its own is always allowed).
ALLOWED = {
    "core": set(),
    "platform": {"core"},
    "http": {"core", "platform"},
    "synctree": {"core", "platform"},
    "transfer": {"core", "platform", "http", "synctree"},
    "browser": {"core", "platform", "http", "synctree"},
    "syncproto": {"core", "platform", "http", "synctree", "transfer", "browser"},
    "target": {"core", "platform", "http", "synctree", "transfer", "syncproto"},
    "dashboard": {"core", "platform", "http", "synctree", "browser", "syncproto"},
    "app": {"core", "platform", "http", "synctree", "transfer", "browser", "syncproto", "target", "dashboard"},
    "testing": {"core", "platform"},
    # src/main.cpp
    "": {"core", "platform", "app"},
}

# Third-party include prefixes and the layers that may not use them.
FORBIDDEN_LIBRARIES = [
    ("boost/", {"core", "synctree", "testing"}),
    ("openssl/", {"core", "synctree", "transfer", "browser", "syncproto", "target", "dashboard", "app", "testing",
                  ""}),
]

# System headers that belong to the platform layer alone.
SYSTEM_HEADER = re.compile(
    r"^(unistd\.h|fcntl\.h|dirent\.h|signal\.h|errno\.h|poll\.h|pthread\.h|dlfcn\.h|"
    r"sys/.*|netinet/.*|arpa/.*|windows\.h|winsock2\.h|ws2tcpip\.h|io\.h|direct\.h)$",
    re.IGNORECASE)

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
ERRNO = re.compile(r"\berrno\b")


def layer_of(rel):
    parts = rel.split("/")
    return parts[0] if len(parts) > 1 else ""


def is_test(rel):
    return rel.endswith("_test.cpp")


def is_test_support(header):
    return header.startswith("testing/") or os.path.basename(header) == "testing.h"


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.DOTALL)
    text = re.sub(r"//[^\n]*", "", text)
    return re.sub(r'"(\\.|[^"\\\n])*"', '""', text)


def check_file(rel, text):
    layer = layer_of(rel)
    problems = []
    if layer not in ALLOWED:
        return [f"{rel}: folder {layer!r} is no layer of the graph"]
    allowed = ALLOWED[layer] | {layer}
    test = is_test(rel)
    test_support = layer == "testing" or is_test_support(rel)
    for number, line in enumerate(text.splitlines(), 1):
        m = INCLUDE.match(line)
        if not m:
            continue
        quoted, header = m.group(1) == '"', m.group(2)
        where = f"{rel}:{number}"
        if quoted:
            target = layer_of(header)
            if target == "":
                problems.append(f"{where}: include {header!r} without its layer folder")
            elif target not in allowed and not (target == "testing" and (test or test_support)):
                problems.append(f"{where}: {layer or 'main'} includes {header} "
                                f"({layer or 'main'} may use: {', '.join(sorted(allowed)) or 'nothing'})")
            elif is_test_support(header) and not (test or test_support):
                problems.append(f"{where}: {header} is for tests only")
            continue
        for prefix, layers in FORBIDDEN_LIBRARIES:
            if header.startswith(prefix) and layer in layers:
                problems.append(f"{where}: {layer or 'main'} includes <{header}>")
        if SYSTEM_HEADER.match(header) and layer != "platform":
            problems.append(f"{where}: <{header}> belongs to the platform layer")
    if layer != "platform":
        for number, line in enumerate(strip_comments(text).splitlines(), 1):
            if ERRNO.search(line):
                problems.append(f"{rel}:{number}: errno outside the platform layer")
    return problems


def check_tree(src):
    problems = []
    for folder, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            with open(path, encoding="utf-8", errors="replace") as f:
                problems += check_file(rel, f.read())
    return problems


def self_test():
    cases = [
        # (files, expected number of problems)
        ({"core/a.h": '#include "core/b.h"\n', "transfer/t.cpp": '#include "synctree/s.h"\n'}, 0),
        ({"synctree/s.h": '#include "transfer/stage.h"\n'}, 1),
        ({"http/o.cpp": '#include "browser/x.h"\n#include "app/y.h"\n'}, 2),
        ({"core/log.cpp": '#include "platform/system.h"\n'}, 1),
        ({"browser/x.cpp": '#include "testing/files.h"\n'}, 1),
        ({"browser/x_test.cpp": '#include "testing/files.h"\n#include "http/testing.h"\n'}, 0),
        ({"synctree/s.cpp": "#include <boost/asio.hpp>\n"}, 1),
        ({"browser/x.cpp": "#include <unistd.h>\n#include <sys/stat.h>\n"}, 2),
        ({"platform/fs_posix.cpp": "#include <unistd.h>\nint e = errno;\n"}, 0),
        ({"http/s.cpp": "// errno is no concern here\nint e = errno;\nconst char* t = \"errno\";\n"}, 1),
        ({"x.cpp": '#include "app/startup.h"\n', "misc/y.cpp": ""}, 1),
    ]
    failed = 0
    for files, want in cases:
        with tempfile.TemporaryDirectory() as root:
            for rel, text in files.items():
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
            got = check_tree(root)
            if len(got) != want:
                failed += 1
                print(f"FAIL {sorted(files)}: want {want} problems, got {got}")
    print("self-test:", "failed" if failed else "passed")
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__)
        return 2
    problems = check_tree(argv[1])
    for p in problems:
        print(p)
    print(f"{len(problems)} include problems" if problems else "layers: every include points down or sideways")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
