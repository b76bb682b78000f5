#!/usr/bin/python3
"""Writes the table of the standard MIB objects that the device's catalogue
carries: one line per object with its name, OID, base syntax and maximum
access, sorted by OID.

The modules are read as text from Debian's python3-pysnmp4 and
python3-pysnmp4-mibs (some of them do not import under Debian's pyasn1).
Each object is one line there:
    name = MibScalar((oid), syntax).setMaxAccess("...")
or the same with MibTableColumn.  A textual convention is followed to the
base type it refines.

Usage: scripts/mib_objects.py [output]   (default: standard output)
"""
import os
import re
import sys

PYSNMP = "/usr/lib/python3/dist-packages/pysnmp/smi/mibs"
PYSNMP_MIBS = "/usr/lib/python3/dist-packages/pysnmp_mibs"

# (module file, the OID prefixes of the objects taken from it)
MODULES = [
    (f"{PYSNMP}/SNMPv2-MIB.py", ["1.3.6.1.2.1.1.", "1.3.6.1.2.1.11."]),
    (f"{PYSNMP}/RFC1213-MIB.py", ["1.3.6.1.2.1.3.", "1.3.6.1.2.1.4.", "1.3.6.1.2.1.5.",
                                  "1.3.6.1.2.1.6.", "1.3.6.1.2.1.7."]),
    (f"{PYSNMP_MIBS}/IF-MIB.py", ["1.3.6.1.2.1.2."]),
    (f"{PYSNMP_MIBS}/EtherLike-MIB.py", ["1.3.6.1.2.1.10.7."]),
    (f"{PYSNMP_MIBS}/HOST-RESOURCES-MIB.py", ["1.3.6.1.2.1.25."]),
    (f"{PYSNMP_MIBS}/Printer-MIB.py", ["1.3.6.1.2.1.43."]),
]
# Modules read only for the textual conventions they define.
CONVENTIONS = [f"{PYSNMP}/SNMPv2-TC.py", f"{PYSNMP}/SNMPv2-SMI.py",
               f"{PYSNMP_MIBS}/IANA-PRINTER-MIB.py", f"{PYSNMP_MIBS}/IANA-CHARSET-MIB.py",
               f"{PYSNMP_MIBS}/IANAifType-MIB.py", f"{PYSNMP_MIBS}/HOST-RESOURCES-TYPES.py"]

BASES = {
    "Integer": "INTEGER", "Integer32": "INTEGER", "OctetString": "OCTET STRING",
    "ObjectIdentifier": "OBJECT IDENTIFIER", "Counter32": "Counter32", "Counter64": "Counter64",
    "Gauge32": "Gauge32", "Unsigned32": "Gauge32", "TimeTicks": "TimeTicks",
    "IpAddress": "IpAddress", "Bits": "BITS",
    # RFC 1155's NetworkAddress is a choice whose only member is IpAddress.
    "NetworkAddress": "IpAddress",
}
ACCESS = {"readonly": "read-only", "readwrite": "read-write", "readcreate": "read-create",
          "noaccess": "not-accessible", "notifyonly": "accessible-for-notify"}

OBJECT = re.compile(r'^(\w+) = (?:MibScalar|MibTableColumn)\(\(([\d, ]+)\), (\w+)\(.*'
                    r'\.setMaxAccess\("(\w+)"\)')
CLASS = re.compile(r'^class (\w+)\(([\w, ]+)\):')
ASSIGN = re.compile(r'^(\w+) = (\w+)\b')


def conventions(paths):
    refines = {}
    for path in paths:
        with open(path, encoding="utf-8") as f:
            for line in f:
                m = CLASS.match(line)
                if m:
                    parents = [p.strip() for p in m.group(2).split(",")]
                    parents = [p for p in parents if p not in ("TextualConvention", "object")]
                    if parents:
                        refines.setdefault(m.group(1), parents[-1])
    return refines


def base(syntax, refines):
    seen = set()
    while syntax not in BASES:
        if syntax in seen or syntax not in refines:
            raise SystemExit(f"mib_objects: no base type for {syntax}")
        seen.add(syntax)
        syntax = refines[syntax]
    return BASES[syntax]


def main():
    refines = conventions(CONVENTIONS + [m for m, _ in MODULES])
    rows = {}
    for path, prefixes in MODULES:
        with open(path, encoding="utf-8") as f:
            for line in f:
                m = OBJECT.match(line)
                if not m:
                    continue
                oid = ".".join(s.strip() for s in m.group(2).split(","))
                if not any((oid + ".").startswith(p) for p in prefixes):
                    continue
                rows[oid] = (m.group(1), oid, base(m.group(3), refines), ACCESS[m.group(4)])
    key = lambda oid: [int(s) for s in oid.split(".")]
    lines = ["# name\toid\tsyntax\taccess\n"]
    lines += ["\t".join(rows[oid]) + "\n" for oid in sorted(rows, key=key)]
    out = open(sys.argv[1], "w", encoding="utf-8") if len(sys.argv) > 1 else sys.stdout
    out.writelines(lines)


if __name__ == "__main__":
    main()
