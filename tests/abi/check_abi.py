#!/usr/bin/python3
"""The shared library exports exactly the korvic_ functions of the public
header, unmangled, each in the symbol version node KORVIC_1.0, carries the
SONAME libkorvic.so.1, and needs nothing at run time but libc: every symbol it
leaves to the dynamic linker is libc's (versioned GLIBC_) or one of the weak
hooks every toolchain emits, so no name of the libsodium linked inside can
bind to another copy in the process; it and the tool
given as the third argument are built hardened: full RELRO (GNU_RELRO and
BIND_NOW) and stack canaries."""
import re
import subprocess
import sys

lib, header = sys.argv[1], sys.argv[2]
hardened = [lib] + sys.argv[3:]
declared = set(re.findall(r'KORVIC_API[^;(]*?\b(korvic_\w+)\s*\(', open(header).read()))
fails = []
if len(declared) != 79:
    fails.append(f"header declares {len(declared)} functions, expected 79 (the 28, the ten added beside them and the 41 session calls)")

out = subprocess.run(["nm", "-D", "--defined-only", lib], capture_output=True, text=True, check=True).stdout
VERSION_NODE = "KORVIC_1.0"
exported = set()
unversioned = []
for line in out.splitlines():
    parts = line.split()
    if len(parts) != 3:
        continue
    kind, name = parts[1], parts[2]
    if kind == "A" and name == VERSION_NODE:
        continue                     # the version node's own absolute symbol
    if kind not in "TDBRVWiu":
        continue
    base, _, version = name.partition("@")
    exported.add(base)
    if base.startswith("korvic_") and version.lstrip("@") != VERSION_NODE:
        unversioned.append(name)
exported -= {"_init", "_fini"}
extra = sorted(s for s in exported if not s.startswith("korvic_"))
if extra:
    fails.append("exported symbols other than korvic_: " + ", ".join(extra[:20]))
missing = sorted(declared - exported)
if missing:
    fails.append("declared but not exported: " + ", ".join(missing))
undeclared = sorted(s for s in exported if s.startswith("korvic_") and s not in declared)
if undeclared:
    fails.append("exported but not declared: " + ", ".join(undeclared))

if unversioned:
    fails.append(f"exported without the version {VERSION_NODE}: " + ", ".join(sorted(unversioned)[:10]))

dyn = subprocess.run(["readelf", "-d", lib], capture_output=True, text=True, check=True).stdout
soname = re.findall(r'\(SONAME\).*\[(.+?)\]', dyn)
if soname != ["libkorvic.so.1"]:
    fails.append(f"SONAME is {soname}, expected ['libkorvic.so.1']")
needed = re.findall(r'\(NEEDED\).*\[(.+?)\]', dyn)
bad = [n for n in needed if not re.match(r'^libc\.so', n)]
if bad:
    fails.append("NEEDED entries other than libc: " + ", ".join(bad))

und = subprocess.run(["nm", "-D", "--undefined-only", lib], capture_output=True, text=True, check=True).stdout
cxx = [l.split()[-1] for l in und.splitlines() if re.search(r'_Z|__cxa_(?!finalize)|__gxx', l)]
if cxx:
    fails.append("C++ runtime symbols needed: " + ", ".join(cxx[:10]))
TOOLCHAIN_WEAK = {"_ITM_deregisterTMCloneTable", "_ITM_registerTMCloneTable", "__gmon_start__"}
foreign = []
for l in und.splitlines():
    name = l.split()[-1]
    if "@GLIBC_" in name or name in TOOLCHAIN_WEAK:
        continue
    foreign.append(name)
if foreign:
    fails.append("left to the dynamic linker but not libc's: " + ", ".join(foreign[:10]))

# Full RELRO: the relocations are resolved at load time (BIND_NOW, or NOW in
# FLAGS_1) and the segment that holds them is read-only after (GNU_RELRO).
for path in hardened:
    phdrs = subprocess.run(["readelf", "-lW", path], capture_output=True, text=True, check=True).stdout
    dyn_h = subprocess.run(["readelf", "-dW", path], capture_output=True, text=True, check=True).stdout
    if "GNU_RELRO" not in phdrs:
        fails.append(f"{path}: no GNU_RELRO segment")
    if not re.search(r'\(BIND_NOW\)|\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b', dyn_h):
        fails.append(f"{path}: not linked with -z now (no BIND_NOW)")
    syms = subprocess.run(["nm", "-D", "--undefined-only", path], capture_output=True, text=True,
                          check=True).stdout
    if "__stack_chk_fail" not in syms:
        fails.append(f"{path}: no stack protector (__stack_chk_fail not referenced)")

for f in fails:
    print("FAIL:", f)
print(f"{len(exported)} exported, SONAME={soname}, NEEDED={needed}")
sys.exit(1 if fails else 0)
