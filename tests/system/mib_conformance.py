#!/usr/bin/python3
"""Checks a walk of the device's MIB against the standard definitions.

The walk is net-snmp's snmpwalk output with numeric objects, numeric
enumerations, raw time ticks and octets in hex (`-On -Oe -Ot -Ox`).  Every
object of MIB-II (RFC1213-MIB), the system group (SNMPv2-MIB), Host
Resources (HOST-RESOURCES-MIB), the Printer MIB (Printer-MIB with
IANA-PRINTER-MIB's conventions) and the PWG Port Monitor MIB
(data/ppm_objects.tsv) is checked for:

- its type, its enumeration or range, and the shape of its index;
- every accessible column of a table row that appears at all;
- index objects that name rows which exist: prtChannelIfIndex,
  ppmPrinterHrDeviceIndex, ppmPortPrtChannelIndex, the supplies' marker and
  colorant, the default and reference indexes of the general group, and the
  channel's languages (the job control language must be PJL, the default
  page language another one).

The modules come from Debian's python3-pysnmp4 and python3-pysnmp4-mibs and
are loaded under /usr/bin/python3 (the interfaces group from IF-MIB, whose
ifTable RFC1213-MIB imports).

Usage: mib_conformance.py WALK           prints the problems; status 1 if any
       mib_conformance.py --syntax OUT   writes the syntax table the MIB fuzz
                                         target compiles in (C++ rows)
"""
import os
import re
import sys

from pysnmp.smi import builder

PYSNMP_MIBS = "/usr/lib/python3/dist-packages/pysnmp_mibs"
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PPM_TABLE = os.path.join(REPO, "data", "ppm_objects.tsv")

# (module, the OID prefixes checked from it)
MODULES = [
    ("SNMPv2-MIB", ["1.3.6.1.2.1.1."]),
    # RFC1213-MIB takes its interfaces group from IF-MIB, whose ifTable has
    # the same columns 1-22.
    ("IF-MIB", ["1.3.6.1.2.1.2."]),
    ("RFC1213-MIB", ["1.3.6.1.2.1.3.", "1.3.6.1.2.1.4.", "1.3.6.1.2.1.5.", "1.3.6.1.2.1.6.",
                     "1.3.6.1.2.1.7."]),
    ("HOST-RESOURCES-MIB", ["1.3.6.1.2.1.25."]),
    ("Printer-MIB", ["1.3.6.1.2.1.43."]),
]
PPM_ROOT = "1.3.6.1.4.1.2699.1.2."
CHECKED = [p for _, ps in MODULES for p in ps] + [PPM_ROOT]

# Base kinds: the type word net-snmp prints for each.
KINDS = {"INTEGER": {"INTEGER"}, "OCTETS": {"STRING", "Hex-STRING", ""},
         "OID": {"OID"}, "Counter32": {"Counter32"}, "Gauge32": {"Gauge32"},
         "TimeTicks": {"Timeticks"}, "IpAddress": {"IpAddress"}}


def kind_of(syntax):
    names = [c.__name__ for c in type(syntax).__mro__]
    for name, kind in (("Counter32", "Counter32"), ("Gauge32", "Gauge32"),
                       ("Unsigned32", "Gauge32"), ("TimeTicks", "TimeTicks"),
                       ("IpAddress", "IpAddress"), ("NetworkAddress", "IpAddress"),
                       ("ObjectIdentifier", "OID"), ("OctetString", "OCTETS"),
                       ("Bits", "OCTETS"), ("Integer", "INTEGER")):
        if name in names:
            return kind
    raise ValueError(f"no kind for {names}")


class Column:
    """One scalar or column: its name, kind, a check of a value, whether it
    is accessible, and for a column the entry (table row) it belongs to."""

    def __init__(self, name, oid, kind, accessible, check, entry=None, limits=None):
        self.name, self.oid, self.kind = name, oid, kind
        self.accessible, self.check, self.entry = accessible, check, entry
        self.limits = limits or []  # (low, high) ranges or sizes, or enumerations


class Entry:
    """A table row type: its columns and the kinds of its index objects
    ("int", "ip" for four sub-identifiers, "netaddr" for 1 and four)."""

    def __init__(self, oid, indexes):
        self.oid, self.indexes, self.columns = oid, indexes, []


def pysnmp_limits(syntax):
    """The ranges (lo, hi) or enumerations of a syntax, for the compiled-in
    table: ("range", [(lo, hi)...]), ("enum", [values]), ("size", [(lo, hi)])."""
    from pyasn1.type import constraint as c
    ranges, sizes, values = [], [], None

    def walk(spec):
        nonlocal values
        for k in spec:
            if isinstance(k, c.ValueSizeConstraint):  # a kind of ValueRangeConstraint
                sizes.append(tuple(k._values))
            elif isinstance(k, c.ValueRangeConstraint):
                ranges.append(tuple(k._values))
            elif isinstance(k, c.SingleValueConstraint):
                values = sorted(set(values or []) | set(k._values))
            elif isinstance(k, (c.ConstraintsIntersection, c.ConstraintsUnion)):
                walk(k)
    walk(syntax.subtypeSpec)
    if values is not None:
        return ("enum", values)
    if sizes:
        lo = max(s[0] for s in sizes)
        hi = min(s[1] for s in sizes)
        return ("size", [(lo, hi)])
    if ranges:
        lo = max(r[0] for r in ranges)
        hi = min(r[1] for r in ranges)
        return ("range", [(lo, hi)])
    return ("any", [])


def load_standard():
    b = builder.MibBuilder()
    b.addMibSources(builder.DirMibSource(PYSNMP_MIBS))
    columns, entries = {}, {}
    index_kinds = {}
    for module, prefixes in MODULES:
        b.loadModules(module)
        for name, sym in b.mibSymbols[module].items():
            cls = type(sym).__name__
            if cls not in ("MibScalar", "MibTableColumn", "MibTableRow"):
                continue
            oid = ".".join(map(str, sym.getName()))
            if cls == "MibTableRow" and any((oid + ".").startswith(p) for p in prefixes):
                entries[oid] = sym
            if cls not in ("MibScalar", "MibTableColumn"):
                continue
            if not any((oid + ".").startswith(p) for p in prefixes):
                continue
            syntax = sym.getSyntax()
            kind = kind_of(syntax)
            index_kinds[(module, name)] = "netaddr" if "NetworkAddress" in [
                c.__name__ for c in type(syntax).__mro__] else (
                "ip" if kind == "IpAddress" else "int")

            def check(value, syntax=syntax, kind=kind):
                if kind == "IpAddress":
                    return len(value) == 4
                try:
                    syntax.clone(value)
                    return True
                except Exception:  # noqa: BLE001 - pyasn1 raises several kinds
                    return False
            access = sym.getMaxAccess()
            columns[oid] = Column(name, oid, kind, access in ("readonly", "readwrite", "readcreate"),
                                  check, limits=pysnmp_limits(syntax))
            columns[oid].scalar = cls == "MibScalar"
    out_entries = {}
    for oid, sym in entries.items():
        kinds = []
        for _, mod, name in sym.getIndexNames():
            if (mod, name) not in index_kinds:
                b.loadModules(mod)
                (obj,) = b.importSymbols(mod, name)
                kind = kind_of(obj.getSyntax())
                index_kinds[(mod, name)] = "ip" if kind == "IpAddress" else "int"
            kinds.append(index_kinds[(mod, name)])
        out_entries[oid] = Entry(oid, kinds)
    for oid, col in columns.items():
        parent = oid.rsplit(".", 1)[0]
        if parent in out_entries:
            col.entry = out_entries[parent]
            out_entries[parent].columns.append(col)
    return columns, out_entries


def ppm_syntax(text):
    """A PPM table syntax ("Integer32 (1..2147483647)", "SnmpAdminString
    (0..63)", "TruthValue", "Gauge32") as kind, check and limits."""
    m = re.match(r"(\S+(?: STRING)?)(?: \((-?\d+)\.\.(\d+)\))?$", text)
    base, lo, hi = m.group(1), m.group(2), m.group(3)
    if base == "TruthValue":
        return "INTEGER", (lambda v: v in (1, 2)), ("enum", [1, 2])
    if base in ("Gauge32",):
        return "Gauge32", (lambda v: 0 <= v <= 4294967295), ("range", [(0, 4294967295)])
    if base in ("SnmpAdminString", "OCTET STRING"):
        lo, hi = int(lo), int(hi)
        return "OCTETS", (lambda v: lo <= len(v) <= hi), ("size", [(lo, hi)])
    lo, hi = int(lo), int(hi)
    return "INTEGER", (lambda v: lo <= v <= hi), ("range", [(lo, hi)])


def load_ppm(columns, entries):
    printer = Entry("1.3.6.1.4.1.2699.1.2.1.2.1.1", ["int"])
    port = Entry("1.3.6.1.4.1.2699.1.2.1.3.1.1", ["int", "int"])
    entries[printer.oid], entries[port.oid] = printer, port
    with open(PPM_TABLE, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or line.startswith("name\t") or not line.strip():
                continue
            name, oid, syntax, access = line.rstrip("\n").split("\t")
            kind, check, limits = ppm_syntax(syntax)
            parent = oid.rsplit(".", 1)[0]
            entry = entries.get(parent)
            col = Column(name, oid, kind, access != "not-accessible", check, entry, limits)
            col.scalar = entry is None
            columns[oid] = col
            if entry:
                entry.columns.append(col)


def parse_walk(text):
    """[(oid, type word, value)] of an snmpwalk output (-On -Oe -Ot -Ox);
    octets as bytes, integers as int, objects and addresses as text."""
    out = []
    line_re = re.compile(r"^\.([\d.]+) = (?:([\w-]+): ?)?(.*)$")
    for line in text.splitlines():
        m = line_re.match(line)
        if not m:
            if out and out[-1][1] == "Hex-STRING" and re.fullmatch(r"[0-9A-Fa-f ]+", line.strip()):
                oid, t, v = out[-1]
                out[-1] = (oid, t, v + bytes.fromhex(line.strip()))
            continue
        oid, t, v = m.group(1), m.group(2) or "", m.group(3)
        if not t and re.fullmatch(r"\d+", v.strip()):
            t = "Timeticks"  # -Ot prints time ticks as a bare number
        if t == "Hex-STRING":
            v = bytes.fromhex(v.strip())
        elif t == "STRING" or (t == "" and v.startswith('"')):
            v = v.strip('"').encode()
        elif t == "IpAddress":
            v = bytes(int(x) for x in v.strip().split("."))
        elif t in ("INTEGER", "Counter32", "Gauge32", "Timeticks"):
            v = int(re.match(r"-?\d+", v.strip()).group(0))
        else:
            v = v.strip()
        out.append((oid, t, v))
    return out


def index_ok(kinds, subids):
    """Whether the sub-identifiers are one index of the given kinds."""
    at = 0
    for k in kinds:
        need = {"int": 1, "ip": 4, "netaddr": 5}[k]
        part = subids[at:at + need]
        if len(part) < need:
            return False
        if k == "ip" and any(x > 255 for x in part):
            return False
        if k == "netaddr" and (part[0] != 1 or any(x > 255 for x in part[1:])):
            return False
        at += need
    return at == len(subids)


class Checker:
    def __init__(self):
        self.columns, self.entries = load_standard()
        load_ppm(self.columns, self.entries)

    def column_of(self, oid):
        parts = oid.split(".")
        for n in range(len(parts) - 1, 5, -1):
            col = self.columns.get(".".join(parts[:n]))
            if col:
                return col, [int(x) for x in parts[n:]]
        return None, None

    def check(self, walk):
        problems = []
        values = {}
        rows = {}  # entry oid -> {index tuple: set of column oids}
        for oid, t, v in walk:
            values[oid] = v
            if not any((oid + ".").startswith(p) for p in CHECKED):
                continue
            col, index = self.column_of(oid)
            if not col:
                problems.append(f"{oid}: no such object in the standard modules")
                continue
            if not col.accessible:
                problems.append(f"{oid} ({col.name}): not accessible, yet answered")
                continue
            if col.scalar:
                if index != [0]:
                    problems.append(f"{oid} ({col.name}): a scalar's instance must be .0")
            elif not index_ok(col.entry.indexes, index):
                problems.append(f"{oid} ({col.name}): index {index} is not of the shape "
                                f"{col.entry.indexes}")
            if t not in KINDS[col.kind]:
                problems.append(f"{oid} ({col.name}): type {t or 'empty'}, {col.kind} wanted")
                continue
            if col.kind in ("INTEGER", "Counter32", "Gauge32", "TimeTicks", "OCTETS"):
                if not col.check(v):
                    problems.append(f"{oid} ({col.name}): value {v!r} outside {col.limits}")
            if col.entry and not col.scalar:
                rows.setdefault(col.entry.oid, {}).setdefault(tuple(index), set()).add(col.oid)
        for entry_oid, by_index in rows.items():
            entry = self.entries[entry_oid]
            wanted = {c.oid for c in entry.columns if c.accessible}
            for index, seen in by_index.items():
                for missing in sorted(wanted - seen, key=lambda o: [int(x) for x in o.split(".")]):
                    problems.append(f"{missing}.{'.'.join(map(str, index))} "
                                    f"({self.columns[missing].name}): missing from a row that exists")
        problems += self.references(values)
        return problems

    def references(self, values):
        problems = []

        def rows_of(column):
            """{index text: value} of one column."""
            return {k[len(column) + 1:]: v for k, v in values.items() if k.startswith(column + ".")}

        def need(owner, value, target, what):
            if target not in values:
                problems.append(f"{owner} = {value} names no {what} ({target} is missing)")

        prt, hr = "1.3.6.1.2.1.43", "1.3.6.1.2.1.25"
        for idx, v in rows_of(prt + ".14.1.1.7").items():
            if v:
                need(f"prtChannelIfIndex.{idx}", v, f"1.3.6.1.2.1.2.2.1.1.{v}", "interface")
        ppm = "1.3.6.1.4.1.2699.1.2.1"
        devices = rows_of(ppm + ".2.1.1.6")
        for idx, v in devices.items():
            if v:
                need(f"ppmPrinterHrDeviceIndex.{idx}", v, f"{hr}.3.2.1.1.{v}", "hrDevice row")
        for idx, v in rows_of(ppm + ".3.1.1.8").items():
            printer = idx.split(".")[0]
            device = devices.get(printer)
            if v and device:
                need(f"ppmPortPrtChannelIndex.{idx}", v, f"{prt}.14.1.1.2.{device}.{v}", "channel")
        for idx, v in rows_of(prt + ".11.1.1.2").items():
            need(f"prtMarkerSuppliesMarkerIndex.{idx}", v,
                 f"{prt}.10.2.1.2.{idx.split('.')[0]}.{v}", "marker")
        for idx, v in rows_of(prt + ".11.1.1.3").items():
            if v:
                need(f"prtMarkerSuppliesColorantIndex.{idx}", v,
                     f"{prt}.12.1.1.2.{idx.split('.')[0]}.{v}", "colorant")
        # The general group's defaults and the reference tables.
        for column, table, what in ((2, "7.1.1.2", "localization"), (6, "8.2.1.2", "input"),
                                    (7, "9.2.1.2", "output"), (8, "10.2.1.2", "marker"),
                                    (9, "13.4.1.2", "media path"), (10, "7.1.1.2", "localization")):
            for device, v in rows_of(f"{prt}.5.1.1.{column}").items():
                need(f"{prt}.5.1.1.{column}.{device}", v, f"{prt}.{table}.{device}.{v}", what)
        for idx, v in rows_of(prt + ".5.2.1.2").items():
            need(f"prtStorageRefIndex.{idx}", v, f"{hr}.2.3.1.1.{v}", "hrStorage row")
        for idx, v in rows_of(prt + ".5.3.1.2").items():
            need(f"prtDeviceRefIndex.{idx}", v, f"{hr}.3.2.1.1.{v}", "hrDevice row")
        for column, pjl in ((4, True), (5, False)):
            for idx, v in rows_of(f"{prt}.14.1.1.{column}").items():
                if not v:
                    continue
                device = idx.split(".")[0]
                family = values.get(f"{prt}.15.1.1.2.{device}.{v}")
                if family is None:
                    problems.append(f"{prt}.14.1.1.{column}.{idx} = {v} names no interpreter")
                elif (family == 5) != pjl:
                    problems.append(f"{prt}.14.1.1.{column}.{idx} = {v} names an interpreter of "
                                    f"family {family}")
        return problems


def syntax_source(checker):
    """The C++ of the compiled-in syntax: every accessible standard column
    with its kind and its limits (ranges or sizes as pairs, or the values of
    an enumeration), the numbers in one array."""
    kinds = {"INTEGER": 2, "OCTETS": 4, "OID": 6, "IpAddress": 0x40, "Counter32": 0x41,
             "Gauge32": 0x42, "TimeTicks": 0x43}
    numbers, rows = [], []
    for oid in sorted(checker.columns, key=lambda o: [int(x) for x in o.split(".")]):
        col = checker.columns[oid]
        if not col.accessible:
            continue
        what, limits = col.limits
        flat = list(limits) if what == "enum" else [x for pair in limits for x in pair]
        mark = {"enum": "'e'", "size": "'s'", "range": "'r'", "any": "'a'"}[what]
        rows.append(f'    {{"{oid}", {kinds[col.kind]}, {mark}, {len(numbers)}, {len(flat)}}},')
        numbers += [max(min(int(x), 4294967295), -2147483648) for x in flat]
    lines = ["// Generated by tests/system/mib_conformance.py --syntax.",
             '#include "tests/fuzz/mib_syntax.h"', "",
             "const int64_t g_mib_syntax_numbers[] = {"]
    lines += [f"    {', '.join(f'{n}LL' for n in numbers[i:i + 8])}," for i in range(0, len(numbers), 8)]
    lines += ["};", "const MibSyntaxRow g_mib_syntax[] = {"] + rows + ["};",
              "const int g_mib_syntax_rows = sizeof g_mib_syntax / sizeof g_mib_syntax[0];", ""]
    return "\n".join(lines)


def main(argv):
    checker = Checker()
    if len(argv) == 3 and argv[1] == "--syntax":
        with open(argv[2], "w", encoding="utf-8") as f:
            f.write(syntax_source(checker))
        return 0
    if len(argv) != 2:
        print(__doc__)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        problems = checker.check(parse_walk(f.read()))
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
