#!/usr/bin/env python3
"""Derives the runtime's linker script from the installed ld's default i386pe script.

The first output section becomes `.axbe`: it starts with the title region
(`xbe_region`, placed there by its section attribute) and also takes the code,
.data and .rdata, so the whole thing is one RWX section at 0x11000.
Usage: gen_ldscript.py <ld> <output>
"""
import re
import subprocess
import sys


def section_body(script, name):
    """Returns (start, end, body) of output section `name` (`.data BLOCK(...) : { ... }`)."""
    m = re.search(r"^\s*%s\s[^\n]*:\s*\n\s*\{" % re.escape(name), script, re.M)
    if not m:
        raise SystemExit("gen_ldscript: no output section %s in the default script" % name)
    depth, i = 1, m.end()
    while depth:
        c = script[i]
        depth += c == "{"
        depth -= c == "}"
        i += 1
    return m.start(), i, script[m.end():i - 1]


def main():
    ld, out = sys.argv[1], sys.argv[2]
    text = subprocess.run([ld, "--verbose"], check=True, capture_output=True, text=True).stdout
    parts = text.split("=" * 50)
    if len(parts) < 3:
        raise SystemExit("gen_ldscript: cannot find the default script in `ld --verbose`")
    script = parts[1]

    # Pull .data and .rdata bodies out (last first so offsets stay valid).
    s_r, e_r, rdata = section_body(script, ".rdata")
    script = script[:s_r] + script[e_r:]
    s_d, e_d, data = section_body(script, ".data")
    script = script[:s_d] + script[e_d:]

    s_t, e_t, body = section_body(script, ".text")
    head = script[s_t:e_t - len(body) - 1]
    head = head.replace(".text", ".axbe", 1)
    merged = (head + "\n    KEEP (*(.axbe))\n" + body +
              "\n    /* .data folded in */\n" + data +
              "\n    /* .rdata folded in (last, for the pseudo-reloc list symbols that follow) */\n" +
              rdata + "\n  }")
    script = script[:s_t] + merged + script[e_t:]

    asserts = """
ASSERT(ADDR(.axbe) == 0x11000, "the .axbe section must start at 0x11000")
ASSERT(_xbe_region == 0x11000, "xbe_region must be the first thing in .axbe")
ASSERT(SIZEOF(.axbe) > 0x49F000, "the .axbe section must hold the whole title region")
"""
    with open(out, "w") as f:
        f.write(script.strip() + "\n" + asserts)


if __name__ == "__main__":
    main()
