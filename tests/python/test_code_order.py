"""The module's code lies in the order of src/interface/code_order.txt: the functions
serve runs form one block of the text, so a long-lived serve maps only that block."""

import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
ORDER = ROOT / "src" / "interface" / "code_order.txt"
# The installed module is stripped; the build tree scripts/test installs it
# from keeps its symbol table.
BUILT = sorted((ROOT / "build" / "main").glob("_vesk_core*.so"))


def listed_functions() -> list[str]:
    return [line for line in ORDER.read_text().splitlines() if line and not line.startswith("#")]


def text_functions(module: str) -> dict[str, list[int]]:
    """name -> the addresses of the functions of that name in the module's .text."""
    table = subprocess.run(["objdump", "-t", module], check=True, capture_output=True, text=True).stdout
    found: dict[str, list[int]] = {}
    for line in table.splitlines():
        # "address flags section size name"; the flags hold " F " for a function.
        fields = line.split()
        if len(fields) >= 5 and " F .text\t" in line:
            found.setdefault(fields[-1], []).append(int(fields[0], 16))
    return found


@pytest.mark.skipif(shutil.which("objdump") is None, reason="objdump (binutils) is not installed")
@pytest.mark.skipif(not BUILT, reason="no module in build/main (scripts/test builds it there)")
def test_the_listed_functions_form_one_block_in_their_order():
    functions = text_functions(str(BUILT[0]))
    assert functions, f"{BUILT[0]} has no symbol table"
    listed = listed_functions()
    present = [name for name in listed if name in functions]
    # A list that has gone stale (most names renamed or gone) no longer lays out
    # what serve runs: write it again with scripts/code_order.py.
    assert len(present) >= len(listed) // 2, f"only {len(present)} of {len(listed)} listed functions are in the module"

    # Another name of a listed function (a complete-object constructor is an
    # alias of the base-object one) shares its address.
    listed_addresses = {a for name in present for a in functions[name]}
    lo, hi = min(listed_addresses), max(listed_addresses)
    inside = sorted(name for name, addresses in functions.items()
                    if any(lo < a < hi and a not in listed_addresses for a in addresses))
    assert inside == [], (f"{len(inside)} functions serve does not run lie among those it runs, e.g. {inside[:3]}: "
                          "was the module linked by lld with the list (CMakeLists.txt)?")

    # Within the block, in the list's order (a name held by several local
    # functions places all of them at its rank; the first one stands for it).
    firsts = [min(functions[name]) for name in present]
    out_of_order = sum(1 for a, b in zip(firsts, firsts[1:]) if b < a)
    assert out_of_order <= len(present) // 100, f"{out_of_order} listed functions are out of the list's order"
