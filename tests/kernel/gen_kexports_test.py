#!/usr/bin/env python3
"""The export-list generator refuses malformed lists and emits every row."""
import os
import subprocess
import sys
import tempfile

GEN = sys.argv[1]

GOOD = """\
# comment
1   AvGetSavedDataAddress  std   0  value    impl
160 KfRaiseIrql            fast  1  value    default
8   DbgPrint               cdecl 0  status   impl
289 RtlInitAnsiString      std   2  none     host
156 KeTickCount            data  u32
324 XboxKrnlVersion        data  u16[4]
"""

BAD = [
    ("duplicate ordinal", "1 A std 0 value impl\n1 B std 0 value impl\n", "ordinal 1 already"),
    ("duplicate name", "1 A std 0 value impl\n2 A std 0 value impl\n", "export A already"),
    ("unknown form", "1 A pascal 0 value impl\n", "form must be"),
    ("unknown state", "1 A std 0 value maybe\n", "state must be"),
    ("cdecl with a count", "8 DbgPrint cdecl 2 status impl\n", "ARGS must be 0"),
    ("missing column", "1 A std 0 value\n", "a function export is"),
    ("bad data type", "156 KeTickCount data u64\n", "bad data type"),
    ("empty array", "156 KeTickCount data u8[0]\n", "bad data type"),
    ("ordinal zero", "0 A std 0 value impl\n", "out of range"),
]


def run(text, d):
    lst = os.path.join(d, "exports.list")
    with open(lst, "w") as f:
        f.write(text)
    p = subprocess.run([sys.executable, GEN, lst, os.path.join(d, "ktable.gen"), os.path.join(d, "k.h")],
                       capture_output=True, text=True)
    return p


def main():
    fails = []
    with tempfile.TemporaryDirectory() as d:
        p = run(GOOD, d)
        if p.returncode != 0:
            fails.append("good list refused: " + p.stderr)
        else:
            table = open(os.path.join(d, "ktable.gen")).read()
            header = open(os.path.join(d, "k.h")).read()
            for want in ['{1, "AvGetSavedDataAddress", (void*)&xk_AvGetSavedDataAddress}',
                         "uint32_t __stdcall xk_AvGetSavedDataAddress(void);",
                         '{160, "KfRaiseIrql", (void*)&kd_KfRaiseIrql}',
                         "uint32_t __fastcall kd_KfRaiseIrql(uint32_t a0)",
                         "uint32_t __cdecl xk_DbgPrint(const char*, ...);",
                         '{289, "RtlInitAnsiString", (void*)&kd_RtlInitAnsiString}',
                         '"RtlInitAnsiString",',
                         "extern uint16_t xv_XboxKrnlVersion[4];",
                         "{0, nullptr, nullptr},",
                         "const int g_kernel_export_count = 6;"]:
                if want not in table:
                    fails.append("table lacks: " + want)
            for want in ["#define kord_KfRaiseIrql 160", "typedef u32(KFAST* kimp_KfRaiseIrql)(karg);",
                         "typedef u32(KCDECL* kimp_DbgPrint)(const char*, ...);",
                         "typedef volatile u16* kimp_XboxKrnlVersion;"]:
                if want not in header:
                    fails.append("header lacks: " + want)
        for what, text, msg in BAD:
            p = run(text, d)
            if p.returncode == 0 or msg not in p.stderr:
                fails.append("%s: rc %d, stderr %r" % (what, p.returncode, p.stderr))
    for f in fails:
        print("FAILED:", f)
    return 1 if fails else 0


if __name__ == "__main__":
    sys.exit(main())
