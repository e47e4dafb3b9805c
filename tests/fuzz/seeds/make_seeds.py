#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets: one well-formed input per
target, in the input layout its source file describes, into
tests/fuzz/seeds/<target>/seed. The fuzz lane (scripts/fuzz) starts every
target from its seed, with a -max_len that fits it.

Run it again after changing a target's input layout and commit what it
writes; the corpus files are what the lane reads."""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))

# Descriptor flags of the control queues (driver/HardwareLayer/qel_ctrlq.h).
DONE, COMPLETE, LARGE_BUF, BUF = 0x0001, 0x0002, 0x0200, 0x1000


def u8(v):
    return struct.pack("<B", v)


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def desc(opcode, datalen=0, retval=0, params=b""):
    """A completed answer descriptor: done, complete, a buffer when datalen
    is given, the firmware's return value and parameter bytes (the buffer
    address is put back by the firmware model)."""
    flags = DONE | COMPLETE
    if datalen:
        flags |= BUF | (LARGE_BUF if datalen > 512 else 0)
    params = params.ljust(16, b"\0")
    return struct.pack("<HHHHII", flags, opcode, datalen, retval, 0, 0) + params


def capability(cap_id, number, logical=0, physical=0):
    return struct.pack("<HBBIII", cap_id, 1, 0, number, logical, physical).ljust(32, b"\0")


def caps_answer():
    device = [capability(0x0005, 0x1), capability(0x0017, 768), capability(0x0040, 2048, 4),
              capability(0x0041, 64), capability(0x0042, 64), capability(0x0043, 64), capability(0x0047, 9728)]
    function = [capability(0x0005, 0x1), capability(0x0017, 16), capability(0x0040, 512, 4),
                capability(0x0041, 16), capability(0x0042, 16), capability(0x0043, 16), capability(0x0047, 9728)]
    dev_bytes, fn_bytes = b"".join(device), b"".join(function)
    count = lambda n: u32(0) + u32(n)  # element count in parameter bytes 4-7
    return (desc(0x000B, len(dev_bytes), params=count(len(device))) +
            desc(0x000A, len(fn_bytes), params=count(len(function))) + u16(len(dev_bytes)) + dev_bytes + fn_bytes)


def lldp_tlv(tlv_type, body):
    return u16((tlv_type << 9) | len(body)) + body


def ets_tlv():
    # Organisation-specific TLV (type 127) of the IEEE 802.1 OUI, ETS configuration:
    # willing, 8 TCs; priority-to-TC map; bandwidth table; algorithm table.
    body = bytes([0x00, 0x80, 0xC2, 0x09, 0x08]) + bytes([0x01, 0x23, 0x45, 0x67])
    body += bytes([13, 13, 12, 12, 12, 12, 13, 13]) + bytes([2] * 8)
    return lldp_tlv(127, body)


def pfc_tlv():
    return lldp_tlv(127, bytes([0x00, 0x80, 0xC2, 0x0B, 0x08, 0x08]))


def app_tlv():
    # One APP entry: priority 3, selector EtherType, protocol FCoE.
    return lldp_tlv(127, bytes([0x00, 0x80, 0xC2, 0x0C, 0x00, (3 << 5) | 1, 0x89, 0x06]))


def lldp_mib():
    """An LLDPDU as the firmware hands it: Ethernet header, chassis, port and
    TTL TLVs, the DCB TLVs, and the end."""
    frame = bytes.fromhex("0180c200000e") + bytes.fromhex("001b21000001") + u16(0x88CC)[::-1]
    frame += lldp_tlv(1, b"\x04" + bytes.fromhex("001b21000001"))
    frame += lldp_tlv(2, b"\x03" + bytes.fromhex("001b21000001"))
    frame += lldp_tlv(3, b"\x00\x78")
    frame += ets_tlv() + pfc_tlv() + app_tlv() + lldp_tlv(0, b"")
    return frame


def lldp_answer():
    mib = lldp_mib()
    # 0x0A00 parameters: MIB type, then the local and remote lengths at bytes 2-5.
    return desc(0x0A00, len(mib), params=u8(0) + u8(0) + u16(len(mib)) + u16(0)) + u8(0) + mib


def cee_answer():
    mib = lldp_mib()
    cee = desc(0x0A07, 32, retval=0)
    cee_body = bytes([0x01, 0x23, 0x45, 0x67]) + bytes([13, 13, 12, 12, 12, 12, 13, 13]) + bytes([0x08, 1, 0, 0])
    return cee + cee_body.ljust(32, b"\0") + desc(0x0A00, len(mib), params=u8(0) + u8(0) + u16(len(mib))) + mib


def ctrlq_answer():
    # Command 0, the firmware version, answered at once: build, versions.
    params = u32(0x12345) + u8(1) + u8(7) + u8(1) + u8(5)
    return bytes([0, 0, 0, 0, 0]) + desc(0x0001, params=params)


def ctrlq_event():
    event = lambda opcode, data: (u8(0) + u8(0) + u16(opcode) + u16(0) + u32(0) + u32(0) + bytes(8) +
                                  u16(len(data)) + u16(len(data)) + data)
    receive = lambda length: u8(2) + u16(length) + u8(0)
    # 512-byte buffers, 4 entries, the admin queue.
    return (u8(3 | (2 << 3)) + event(0x0607, bytes(16)) + event(0xFF33, bytes(range(64))) + receive(512) +
            receive(512) + receive(512))


def admin_events():
    raw = lambda bits, opcode, data: (u8(0) + u8(bits) + u16(opcode) + u16(0) + u32(0) + u32(0) + bytes(8) +
                                      u16(len(data)) + u16(len(data)) + data)
    # A link event and a log event on the admin queue, health codes, a
    # mailbox message, each queue drained.
    return (raw(0, 0x0607, bytes(16)) + raw(0, 0xFF33, bytes(range(32))) + u8(1) + u8(2) + u16(0x0101) +
            u16(0x0201) + u8(2) + raw(1, 0x0801, bytes(16)) + u8(3))


def ipv4_frame(tos=0xB8):
    eth = bytes.fromhex("001b21000002001b21000001") + u16(0x0800)[::-1]
    ip = bytes([0x45, tos]) + u16(40)[::-1] + bytes(4) + bytes([64, 17, 0, 0]) + bytes([10, 0, 0, 1, 10, 0, 0, 2])
    return eth + ip + bytes(20)


def dscp_peek():
    # Three pieces (lengths 6 and 10, the rest), from the non-paged pool,
    # DSCP as user priority, EtherType not known beforehand.
    return u8(2 | 0x20) + u8(0) + u8(6) + u8(10) + ipv4_frame()


def tx_headers():
    # Two pieces (the first 20 bytes), non-paged pool, NDIS 6.30 or later; a
    # TCP checksum request over IPv4 with the TCP header at 34.
    frame = bytearray(ipv4_frame())
    frame[34 + 12] = 0x50
    return u8(1 | 0x20) + u8(0) + struct.pack("<III", 0x1 | 0x4 | 0x10 | (34 << 16), 0, 0) + u8(20) + bytes(frame)


def etw_event_decoder():
    # Event 1, version 0, level informational, the driver's provider; two
    # 8-byte fields in two pieces.
    header = u16(1) + bytes([0, 4, 0, 0]) + u16(0) + bytes(8) + u8(0)
    return header + u8(8) + struct.pack("<Q", 0x1234) + u8(8) + struct.pack("<Q", 7)


def etw_manifest():
    with open(os.path.join(ROOT, "driver/Resources/KorvuEvents.man"), "rb") as f:
        return f.read()


def utf16(text):
    return text.encode("utf-16-le")


def event_log_decoder():
    strings = utf16("korvu0\0") + utf16("1.2.3\0")
    dump = u32(0xC0000001)
    string_offset = 40 + len(dump)
    header = struct.pack("<BBHHHH", 0, 0, len(dump), 2, string_offset, 0) + u16(0) + u32(0xE004002B)
    header += u32(0) + u32(0xC0000001) + u32(0) + u32(0) + struct.pack("<q", 0)
    assert len(header) == 40
    return header + dump + strings


def event_log_writer():
    # Entry 0, a 6-unit adapter name, two strings of 5 and 3 units, a
    # 32-byte formatter, then the text.
    return bytes([0, 6, 2, 5, 0, 3, 0, 32]) + utf16("korvu0-adapter-1.2.3-package")


def fwlog_answer():
    # The read of the configuration: logging supported, two modules at level 2.
    body = u16(0) + u16(2) + u16(0) + u16(0) + bytes([0, 2, 0, 0, 1, 0, 2, 0])
    return u8(0) + desc(0xFF32, len(body), params=u16(0x0F) + u16(0) + u16(2)) + body


def nvm_read():
    words = [0] * 2048
    words[0x00] = 0x0040  # control word: valid, bank 1
    words[0x16] = 0x00AB  # PBA block pointer (below), module pointers empty
    words[0x15] = 0x00A0
    pba = [5, 0x3132, 0x3334, 0x3536, 0x0000]
    words[0xAB:0xAB + len(pba)] = pba
    words[0xA0:0xA3] = [3, 0x0001, 0x0002]  # a PFA: length, TLV type 1 of one word
    nvm = b"".join(u16(w) for w in words)
    return bytes([0] * 16) + u8(16) + u16(1) + nvm


def package_load():
    # A configuration segment built around two buffers: one metadata and one
    # boost section each, split evenly.
    return u8(1) + u8(2) + bytes(range(64)) * 2


def package_tables():
    # A field-vector table section of the switch block, then a boost section.
    return (u8(4) + u16(48) + bytes(range(48)) + u8(0x80 | 1) + u16(16) + bytes(16))


def phy_answer():
    caps = bytearray(560)
    caps[0:8] = struct.pack("<Q", 0x40)  # one PHY type
    caps[16:20] = bytes([0x40, 0x20, 0x10, 0x08])  # abilities, low power, EEE, FEC
    status = bytearray(32)
    status[0:2] = u16(0x0100)  # link up
    status[2] = 0x40
    return (u8(0) + u8(1) + u8(0) + desc(0x0600, 560, params=u8(0) + u8(1)) + desc(0x0607, 32) + u8(0) +
            bytes(caps) + bytes(status))


def pm_oid():
    # PM parameters: magic packet wake on, revision 2.
    return u8(4) + bytes([0x80, 2]) + u16(20) + u32(1) + u32(0) + u32(0) + u32(0)


def recipe_answer():
    element = bytearray(64)
    element[0] = 5  # recipe index
    element[1] = 0x80 | 5  # root of itself
    element[4:12] = struct.pack("<HHHH", 0, 1, 2, 3)
    return (u8(5) + u8(0) + desc(0x0292, 64, params=u16(5) + u16(1)) + desc(0x0293, 32) + bytes(element) +
            bytes(32))


def sched_answer():
    # One branch: the root, one layer below it.
    branch = u16(1) + u16(2) + bytes(12)
    branch += (u32(0) + u32(1) + bytes([1, 0, 0, 0]) + bytes(20)) + (u32(1) + u32(2) + bytes([2, 0, 0, 0]) + bytes(20))
    return (u8(0) + desc(0x0400, len(branch), params=u8(1)) + desc(0x0404, len(branch)) +
            desc(0x0412, len(branch)) + branch)


def sideband_answer():
    # A timer command (initialize), both PHY models answering: two records.
    record = u8(0) + u8(8) + bytes(range(16))
    return u8(0) + u8(1) + bytes(10) + record + record


def switch_answer():
    # Initial configuration: one element, the VSI of the port.
    cfg = u16(0x0001 | 0x4000) + u16(0) + u16(0) + u16(0)
    return (u8(0) + desc(0x0200, 32, params=u16(1)) + desc(0x0204, 32) + desc(0x0212, 32) + cfg.ljust(32, b"\0"))


def switch_forward():
    return u8(0) + ipv4_frame()


def txq_answer():
    entry = bytearray(32)
    entry[0:4] = u32(0x10)  # parent TEID
    entry[8:12] = u32(0x200)  # queue TEID
    return u8(0) + u8(0) + u8(0) + desc(0x0C30, len(entry), params=u8(1)) + bytes(entry)


def vlan_mode_answer():
    mode = bytearray(100)
    mode[0] = 0x01
    return u8(0) + desc(0x020D, 100) + desc(0x0C41, 32) + bytes(mode) + bytes(32)


def vsi_info_request():
    # The VSI-information command, version 1, room for every record; VSIs 0
    # and 1 in use.
    return u32(6) + u32(1) + u16(4096) + bytes([1, 1, 0, 0, 2, 0, 0, 0])


def rx_descriptors():
    """Receive write-backs with their frames: an IPv4/TCP frame, a frame over
    two descriptors with a stripped VLAN tag, a receive error and an IPv6/UDP
    frame, then a descriptor not yet done."""
    def wb(ptype, length, status, vlan=0, header=0):
        return (u8(4) + u8(0) + u16(ptype) + u16(length) + u16(header) + u16(status) + u16(vlan)).ljust(32, b"\0")

    frame = bytes(range(60))
    out = wb(26, 60, 0x0B) + u8(len(frame)) + frame
    out += wb(26, 2048, 0x01) + u8(16) + bytes(16)
    out += wb(26, 100, 0x200B, vlan=3 << 13 | 291) + u8(0)
    out += wb(24, 60, 0x040B) + u8(0)
    out += wb(90, 80, 0x0B) + u8(0)
    out += wb(26, 60, 0x00) + u8(0)
    return out


def rx_split_coalescing():
    """Split delivery with IPv4 coalescing: three in-order IPv4/TCP segments
    split after their 54-byte headers, then a copied-back frame without a
    split header and a descriptor not yet done."""
    def wb(ptype, length, status, header=0):
        word = header | (0x800 if header else 0)
        return (u8(4) + u8(0) + u16(ptype) + u16(length) + u16(word) + u16(status) + u16(0)).ljust(32, b"\0")

    def segment(seq, payload):
        ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 40 + payload, 0, 0, 64, 6, 0, bytes([10, 0, 0, 1]),
                         bytes([10, 0, 0, 2]))
        tcp = struct.pack(">HHIIBBHHH", 1000, 2000, seq, 7, 0x50, 0x10, 512, 0, 0)
        return bytes(12) + b"\x08\x00" + ip + tcp, bytes(payload)

    out = u8(0x3)
    for i in range(3):
        header, data = segment(1000 + 1448 * i, 1448)
        out += wb(26, len(data), 0x0B, header=len(header)) + u8(len(header)) + header + u16(len(data)) + data
    out += wb(26, 60, 0x0B) + u8(0) + u16(60) + bytes(60)
    out += wb(26, 60, 0x00) + u8(0) + u16(0)
    return out


def receive_filter_request():
    """Set filter (selector 1): a revision-2 filter record of queue 0, filter
    7, with one MAC destination field (untagged) and one VLAN-id field."""
    def field(header_field, value, flags=0):
        return (struct.pack("<BBH", 0x80, 1, 56) + u32(flags) + u32(1) + u32(1) + u32(header_field) + u32(0)
                + value.ljust(16, b"\0") + bytes(16))
    record = (struct.pack("<BBH", 0x80, 2, 44) + u32(0) + u32(1) + u32(0) + u32(7) + u32(44) + u32(2) + u32(56)
              + u32(0) + u32(0) + u32(0))
    body = record + field(1, bytes([2, 0x15, 0x5D, 0, 0, 1]), 1) + field(4, u16(0))
    return u8(1) + u16(len(body)) + body


def nic_switch_request():
    """The virtual switch's sequence: create the switch (revision 2, no VF,
    one queue pair for the default vPort), create PF vPort 1 on processor 0,
    activate it, delete it, delete the switch."""
    def header(revision, size):
        return u8(0x80) + u8(revision) + u16(size)

    def name(text):
        chars = text.encode("utf-16-le")
        return (u16(len(chars)) + chars).ljust(516, b"\0")

    def request(kind, record):
        return u8(kind) + u16(len(record)) + record

    switch = (header(2, 552) + u32(0) + u32(1) + u32(0) + name("Default Switch") + u32(0) + u32(0) * 3
              + u32(1))
    def vport(flags, state):
        record = (header(2, 748) + u32(flags) + u32(0) + u32(1) + name("vPort") + u16(0xFFFF) + u16(0) + u32(1)
                  + u32(1) + u32(state) + u32(0) + struct.pack("<Q", 1) + u16(0) + u16(0) * 3 + u32(0))
        return record.ljust(748, b"\0")
    delete = header(1, 12) + u32(0) + u32(1)
    return (request(0, switch) + request(2, vport(0, 2)) + request(3, vport(0x00080000, 1)) + request(4, delete)
            + request(5, header(1, 12) + u32(0) + u32(0)))


def send_offload_file():
    """A side file of three frames' requests, then an IPv4/TCP frame."""
    text = b"# frame requests\n1 checksum=ip,tcp vlan=100 priority=5\n2 lso=1460\n3 uso=1200\n"
    eth = bytes([2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 8, 0])
    ip = bytes([0x45, 0, 0, 80, 0x12, 0x34, 0x40, 0, 64, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2])
    tcp = struct.pack(">HHIIBBHHH", 40000, 5001, 1000, 1, 0x50, 0x18, 0xFFFF, 0, 0)
    return u16(len(text)) + text + eth + ip + tcp + bytes(range(40))


def tx_completion():
    """Packets on the two queues of completion ring 0 and on the queue read
    from its descriptors, entries for both ring queues (one naming no
    outstanding packet, one of the previous lap), a done type, and passes,
    one during a traffic-class change."""
    def put(queue, descriptors):
        return u8(0) + u8(queue) + u8(descriptors - 1)

    def entry(queue, index, expected=1):
        return u8(1) + u16(queue) + u16(index) + u8(expected)

    out = put(0, 1) + put(0, 3) + put(1, 2) + put(2, 1) + put(2, 1)
    out += entry(0, 1) + entry(1, 5) + entry(1, 2) + entry(0, 4, 0)
    out += u8(2) + u8(2) + u16(1)
    out += u8(4) + u8(3) + entry(0, 4) + u8(5) + u8(3)
    return out


def rss_table():
    """A table of processor numbers naming six processors over 16 entries,
    then write-backs: TCP/IPv4 with a valid hash, UDP/IPv6 without the
    valid bit, and one of format 1."""
    out = u8(1) + u8(16)
    for i in range(16):
        out += u16(0) + u8([0, 2, 4, 5, 6, 7][i % 6]) + u8(0)

    def write_back(fmt, status, flags):
        wb = bytearray(32)
        wb[0] = fmt
        wb[8:10] = status.to_bytes(2, "little")
        wb[12:16] = (0x1234ABCD).to_bytes(4, "little")
        return bytes(wb) + u32(flags)

    out += write_back(2, 0x1003, 0x12000) + write_back(2, 0x0003, 0xC000) + write_back(1, 0x1003, 0x2000)
    return out


SEEDS = {
    "admin_events": admin_events, "caps_answer": caps_answer, "cee_answer": cee_answer,
    "ctrlq_answer": ctrlq_answer, "ctrlq_event": ctrlq_event, "dscp_peek": dscp_peek,
    "etw_event_decoder": etw_event_decoder, "etw_manifest": etw_manifest,
    "event_log_decoder": event_log_decoder, "event_log_writer": event_log_writer,
    "fwlog_answer": fwlog_answer, "lldp_mib": lldp_answer, "nic_switch_request": nic_switch_request,
    "nvm_read": nvm_read,
    "package_load": package_load, "package_tables": package_tables, "phy_answer": phy_answer,
    "rx_descriptors": rx_descriptors, "receive_filter_request": receive_filter_request,
    "rx_split_coalescing": rx_split_coalescing,
    "pm_oid": pm_oid, "recipe_answer": recipe_answer, "sched_answer": sched_answer,
    "sideband_answer": sideband_answer, "switch_answer": switch_answer, "switch_forward": switch_forward,
    "tx_completion": tx_completion, "tx_headers": tx_headers,
    "send_offload_file": send_offload_file,
    "txq_answer": txq_answer, "vlan_mode_answer": vlan_mode_answer, "vsi_info_request": vsi_info_request,
}
SEEDS["rss_table"] = rss_table


# ---- the SR-IOV VF requests
def sriov_request():
    """The virtualisation stack's sequence on VF 0 and a new VF: allocate a
    VF, read 4 configuration bytes at 0 of VF 0, BAR resources of BAR 0 of
    VF 0, the probed BARs, VF 0's identity, a reset of VF 0, free the new VF."""
    def header(revision, size):
        return u8(0x80) + u8(revision) + u16(size)

    def request(kind, record):
        return u8(kind) + u16(len(record)) + record

    allocate = (header(1, 1632) + u32(0) + u32(0)).ljust(1560, b"\0") + u16(6)
    allocate += bytes([2, 0x4B, 0x56, 0, 0, 1]).ljust(32, b"\0") * 2 + u16(0xFFFF) + u32(0xFFFFFFFF)
    read = header(1, 20) + u16(0) + u16(0) + u32(0) + u32(4) + u32(20) + bytes(4)
    bars = header(1, 12) + u16(0) + u16(0) + u32(12) + bytes(20)
    probed = header(1, 8) + u32(8) + bytes(24)
    identity = header(1, 10) + u16(0) + u16(0) + u16(0)
    reset = header(1, 6) + u16(0) + bytes(2)
    free = header(1, 10) + u32(0) + u16(1) + bytes(2)
    return (request(0, allocate) + request(4, read) + request(3, bars) + request(2, probed) + request(6, identity)
            + request(7, reset) + request(1, free))


SEEDS["sriov_request"] = sriov_request


def general_oids():
    # The multicast list set with two addresses: selector 1 (a set), set 2
    # (the multicast list), then the addresses.
    return bytes([1, 2]) + bytes([0x01, 0x00, 0x5E, 0x00, 0x00, 0x01, 0x01, 0x00, 0x5E, 0x00, 0x00, 0x02])


SEEDS["general_oids"] = general_oids


def rss_request():
    """A protocol driver's RSS sequence: the capabilities, a revision 2
    parameters set of eight processors with a 40-byte key, its query, then
    on the receive-hash adapter a receive-hash set and its query."""
    def request(kind, record):
        return u8(kind) + u16(len(record)) + record

    key = bytes(range(0x10, 0x38))
    table = b"".join(u16(0) + u8(p) + u8(0) for p in range(8))
    params = (u8(0x89) + u8(2) + u16(40) + u16(0) + u16(0) + u32(0x00000201) + u16(len(table)) + u16(0) + u32(40)
              + u16(len(key)) + u16(0) + u32(40 + len(table)) + u32(0) + u32(0) + u32(0)) + table + key
    receive_hash = (u8(0x80) + u8(1) + u16(20) + u32(1) + u32(0x00000201) + u16(len(key)) + u16(0) + u32(20)
                    + key)
    return (request(0, bytes(20)) + request(2, params) + request(1, bytes(512)) + request(4, receive_hash)
            + request(3, bytes(128)))


SEEDS["rss_request"] = rss_request

def packet_filter():
    # Steps of [selector] [length] [bytes]: 0x0B running, 0x20 then the
    # re-apply, 0x09 while resetting, 0x10 refused, a short buffer.
    def step(selector, value, length=4):
        return bytes([selector, length]) + value.to_bytes(4, "little")[:length]
    return step(0, 0x0B) + step(3, 0x20) + step(1, 0x09) + step(0, 0x10) + step(2, 0x2F) + step(0, 0x01, 2)


SEEDS["packet_filter"] = packet_filter

def task_offload_request():
    # OID_TCP_OFFLOAD_PARAMETERS, revision 5 of 34 bytes: every checksum on
    # both ways, the large sends on, encapsulation on for NVGRE and VXLAN,
    # VXLAN port 4790, UDP segmentation on.
    parameters = (bytes([0x80, 5]) + u16(34) + bytes([4, 4, 4, 4, 4, 2, 0, 2, 2, 0, 0]) + bytes(1) + u32(0)
                  + bytes([0, 0, 2, 2, 1, 3]) + bytes(2) + u32(4790) + bytes([2, 2]))
    return u8(0) + parameters


SEEDS["task_offload_request"] = task_offload_request
def vf_mailbox():
    """VF 0 at 1.1: its resources with the Mb/s link speed, two queue pairs,
    a vector for both, its queues on, a multicast group added, its
    statistics, the group deleted, its queues off; then VF 300, and VF 1
    asking for version 2.0."""
    def message(vf, opcode, body):
        return u8(vf) + u8(opcode) + u16(len(body)) + body

    def rx(index, ring):
        return u16(0) + u16(index) + u32(512) + u16(0) + u16(0) + u32(2048) + u32(1518) + u32(0) + struct.pack("<Q", ring) + bytes(8)

    def tx(index, ring):
        return u16(0) + u16(index) + u16(512) + u16(0) + struct.pack("<Q", ring) + bytes(8)

    pairs = u16(0) + u16(2) + u32(0)
    for i in range(2):
        pairs += tx(i, 0x20000000 + 0x10000 * i) + rx(i, 0x10000000 + 0x10000 * i)
    pairs += bytes(64)
    vectors = u16(2) + (u16(0) + u16(0) + u16(0) + u16(0) + u16(0) + u16(0))
    vectors += u16(0) + u16(1) + u16(3) + u16(3) + u16(0) + u16(0) + bytes(12)
    group = bytes([0x01, 0x00, 0x5E, 0x00, 0x01, 0x01, 0, 0])
    macs = u16(0) + u16(1) + group + bytes(8)
    selection = u16(0) + u16(0) + u32(3) + u32(3)
    return (message(0, 1, u32(1) + u32(1)) + message(0, 3, u32(0x80)) + message(0, 6, pairs) +
            message(0, 7, vectors) + message(0, 8, selection) + message(0, 10, macs) + message(0, 15, bytes(12)) +
            message(0, 11, macs) + message(0, 9, selection) + message(12, 1, u32(1) + u32(1)) +
            message(1, 1, u32(2) + u32(0)))


SEEDS["vf_mailbox"] = vf_mailbox
# ---- the RSSv2 requests
def rssv2_request():
    """RSS on for vPort 0 (2 queues, 2 entries, a 40-byte key), then two
    entries (index 1 to processor 2, the primary processor 3) at
    PASSIVE_LEVEL, then the same at DISPATCH_LEVEL on processor 1."""
    key = bytes(range(40))
    v2 = u8(0xC8) + u8(1) + u16(28) + u32(0x17) + u32(0x301) + u16(40) + u16(0) + u32(28) + u32(2) + u32(2) + key

    def entry(vport, flags, index, processor):
        return u32(0) + u32(vport) + u32(flags) + u16(index) + u16(0) + u8(processor) + u8(0) + u32(0)

    entries = u8(0xC9) + u8(1) + u16(20) + u32(0) + u32(24) + u32(20) + u32(2)
    entries += entry(0, 0, 1, 2) + entry(0, 1, 0, 3)

    def request(kind, record):
        return u8(kind) + u16(len(record)) + record

    return request(0, v2) + request(2, entries) + request(4 + 3, entries)


SEEDS["rssv2_request"] = rssv2_request


def main():
    targets = sorted(os.path.splitext(f)[0] for f in os.listdir(os.path.join(ROOT, "tests/fuzz")) if f.endswith(".cpp"))
    missing = [t for t in targets if t not in SEEDS and not os.path.isfile(os.path.join(HERE, t, "seed"))]
    if missing:
        sys.exit("no seed for: " + " ".join(missing))
    for name in targets:
        if name not in SEEDS:
            print("kept as written: " + name)  # a seed written by hand, no generator
            continue
        folder = os.path.join(HERE, name)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "seed"), "wb") as f:
            f.write(SEEDS[name]())


if __name__ == "__main__":
    main()
