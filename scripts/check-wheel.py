"""Checks an installed quorvex wheel: a short query runs, and every shared
library the module loads, apart from the C runtime the manylinux baseline
guarantees (glibc, libstdc++, libgcc_s), resolves to a copy inside the
installed wheel. Run it with the interpreter of a venv that holds only the
wheel, from a directory without a quorvex module of its own."""

import os
import re
import subprocess
import sys

import quorvex

# The libraries manylinux lets a wheel take from the system.
BASELINE = re.compile(
    r"^(linux-vdso|ld-linux[-\w.]*|libc|libm|libdl|librt|libpthread|libresolv|libutil"
    r"|libstdc\+\+|libgcc_s)\.so(\.\d+)*$")


def main() -> int:
    module = os.path.realpath(quorvex.__file__)
    site = os.path.dirname(module)
    if os.path.commonpath([site, sys.prefix]) != sys.prefix:
        print(f"quorvex was imported from {module}, not from the venv {sys.prefix}")
        return 1

    graph = quorvex.Graph([quorvex.Constant("link", "(a: *) -> (b: *)")])
    graph.query().create("(p:Person)-[e]->(c:City)").execute()
    graph.query().match("(p:Person)").set("p", {"name": "Ada"}).execute()
    rows = graph.query().match("(p:Person)-[e]->(c)").return_("p", "e", "c")
    if len(rows) != 1 or str(rows[0]["e"].type()) != "(Person -> City)":
        print(f"unexpected query result: {list(rows)!r}")
        return 1

    ldd = subprocess.run(["ldd", module], capture_output=True, text=True, check=True).stdout
    faults = []
    bundled = 0
    for line in ldd.splitlines():
        line = line.strip()
        name = line.split()[0]
        path = line.split("=>", 1)[1].split("(")[0].strip() if "=>" in line else ""
        if BASELINE.match(os.path.basename(name)):
            continue
        if not path or path == "not found":
            faults.append(f"{name}: not found")
        elif os.path.commonpath([os.path.realpath(path), site]) != site:
            faults.append(f"{name}: resolves outside the wheel, to {path}")
        else:
            bundled += 1
    if faults:
        print("\n".join(faults))
        return 1
    print(f"wheel ok: query ran, {bundled} bundled libraries, none from the system beyond the baseline")
    return 0


if __name__ == "__main__":
    sys.exit(main())
