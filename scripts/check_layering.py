#!/usr/bin/env python3
"""Holds the source tree to the dependency order written in src/README.md.

Each subsystem folder of src/ may include headers of the folders listed
before it there, never of one listed after it: that would be an arrow up,
and two such arrows make a cycle. Prints every offending include and exits 1.
"""
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent
src = root / "src"
readme = (src / "README.md").read_text(encoding="utf-8")
order = re.findall(r"(?m)^- \*\*([a-z_]+)\*\*", readme)
rank = {name: i for i, name in enumerate(order)}

folders = sorted(p.name for p in src.iterdir() if p.is_dir())
problems = [f"src/{f}/ is not in the order of src/README.md" for f in folders if f not in rank]
problems += [f"src/README.md lists {n}, which has no folder" for n in order if n not in folders]

include = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/')
for folder in folders:
    if folder not in rank:
        continue
    for file in sorted((src / folder).rglob("*")):
        if file.suffix not in (".h", ".cpp", ".hpp", ".cc"):
            continue
        for number, line in enumerate(file.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = include.match(line)
            if not m or m.group(1) == folder or m.group(1) not in rank:
                continue
            if rank[m.group(1)] > rank[folder]:
                problems.append(f"{file.relative_to(root)}:{number}: {folder} includes {m.group(1)}, "
                                f"which src/README.md places after it")

for p in problems:
    print(p)
if problems:
    sys.exit(1)
print(f"layering: {len(folders)} subsystems follow the order of src/README.md")
