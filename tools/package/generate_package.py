#!/usr/bin/env python3
"""Build-time generator of the driver's built-in pipeline package.

Reads the package description (TOML, see BuiltinPackage.toml) and writes:
  --binary    the package image;
  --source    a C source defining the image as
              const uint8_t qel_builtin_pkg[] and const uint32_t qel_builtin_pkg_len;
  --header    the C header declaring them (and QEL_BUILTIN_PKG_LEN);
  --listing   (optional) a text listing of the segments, buffers and sections.

The image is the same for the same description, byte for byte. A description
the generator cannot follow, or an image that does not come out as its
[expect] table says, is reported as "file: error: ..." with exit status 1,
and nothing is written.

Python 3.11 standard library only.
"""

import argparse
import hashlib
import os
import struct
import sys
import tomllib

BUF_SIZE = 4096
BUF_HDR = 4
SECT_REF = 8
MAX_SECTIONS = 511
MAX_SECT_SIZE = 4084
SEG_HDR = 44
NAME_SIZE = 32
LABEL_NAME = 64
LABEL_SIZE = 2 + LABEL_NAME
LABELS_PER_SECTION = 61           # entries 0..61 are addressable; 62 do not fit a section
BOOST_ENTRY = 88
BOOST_PER_SECTION = 46            # entries 0..46 are addressable; 47 do not fit a section
BOOST_KEY = 20
RX_BOOST = 56
TX_BOOST = 66
MD_INIT = 58
MD_INIT_ENTRY = 24
FV_UNUSED = (0xFF, 0x1FF)
DESCRIPTIVE = 0x80000000

SEG_TYPES = {"metadata": 0x1, "notes": 0x2, "config": 0x10, "signature": 0x1001}


class DescriptionError(Exception):
    pass


def fail(message):
    raise DescriptionError(message)


# ---------------------------------------------------------------- small helpers

def version(text, what):
    parts = str(text).split(".")
    if len(parts) != 4:
        fail(f"{what}: version '{text}' is not major.minor.update.fourth")
    try:
        values = [int(p, 0) for p in parts]
    except ValueError:
        fail(f"{what}: version '{text}' is not numeric")
    if any(v < 0 or v > 255 for v in values):
        fail(f"{what}: version '{text}' has a number above 255")
    return bytes(values)


def padded(text, size, what):
    raw = text.encode("ascii")
    if len(raw) >= size:
        fail(f"{what}: '{text}' does not fit {size} bytes with its terminator")
    return raw + bytes(size - len(raw))


def ranges(text, what, limit=1024):
    values = []
    for part in str(text).split(","):
        part = part.strip()
        if not part:
            continue
        if "-" in part:
            lo, hi = (int(x, 0) for x in part.split("-", 1))
        else:
            lo = hi = int(part, 0)
        if lo > hi or hi >= limit:
            fail(f"{what}: bad range '{part}'")
        values.extend(range(lo, hi + 1))
    if len(set(values)) != len(values):
        fail(f"{what}: a value is listed twice")
    return values


def stream(seed, size):
    """Deterministic filler bytes for data the driver does not interpret."""
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(f"{seed}:{counter}".encode()).digest()
        counter += 1
    return bytes(out[:size])


def require(table, key, what):
    if key not in table:
        fail(f"{what}: '{key}' is missing")
    return table[key]


# ---------------------------------------------------------------- sections

class Section:
    def __init__(self, stype, data, new_buffer=False, label=""):
        if not 1 <= len(data) <= MAX_SECT_SIZE:
            fail(f"section type 0x{stype:x} ({label}): size {len(data)} outside 1..{MAX_SECT_SIZE}")
        if stype == 0:
            fail(f"section ({label}): type 0")
        self.type = stype
        self.data = data
        self.new_buffer = new_buffer
        self.label = label


def split_table(stype, header, entries, entry_size, first_index=0, label="", new_buffer=False,
                count_fmt="<HH", with_offset=True):
    """A table of entries as sections of at most MAX_SECT_SIZE bytes, each
    starting with its entry count (and the index of its first entry)."""
    hdr_size = struct.calcsize(count_fmt) if with_offset else 2
    per = (MAX_SECT_SIZE - hdr_size) // entry_size
    sections = []
    for start in range(0, len(entries), per):
        chunk = entries[start:start + per]
        if with_offset:
            head = struct.pack(count_fmt, len(chunk), first_index + start)
        else:
            head = struct.pack("<H", len(chunk))
        data = head + b"".join(chunk)
        sections.append(Section(stype, data, new_buffer and start == 0, label))
    return sections


class Builder:
    def __init__(self, desc, path):
        self.desc = desc
        self.path = path
        self.pkg = require(desc, "package", "description")
        self.pkg_version = version(require(self.pkg, "version", "package"), "package version")
        self.pkg_name = require(self.pkg, "name", "package")
        self.blocks = {b["id"]: b for b in desc.get("block", [])}
        self.words = {k: tuple(v) for k, v in desc.get("words", {}).items()}
        self.layout = desc.get("switch_layout", {})
        self.groups = desc.get("groups", {})
        self.ptgs = desc.get("ptg", [])
        self.boost = desc.get("boost", {})
        self.ptype_to_ptg = self._ptype_map()

    # ---- pieces the sections are built from

    def _ptype_map(self):
        table = [0] * 1024
        for g in self.ptgs:
            gid = require(g, "id", "ptg")
            if not 1 <= gid <= 255:
                fail(f"ptg {gid}: id outside 1..255")
            for p in ranges(require(g, "ptypes", f"ptg {gid}"), f"ptg {gid}"):
                if table[p] != 0:
                    fail(f"ptg {gid}: packet type {p} already in ptg {table[p]}")
                table[p] = gid
        return table

    def word(self, name, what):
        if name not in self.words:
            fail(f"{what}: unknown word '{name}'")
        prot, off = self.words[name]
        if not (0 <= prot <= 255 and 0 <= off <= 0xFFFF):
            fail(f"{what}: word '{name}' out of range")
        return prot, off

    @staticmethod
    def fv_bytes(words):
        return b"".join(struct.pack("<BHB", prot, off, 0) for prot, off in words)

    def switch_profile_words(self):
        block = self.blocks[0]
        count, nwords = block["sequences"], block["words"]
        profiles = [[FV_UNUSED] * nwords for _ in range(count)]
        for p in self.desc.get("switch_profile", []):
            pid = require(p, "id", "switch_profile")
            what = f"switch profile {pid}"
            if not 0 <= pid < count:
                fail(f"{what}: id outside 0..{count - 1}")
            used = {}
            for gname in require(p, "groups", what):
                for wname in self.groups.get(gname, None) or fail(f"{what}: unknown group '{gname}'"):
                    if wname not in self.layout:
                        fail(f"{what}: word '{wname}' has no switch position")
                    pos = self.layout[wname]
                    if not 0 <= pos < nwords:
                        fail(f"{what}: position {pos} of '{wname}' outside the field vector")
                    if pos in used and used[pos] != wname:
                        fail(f"{what}: '{wname}' and '{used[pos]}' share position {pos}")
                    used[pos] = wname
                    profiles[pid][pos] = self.word(wname, what)
        return profiles

    def sequence_words(self, bid):
        block = self.blocks[bid]
        count, nwords = block["sequences"], block["words"]
        if bid == 0:
            return self.switch_profile_words()
        seqs = [[FV_UNUSED] * nwords for _ in range(count)]
        for s in self.desc.get("sequence", []):
            if s.get("block") != bid:
                continue
            sid = require(s, "id", f"block {bid} sequence")
            what = f"block {bid} sequence {sid}"
            names = require(s, "words", what)
            if not 0 <= sid < count or len(names) > nwords:
                fail(f"{what}: id or word count out of range")
            reverse = bid == 3
            for n, wname in enumerate(names):
                pos = nwords - 1 - n if reverse else n
                seqs[sid][pos] = self.word(wname, what)
        return seqs

    def tcam_key(self, ptg, vsig):
        """10-byte profile TCAM key: 5 key bytes, 5 inverse bytes; the value
        is flags (ignored), PTG, VSIG id (exact)."""
        value = [0, 0, ptg, vsig & 0xFF, vsig >> 8]
        dont_care = [0xFF, 0xFF, 0, 0, 0]
        key = bytearray(10)
        for i in range(5):
            k = inv = 0
            for bit in range(8):
                m = 1 << bit
                if dont_care[i] & m:
                    k |= m
                    inv |= m
                elif value[i] & m:
                    inv |= m
                else:
                    k |= m
            key[i], key[5 + i] = k, inv
        return bytes(key)

    @staticmethod
    def never_match_key():
        return bytes(10)

    def block_sections(self, bid, new_buffer):
        block = self.blocks.get(bid) or fail(f"block {bid} is not described")
        base = require(block, "base", f"block {bid}")
        name = block.get("name", str(bid))
        out = []
        # XLT1: packet type -> PTG
        xlt1 = [bytes([self.ptype_to_ptg[p] if p < 1024 else 0]) for p in range(block["xlt1"])]
        out += split_table(base + 2, None, xlt1, 1, label=f"{name} XLT1", new_buffer=new_buffer)
        # XLT2: every VSI in VSI group 0
        xlt2 = [struct.pack("<H", 0)] * block["xlt2"]
        out += split_table(base + 3, None, xlt2, 2, label=f"{name} XLT2")
        # profile TCAM: {address, key, profile}
        entries = []
        defaults = [(g["id"], g["switch_profile"]) for g in self.ptgs if "switch_profile" in g] if bid == 0 else []
        for addr in range(block["tcam"]):
            if addr < len(defaults):
                ptg, prof = defaults[addr]
                entries.append(struct.pack("<H", addr) + self.tcam_key(ptg, 0) + bytes([prof]))
            else:
                entries.append(struct.pack("<H", addr) + self.never_match_key() + bytes([0]))
        out += split_table(base + 4, None, entries, 13, label=f"{name} profile TCAM", with_offset=False)
        # profile redirection
        redir = [bytes([i & 0xFF if bid == 0 else 0]) for i in range(block["redir"])]
        out += split_table(base + 5, None, redir, 1, label=f"{name} redirection")
        # extraction sequences (field vectors)
        seqs = [self.fv_bytes(s) for s in self.sequence_words(bid)]
        out += split_table(base + 6, None, seqs, 4 * block["words"], label=f"{name} field vectors")
        return out

    def boost_entries(self):
        """Receive boost entries: the defaults, then the reserved tunnel
        entries of every function."""
        entries = []
        for addr in range(self.boost.get("default_entries", 0)):
            filler = stream(f"boost:{addr}", BOOST_KEY * 2 + 44)
            entries.append((addr, struct.pack("<HH", addr, 0) + filler))
        first = self.boost.get("first_reserved", 0)
        kinds = self.boost.get("reserved", [])
        for pf in range(self.boost.get("functions", 0)):
            for k, kind in enumerate(kinds):
                addr = first + 8 * pf + k
                key = bytearray([0xFF] * BOOST_KEY)
                inv = bytearray([0xFF] * BOOST_KEY)
                key[0], inv[0] = 0xFF ^ 0x11, 0x11  # after a UDP header
                key[15] = key[16] = inv[15] = inv[16] = 0  # port: never matches until written
                action = bytearray(44)
                action[0] = kind["next_header"]
                entries.append((addr, struct.pack("<HH", addr, 0) + bytes(key) + bytes(inv) + bytes(action)))
        addrs = [a for a, _ in entries]
        if len(set(addrs)) != len(addrs):
            fail("boost: two entries share an address")
        return entries

    def tunnel_labels(self):
        first = self.boost.get("first_reserved", 0)
        labels = []
        for pf in range(self.boost.get("functions", 0)):
            for k, kind in enumerate(self.boost.get("reserved", [])):
                labels.append((first + 8 * pf + k, kind["label"].replace("{pf}", str(pf))))
        return labels

    @staticmethod
    def label_sections(stype, labels, new_buffer, what):
        if not labels:
            fail(f"{what}: no labels")
        out = []
        for start in range(0, len(labels), LABELS_PER_SECTION):
            chunk = labels[start:start + LABELS_PER_SECTION]
            data = struct.pack("<H", len(chunk)) + b"".join(
                struct.pack("<H", value) + padded(name, LABEL_NAME, what) for value, name in chunk)
            out.append(Section(stype, data, new_buffer and start == 0, what))
        return out

    # ---- the section list

    def sections(self):
        out = []
        for s in self.desc.get("section", []):
            kind = require(s, "kind", "section")
            nb = bool(s.get("new_buffer", False))
            if kind == "opaque":
                for i, t in enumerate(require(s, "types", f"opaque '{s.get('name', '')}'")):
                    out.append(Section(t, stream(f"opaque:{t}", s["size"]), nb and i == 0, s.get("name", "")))
            elif kind == "metadata":
                data = self.pkg_version + padded(self.pkg_name, 28, "metadata section") + bytes(4)
                out.append(Section(1, data, nb, "metadata"))
            elif kind == "block_tables":
                for i, bid in enumerate(require(s, "blocks", "block_tables")):
                    out += self.block_sections(bid, nb and i == 0)
            elif kind == "boost_tcam":
                entries = [e for _, e in self.boost_entries()]
                for stype in (RX_BOOST, TX_BOOST):
                    for start in range(0, len(entries), BOOST_PER_SECTION):
                        chunk = entries[start:start + BOOST_PER_SECTION]
                        data = struct.pack("<HH", len(chunk), 0) + b"".join(chunk)
                        out.append(Section(stype, data, nb and stype == RX_BOOST and start == 0, "boost TCAM"))
            elif kind == "md_init":
                count = require(s, "entries", "md_init")
                entries = []
                for i in range(count):
                    e = bytearray(MD_INIT_ENTRY)
                    if i == 0 and s.get("double_vlan", False):
                        e[183 // 8] |= 1 << (183 % 8)
                    entries.append(bytes(e))
                out += split_table(MD_INIT, None, entries, MD_INIT_ENTRY, label="metadata init", new_buffer=nb)
            elif kind == "fill":
                out.append(("fill", s))
            elif kind == "tunnel_labels":
                out += self.label_sections(s["type"], self.tunnel_labels(), nb, "tunnel labels")
            elif kind == "ptype_labels":
                names = {g["id"]: g["name"] for g in self.ptgs}
                labels = [(p, f"PTYPE_{p:04d}_{names[g]}") for p, g in enumerate(self.ptype_to_ptg) if g]
                out += self.label_sections(s["type"], labels, nb, "packet type labels")
            elif kind == "ptg_labels":
                labels = [(g["id"], f"PTG_{g['name']}") for g in self.ptgs]
                out += self.label_sections(s["type"], labels, nb, "packet type group labels")
            elif kind == "profile_labels":
                labels = [(p["id"], f"SW_PROFILE_{p['name']}") for p in self.desc.get("switch_profile", [])]
                out += self.label_sections(s["type"], labels, nb, "switch profile labels")
            elif kind == "protocol_labels":
                labels = [(l["value"], l["name"]) for l in require(s, "labels", "protocol_labels")]
                out += self.label_sections(s["type"], labels, nb, "protocol labels")
            else:
                fail(f"section kind '{kind}' is not known")
        return out


# ---------------------------------------------------------------- buffers

class Buffer:
    def __init__(self):
        self.sections = []

    def used(self, extra=0, extra_sections=0):
        n = len(self.sections) + extra_sections
        return BUF_HDR + SECT_REF * n + sum(len(s.data) for s in self.sections) + extra

    def fits(self, section):
        return len(self.sections) < MAX_SECTIONS and self.used(len(section.data), 1) <= BUF_SIZE

    def descriptive(self):
        return bool(self.sections) and (self.sections[0].type & DESCRIPTIVE) != 0

    def pack(self):
        n = len(self.sections)
        table = bytearray()
        data = bytearray()
        offset = BUF_HDR + SECT_REF * n
        for s in self.sections:
            table += struct.pack("<IHH", s.type, offset + len(data), len(s.data))
            data += s.data
        end = offset + len(data)
        raw = struct.pack("<HH", n, end) + table + data
        return raw + bytes(BUF_SIZE - len(raw))


def pack_buffers(items):
    buffers = []

    def place(section):
        if section.new_buffer or not buffers or not buffers[-1].fits(section):
            buffers.append(Buffer())
        if not buffers[-1].fits(section):
            fail(f"section type 0x{section.type:x} does not fit an empty buffer")
        buffers[-1].sections.append(section)

    for item in items:
        if isinstance(item, tuple):
            _, s = item
            until = require(s, "until_buffer", "fill")
            size = require(s, "size", "fill")
            need = until - len(buffers)
            if need < 0:
                fail(f"fill: already {len(buffers)} buffers, more than {until}")
            if "last_type" in s:
                types = [s["last_type"] - need + 1 + i for i in range(need)]
            else:
                types = [require(s, "first_type", "fill") + i for i in range(need)]
            for t in types:
                place(Section(t, stream(f"fill:{t}", size), True, s.get("name", "table")))
        else:
            place(item)
    return buffers


# ---------------------------------------------------------------- segments and the image

def segment_header(stype, fmt, size, name):
    return struct.pack("<I", stype) + fmt + struct.pack("<I", size) + padded(name, NAME_SIZE, "segment name")


def build(desc, path):
    b = Builder(desc, path)
    file_fmt = version(b.pkg.get("format_version", "1.0.0.0"), "file format version")
    segments = []
    buffers = []
    config_body = None
    for seg in require(desc, "segment", "description"):
        kind = require(seg, "kind", "segment")
        if kind not in SEG_TYPES:
            fail(f"segment kind '{kind}' is not known")
        stype = SEG_TYPES[kind]
        fmt = version(seg.get("format_version", "1.0.0.0"), f"{kind} segment format version")
        name = require(seg, "name", f"{kind} segment")
        if kind == "metadata":
            body = b.pkg_version + struct.pack("<I", 0xFFFFFFFF) + padded(b.pkg_name, NAME_SIZE, "package name")
        elif kind == "notes":
            size = require(seg, "size", "notes segment") - SEG_HDR
            text = require(seg, "text", "notes segment")
            body = padded(text, size, "notes text")
        elif kind == "signature":
            body = None  # filled in once the configuration segment is known
        else:
            buffers = pack_buffers(b.sections())
            dev = seg.get("device_table", [])
            nvm = seg.get("nvm_table", [])
            body = struct.pack("<I", len(dev)) + b"".join(struct.pack("<Q", d) for d in dev)
            body += struct.pack("<I", len(nvm)) + b"".join(struct.pack("<I", v) for v in nvm)
            body += struct.pack("<I", len(buffers)) + b"".join(x.pack() for x in buffers)
            config_body = body
        segments.append([kind, stype, fmt, name, body, seg])

    # The signature: opaque bytes derived from the configuration data.
    for s in segments:
        if s[0] == "signature":
            size = require(s[5], "size", "signature segment") - SEG_HDR
            s[4] = stream("signature:" + hashlib.sha256(config_body or b"").hexdigest(), size)

    header_size = 8 + 4 * len(segments)
    offsets = []
    pos = header_size
    blobs = []
    for kind, stype, fmt, name, body, _ in segments:
        blob = segment_header(stype, fmt, SEG_HDR + len(body), name) + body
        offsets.append(pos)
        blobs.append(blob)
        pos += len(blob)
    image = file_fmt + struct.pack("<I", len(segments)) + b"".join(struct.pack("<I", o) for o in offsets)
    image += b"".join(blobs)

    check_expect(desc.get("expect", {}), image, offsets, buffers)
    return image, offsets, segments, buffers


def check_expect(expect, image, offsets, buffers):
    downloadable = 0
    for x in buffers:
        if x.descriptive():
            break
        downloadable += 1
    meta = [i for i, x in enumerate(buffers) if any(s.type == 1 for s in x.sections)]
    facts = {
        "size": len(image),
        "segment_offsets": offsets,
        "buffers": len(buffers),
        "downloadable_buffers": downloadable,
        "metadata_buffer": meta[0] if meta else None,
    }
    for key, want in expect.items():
        if key not in facts:
            fail(f"expect: '{key}' is not something the generator can check")
        if facts[key] != want:
            fail(f"expect: {key} is {facts[key]}, the description expects {want}")


# ---------------------------------------------------------------- outputs

def c_source(image, header_name):
    lines = [
        "/* Generated by tools/package/generate_package.py from the package description. Do not edit. */",
        f'#include "{header_name}"',
        "",
        f"const uint8_t qel_builtin_pkg[{len(image)}] = {{",
    ]
    for i in range(0, len(image), 16):
        lines.append("    " + ", ".join(f"0x{v:02x}" for v in image[i:i + 16]) + ",")
    lines += ["};", "", f"const uint32_t qel_builtin_pkg_len = {len(image)}u;", ""]
    return "\n".join(lines)


def c_header(image):
    return "\n".join([
        "/* Generated by tools/package/generate_package.py from the package description. Do not edit. */",
        "/* The driver's built-in pipeline package. */",
        "#ifndef QEL_BUILTIN_PKG_H",
        "#define QEL_BUILTIN_PKG_H",
        "",
        "#include <stdint.h>",
        "",
        "#ifdef __cplusplus",
        'extern "C" {',
        "#endif",
        "",
        f"#define QEL_BUILTIN_PKG_LEN {len(image)}u",
        "",
        "extern const uint8_t qel_builtin_pkg[QEL_BUILTIN_PKG_LEN];",
        "extern const uint32_t qel_builtin_pkg_len;",
        "",
        "#ifdef __cplusplus",
        "}",
        "#endif",
        "",
        "#endif /* QEL_BUILTIN_PKG_H */",
        "",
    ])


def listing(image, offsets, segments, buffers):
    out = [f"package: {len(image)} bytes, {len(segments)} segments"]
    for off, (kind, stype, fmt, name, body, _) in zip(offsets, segments):
        out.append(f"segment at {off}: type 0x{stype:x} {kind} '{name}' format {'.'.join(map(str, fmt))}, "
                   f"{SEG_HDR + len(body)} bytes")
    for i, x in enumerate(buffers):
        out.append(f"buffer {i}: {len(x.sections)} sections, data end {x.used()}"
                   + (" (descriptive)" if x.descriptive() else ""))
        for s in x.sections:
            out.append(f"    type 0x{s.type:x} size {len(s.data)} {s.label}")
    return "\n".join(out) + "\n"


def write(path, data):
    mode = "wb" if isinstance(data, bytes) else "w"
    tmp = path + ".tmp"
    with open(tmp, mode) as f:
        f.write(data)
    os.replace(tmp, path)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("description")
    ap.add_argument("--binary")
    ap.add_argument("--source")
    ap.add_argument("--header")
    ap.add_argument("--listing")
    args = ap.parse_args(argv)
    try:
        with open(args.description, "rb") as f:
            desc = tomllib.load(f)
        image, offsets, segments, buffers = build(desc, args.description)
    except (DescriptionError, tomllib.TOMLDecodeError, KeyError, TypeError, ValueError, OSError) as e:
        print(f"{args.description}: error: {e}", file=sys.stderr)
        return 1
    if args.binary:
        write(args.binary, image)
    if args.header:
        write(args.header, c_header(image))
    if args.source:
        write(args.source, c_source(image, os.path.basename(args.header) if args.header else "qel_builtin_pkg.h"))
    if args.listing:
        write(args.listing, listing(image, offsets, segments, buffers))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
