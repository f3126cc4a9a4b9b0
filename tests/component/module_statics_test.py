"""The Linux backend's module takes the program's copy of every static of the project's own.

Each variable of the project (data, guard variables, vtables and type information in the quelvo
namespace) that the module defines and the program defines as well must be in the program's
dynamic symbol table: the module's references then bind to the program's copy, and the process has
one clock service, one log and one of each SCREAMING_SNAKE global.
usage: module_statics_test.py <program> <module>"""
import subprocess
import sys


def symbols(path, *flags):
    out = subprocess.run(["nm", "--defined-only", *flags, path], check=True, capture_output=True,
                         text=True, timeout=120).stdout
    found = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            found[parts[2]] = parts[1]
    return found


program, module = sys.argv[1], sys.argv[2]
# Variables (not functions): initialised or zeroed data, weak and unique objects.
module_vars = {name for name, kind in symbols(module, "-D").items()
               if kind in "BDVu" and "6quelvo" in name}
program_all = symbols(program)
program_exported = symbols(program, "-D")
twice = sorted(name for name in module_vars if name in program_all and name not in program_exported)
if not module_vars:
    sys.exit(f"{module} defines no variable of the project; is it the backend's module?")
if twice:
    demangled = subprocess.run(["c++filt"], input="\n".join(twice), capture_output=True, text=True,
                               timeout=60).stdout
    sys.exit("two copies in one process: the module defines these and the program does not "
             "export its own:\n" + demangled)
print(f"{len(module_vars)} variables of the module bind to the program's copy where it has one")
