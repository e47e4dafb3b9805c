#!/usr/bin/env python3
"""Build-time compiler of the driver's instrumentation manifest (.man).

Reads the manifest of the driver's ETW provider and writes:
  --header           the C header of the provider: its GUID, channel and
                     keyword values, one EVENT_DESCRIPTOR and one value per
                     event (by the event's symbol), the templates' fields, the
                     table of events and the message ids of the manifest's
                     strings by string id;
  --source           the definitions of the descriptors and of the table;
  --manifest-source  the manifest's own text as a C array, for a trace
                     consumer that reads the manifest to decode events.

The manifest's strings are also entries of the driver's message table; the
message-table generator takes them through message_entries(). A string's
message id follows from what refers to it, as the manifest compiler assigns it:
  opcode name    0x30000000 | opcode value
  level name     0x50000000 | level value
  event message  0xB0000000 | version << 16 | event value
and its text is the string's value ended by CR LF.

The standard levels and opcodes (win:Critical ... win:Verbose, win:Info,
win:Start ...) are the system's: a manifest refers to them without declaring
them, and this compiler supplies their values and message strings (the
string ids ETW_STRING_LEVEL_... and ETW_STRING_OPCODE_...) for those its
events use. Declaring one of them again is an error.

A manifest that refers to a string, template, task, level, opcode, channel or
keyword it does not define, or is otherwise malformed (bad XML, duplicate
values or names, a value out of range, an unknown field type ...), is
reported as "file:line: error: ..." and the exit status is 1; no output is
written then.

Python 3 standard library only.
"""

import argparse
import os
import re
import sys
import xml.parsers.expat

from generate_message_table import c_literal, write  # one C literal form and one writer for all tables

IDENT = re.compile(r'^[A-Za-z_][A-Za-z0-9_]*$')
STRING_REF = re.compile(r'^\$\(string\.([A-Za-z0-9_.\-]+)\)$')
GUID_TEXT = re.compile(r'^\{([0-9A-Fa-f]{8})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{12})\}$')

OPCODE_MESSAGE_BASE = 0x30000000
LEVEL_MESSAGE_BASE = 0x50000000
EVENT_MESSAGE_BASE = 0xB0000000

# Field types a template may use: manifest name -> (type code, size in bytes;
# 0 for the size of a pointer). The codes are the in-type numbers a trace
# consumer decodes by.
IN_TYPES = {
    'win:Int8': (3, 1), 'win:UInt8': (4, 1),
    'win:Int16': (5, 2), 'win:UInt16': (6, 2),
    'win:Int32': (7, 4), 'win:UInt32': (8, 4),
    'win:Int64': (9, 8), 'win:UInt64': (10, 8),
    'win:Boolean': (13, 4),
    'win:Pointer': (16, 0),
}
OUT_TYPES = ('xs:unsignedByte', 'xs:unsignedShort', 'xs:unsignedInt', 'xs:unsignedLong', 'xs:byte', 'xs:short',
             'xs:int', 'xs:long', 'xs:boolean', 'win:HexInt8', 'win:HexInt16', 'win:HexInt32', 'win:HexInt64')
CHANNEL_TYPES = ('Admin', 'Operational', 'Analytic', 'Debug')

# The system's standard levels and opcodes: name -> (value, string id, text).
STANDARD_LEVELS = {
    'win:LogAlways': (0, 'ETW_STRING_LEVEL_LOG_ALWAYS', 'Log Always'),
    'win:Critical': (1, 'ETW_STRING_LEVEL_CRITICAL', 'Critical'),
    'win:Error': (2, 'ETW_STRING_LEVEL_ERROR', 'Error'),
    'win:Warning': (3, 'ETW_STRING_LEVEL_WARNING', 'Warning'),
    'win:Informational': (4, 'ETW_STRING_LEVEL_INFORMATION', 'Information'),
    'win:Verbose': (5, 'ETW_STRING_LEVEL_VERBOSE', 'Verbose'),
}
STANDARD_OPCODES = {
    'win:Info': (0, 'ETW_STRING_OPCODE_INFO', 'Info'),
    'win:Start': (1, 'ETW_STRING_OPCODE_START', 'Start'),
    'win:Stop': (2, 'ETW_STRING_OPCODE_STOP', 'Stop'),
    'win:DC_Start': (3, 'ETW_STRING_OPCODE_DC_START', 'DC Start'),
    'win:DC_Stop': (4, 'ETW_STRING_OPCODE_DC_STOP', 'DC Stop'),
    'win:Extension': (5, 'ETW_STRING_OPCODE_EXTENSION', 'Extension'),
    'win:Reply': (6, 'ETW_STRING_OPCODE_REPLY', 'Reply'),
    'win:Resume': (7, 'ETW_STRING_OPCODE_RESUME', 'Resume'),
    'win:Suspend': (8, 'ETW_STRING_OPCODE_SUSPEND', 'Suspend'),
    'win:Send': (9, 'ETW_STRING_OPCODE_SEND', 'Send'),
    'win:Receive': (240, 'ETW_STRING_OPCODE_RECEIVE', 'Receive'),
}


class ManifestError(Exception):
    def __init__(self, line, message):
        super().__init__(message)
        self.line = line
        self.message = message


class Element:
    def __init__(self, tag, attrs, line):
        self.tag = tag
        self.attrs = attrs
        self.line = line
        self.children = []

    def find(self, tag):
        found = [c for c in self.children if c.tag == tag]
        if len(found) > 1:
            raise ManifestError(found[1].line, 'second <%s> in <%s>' % (tag, self.tag))
        return found[0] if found else None

    def all(self, tag):
        return [c for c in self.children if c.tag == tag]


def local_name(name):
    # expat with namespace processing gives "uri name"; keep the local name.
    return name.rsplit(' ', 1)[-1]


def read_tree(data):
    parser = xml.parsers.expat.ParserCreate(namespace_separator=' ')
    stack = []
    root = []

    def start(name, attrs):
        element = Element(local_name(name), {local_name(k): v for k, v in attrs.items()}, parser.CurrentLineNumber)
        if stack:
            stack[-1].children.append(element)
        else:
            root.append(element)
        stack.append(element)

    def end(name):
        stack.pop()

    parser.StartElementHandler = start
    parser.EndElementHandler = end
    try:
        parser.Parse(data, True)
    except xml.parsers.expat.ExpatError as e:
        raise ManifestError(e.lineno, 'not well-formed XML: %s' % xml.parsers.expat.ErrorString(e.code))
    return root[0]


def number(element, attribute, low, high, required=True):
    text = element.attrs.get(attribute)
    if text is None:
        if required:
            raise ManifestError(element.line, '<%s> has no %s' % (element.tag, attribute))
        return None
    try:
        value = int(text, 16) if text.lower().startswith('0x') else int(text, 10)
    except ValueError:
        raise ManifestError(element.line, 'bad %s "%s" of <%s>' % (attribute, text, element.tag))
    if value < low or value > high:
        raise ManifestError(element.line, '%s %s of <%s> is out of range (%d to 0x%X)' %
                            (attribute, text, element.tag, low, high))
    return value


def text_of(element, attribute, required=True):
    value = element.attrs.get(attribute)
    if value is None and required:
        raise ManifestError(element.line, '<%s> has no %s' % (element.tag, attribute))
    return value


def symbol_of(element, required=False):
    value = text_of(element, 'symbol', required)
    if value is not None and not IDENT.match(value):
        raise ManifestError(element.line, 'bad symbol "%s"' % value)
    return value


class Named:
    """A level, opcode, task, channel, keyword or template as declared."""

    def __init__(self, element, name, value=None, symbol=None, message=None):
        self.line = element.line
        self.name = name
        self.value = value
        self.symbol = symbol
        self.message = message     # referenced string id or None
        self.fields = []           # template: [(name, in type, out type)]
        self.text = None           # a standard level or opcode: the text of its message


class Standard:
    """A standard level or opcode, supplied here rather than declared."""

    def __init__(self, name, value, sid, text):
        self.line = 0
        self.name = name
        self.value = value
        self.symbol = None
        self.message = sid
        self.text = text


class Event:
    def __init__(self, element):
        self.line = element.line
        self.value = None
        self.version = 0
        self.symbol = None
        self.channel = None
        self.level = None
        self.opcode = None
        self.task = None
        self.keyword = 0
        self.template = None
        self.message = None

    @property
    def message_id(self):
        return EVENT_MESSAGE_BASE | (self.version << 16) | self.value


class Manifest:
    def __init__(self):
        self.provider_name = None
        self.guid = None
        self.guid_text = None
        self.symbol = None
        self.channels = {}
        self.keywords = {}
        self.levels = {}
        self.opcodes = {}
        self.tasks = {}
        self.templates = {}
        self.events = []
        self.strings = {}          # id -> (value, line)
        self.messages = []         # (id, string id, text, line), ordered by id


def declare(table, item, what):
    if item.name in table:
        raise ManifestError(item.line, '%s "%s" is declared twice (first on line %d)' %
                            (what, item.name, table[item.name].line))
    for other in table.values():
        if item.value is not None and other.value == item.value:
            raise ManifestError(item.line, '%s value %d of "%s" is already "%s"' % (what, item.value, item.name, other.name))
    table[item.name] = item


def string_reference(element, attribute='message'):
    text = element.attrs.get(attribute)
    if text is None:
        return None
    m = STRING_REF.match(text)
    if not m:
        raise ManifestError(element.line, 'bad %s "%s" (a string reference is "$(string.id)")' % (attribute, text))
    return m.group(1)


def refer(table, name, element, what):
    if name not in table:
        raise ManifestError(element.line, '<%s> refers to %s "%s", which the manifest does not define' %
                            (element.tag, what, name))
    return table[name]


def not_standard(element, standard, what):
    name = element.attrs.get('name')
    if name in standard:
        raise ManifestError(element.line, '%s "%s" is a standard %s: refer to it without declaring it' %
                            (what, name, what))


def refer_or_standard(table, standard, name, element, what):
    """A declared level or opcode, or a standard one (added to the table the
    first time an event uses it, so that its message is supplied)."""
    if name not in table and name in standard:
        value, sid, text = standard[name]
        table[name] = Standard(name, value, sid, text)
    return refer(table, name, element, what)


def no_message(element):
    if 'message' in element.attrs:
        raise ManifestError(element.line, 'a message on <%s> has no message id here; only levels, opcodes and '
                            'events carry messages' % element.tag)


def parse_provider(p, man):
    man.provider_name = text_of(p, 'name')
    man.guid_text = text_of(p, 'guid')
    m = GUID_TEXT.match(man.guid_text)
    if not m:
        raise ManifestError(p.line, 'bad provider guid "%s"' % man.guid_text)
    man.guid = [int(g, 16) for g in m.groups()]
    man.symbol = symbol_of(p, required=True)
    no_message(p)

    channels = p.find('channels')
    for c in channels.all('channel') if channels else []:
        item = Named(c, text_of(c, 'chid'), number(c, 'value', 16, 255), symbol_of(c))
        item.channel_name = text_of(c, 'name')
        kind = text_of(c, 'type')
        if kind not in CHANNEL_TYPES:
            raise ManifestError(c.line, 'bad channel type "%s"' % kind)
        no_message(c)
        declare(man.channels, item, 'channel')
    keywords = p.find('keywords')
    for k in keywords.all('keyword') if keywords else []:
        item = Named(k, text_of(k, 'name'), number(k, 'mask', 1, 0xFFFFFFFFFFFFFFFF), symbol_of(k))
        no_message(k)
        declare(man.keywords, item, 'keyword')
    levels = p.find('levels')
    for lv in levels.all('level') if levels else []:
        not_standard(lv, STANDARD_LEVELS, 'level')
        declare(man.levels, Named(lv, text_of(lv, 'name'), number(lv, 'value', 0, 255), symbol_of(lv),
                                  string_reference(lv)), 'level')
    opcodes = p.find('opcodes')
    for o in opcodes.all('opcode') if opcodes else []:
        not_standard(o, STANDARD_OPCODES, 'opcode')
        declare(man.opcodes, Named(o, text_of(o, 'name'), number(o, 'value', 0, 255), symbol_of(o),
                                   string_reference(o)), 'opcode')
    tasks = p.find('tasks')
    for t in tasks.all('task') if tasks else []:
        no_message(t)
        declare(man.tasks, Named(t, text_of(t, 'name'), number(t, 'value', 1, 0xFFFF), symbol_of(t)), 'task')
    templates = p.find('templates')
    for t in templates.all('template') if templates else []:
        item = Named(t, text_of(t, 'tid'))
        for d in t.children:
            if d.tag != 'data':
                raise ManifestError(d.line, 'unexpected <%s> in a template' % d.tag)
            name = text_of(d, 'name')
            if any(f[0] == name for f in item.fields):
                raise ManifestError(d.line, 'template "%s" names field "%s" twice' % (item.name, name))
            in_type = text_of(d, 'inType')
            if in_type not in IN_TYPES:
                raise ManifestError(d.line, 'field "%s" has an unknown inType "%s"' % (name, in_type))
            out_type = text_of(d, 'outType', required=False)
            if out_type is not None and out_type not in OUT_TYPES:
                raise ManifestError(d.line, 'field "%s" has an unknown outType "%s"' % (name, out_type))
            item.fields.append((name, in_type, out_type))
        declare(man.templates, item, 'template')

    events = p.find('events')
    seen = {}
    symbols = {}
    for e in events.all('event') if events else []:
        ev = Event(e)
        ev.value = number(e, 'value', 0, 0xFFFF)
        ev.version = number(e, 'version', 0, 255, required=False) or 0
        if (ev.value, ev.version) in seen:
            raise ManifestError(e.line, 'event %d version %d is declared twice (first on line %d)' %
                                (ev.value, ev.version, seen[(ev.value, ev.version)]))
        seen[(ev.value, ev.version)] = e.line
        ev.symbol = symbol_of(e, required=True)
        if ev.symbol in symbols:
            raise ManifestError(e.line, 'event symbol %s is already used on line %d' % (ev.symbol, symbols[ev.symbol]))
        symbols[ev.symbol] = e.line
        channel = text_of(e, 'channel')
        ev.channel = next((c for c in man.channels.values() if channel in (c.name, c.channel_name)), None)
        if ev.channel is None:
            refer(man.channels, channel, e, 'channel')
        ev.level = refer_or_standard(man.levels, STANDARD_LEVELS, text_of(e, 'level'), e, 'level')
        ev.opcode = (refer_or_standard(man.opcodes, STANDARD_OPCODES, text_of(e, 'opcode'), e, 'opcode')
                     if 'opcode' in e.attrs else None)
        ev.task = refer(man.tasks, text_of(e, 'task'), e, 'task')
        for name in (e.attrs.get('keywords') or '').split():
            ev.keyword |= refer(man.keywords, name, e, 'keyword').value
        ev.template = refer(man.templates, text_of(e, 'template'), e, 'template') if 'template' in e.attrs else None
        ev.message = string_reference(e)
        man.events.append(ev)


def parse_strings(root, man):
    localization = root.find('localization')
    for resources in localization.all('resources') if localization else []:
        if resources.attrs.get('culture') != 'en-US':
            continue  # the message table carries one language
        table = resources.find('stringTable')
        for s in table.all('string') if table else []:
            sid = text_of(s, 'id')
            if sid in man.strings:
                raise ManifestError(s.line, 'string "%s" is defined twice (first on line %d)' %
                                    (sid, man.strings[sid][1]))
            if not IDENT.match(sid):
                raise ManifestError(s.line, 'string id "%s" is not a C identifier' % sid)
            value = text_of(s, 'value')
            if any(ord(ch) < 0x20 for ch in value):
                raise ManifestError(s.line, 'string "%s" holds a control character' % sid)
            man.strings[sid] = (value, s.line)


def assign_messages(man):
    uses = []  # (message id, string id, line of the reference)
    for o in man.opcodes.values():
        if o.message:
            uses.append((OPCODE_MESSAGE_BASE | o.value, o.message, o.line))
    for lv in man.levels.values():
        if lv.message:
            uses.append((LEVEL_MESSAGE_BASE | lv.value, lv.message, lv.line))
    for ev in man.events:
        if ev.message:
            uses.append((ev.message_id, ev.message, ev.line))
    # The strings of the standard levels and opcodes the events use.
    for item in list(man.opcodes.values()) + list(man.levels.values()):
        if item.text is not None:
            if item.message in man.strings:
                raise ManifestError(man.strings[item.message][1], 'string "%s" is the message of the standard "%s", '
                                    'which this compiler supplies' % (item.message, item.name))
            man.strings[item.message] = (item.text, 0)
    referenced = {}
    for mid, sid, line in uses:
        if sid not in man.strings:
            raise ManifestError(line, 'message "$(string.%s)" refers to a string the manifest does not define' % sid)
        if sid in referenced:
            raise ManifestError(line, 'string "%s" is already the message 0x%08X (line %d); give each use its own '
                                'string' % (sid, referenced[sid][0], referenced[sid][1]))
        referenced[sid] = (mid, line)
    for sid, (value, line) in man.strings.items():
        if sid not in referenced:
            raise ManifestError(line, 'string "%s" is referred to by nothing, so it has no message id' % sid)
    man.messages = sorted(((mid, sid, man.strings[sid][0] + '\r\n', line) for sid, (mid, line) in referenced.items()))


def parse(data):
    root = read_tree(data)
    if root.tag != 'instrumentationManifest':
        raise ManifestError(root.line, 'the root element is <%s>, not <instrumentationManifest>' % root.tag)
    instrumentation = root.find('instrumentation')
    events = instrumentation.find('events') if instrumentation else None
    providers = events.all('provider') if events else []
    if len(providers) != 1:
        raise ManifestError(events.line if events else root.line,
                            'the manifest must declare exactly one provider, not %d' % len(providers))
    man = Manifest()
    parse_provider(providers[0], man)
    parse_strings(root, man)
    assign_messages(man)
    return man


def load(path):
    """The manifest at path; raises ManifestError or OSError."""
    with open(path, 'rb') as f:
        return parse(f.read())


def message_entries(path):
    """The message-table entries of the manifest's strings: (id, name, text, line)."""
    return load(path).messages


# ---------------------------------------------------------------- output

def c_string(text):
    return c_literal(text.encode('utf-8'))


def render_header(man, source_name):
    out = ['/* Generated from %s: edit the manifest, not this file. */' % source_name,
           '#ifndef KORVU_EVENTS_H',
           '#define KORVU_EVENTS_H',
           '',
           '#include <ntdef.h>',
           '#include <km/etw.h>',
           '',
           '#ifdef __cplusplus',
           'extern "C" {',
           '#endif',
           '',
           '/* Provider "%s" %s */' % (man.provider_name, man.guid_text),
           'extern const GUID %s;' % man.symbol,
           '']
    for c in man.channels.values():
        if c.symbol:
            out.append('/* Channel "%s" */' % c.channel_name)
            out.append('#define %s %d' % (c.symbol, c.value))
    for k in man.keywords.values():
        if k.symbol:
            out.append('/* Keyword "%s" */' % k.name)
            out.append('#define %s 0x%016XULL' % (k.symbol, k.value))
    out.append('')
    out.append('/* Types of template fields. */')
    for name in sorted({t for tpl in man.templates.values() for _, t, _ in tpl.fields}):
        out.append('#define KORVU_ETW_INTYPE_%s %d' % (name.split(':', 1)[1].upper(), IN_TYPES[name][0]))
    out.append('')
    out.append('''struct KorvuEtwField {
    const char* name;      /* the field's name in its template */
    unsigned char inType;  /* KORVU_ETW_INTYPE_... */
    unsigned char size;    /* bytes the writer passes */
};

struct KorvuEtwEvent {
    const EVENT_DESCRIPTOR* descriptor;
    const char* symbol;            /* the event's symbol in the manifest */
    unsigned int message;          /* message id of the event's text, 0 when it has none */
    unsigned int fieldCount;       /* fields of its template */
    const struct KorvuEtwField* fields;
};
''')
    for ev in man.events:
        fields = ', '.join(f[0] for f in ev.template.fields) if ev.template else 'none'
        out.append('/* Event %d: task %s, level %s (%d), opcode %s (%d), fields {%s}%s */' % (
            ev.value, ev.task.name, ev.level.name, ev.level.value,
            ev.opcode.name if ev.opcode else '-', ev.opcode.value if ev.opcode else 0, fields,
            ', message 0x%08X' % ev.message_id if ev.message else ''))
        out.append('#define %s_value %d' % (ev.symbol, ev.value))
        out.append('extern const EVENT_DESCRIPTOR %s;' % ev.symbol)
    out.append('')
    out.append('/* Every event of the manifest, in its order. */')
    out.append('extern const struct KorvuEtwEvent KorvuEtwEvents[];')
    out.append('extern const unsigned int KorvuEtwEventCount;')
    out.append('')
    out.append('/* Message ids of the manifest\'s strings (entries of the message table). */')
    for mid, sid, text, _ in man.messages:
        out.append('#define %-40s 0x%08XUL' % (sid, mid))
    out.append('')
    out.append('#ifdef __cplusplus')
    out.append('}')
    out.append('#endif')
    out.append('')
    out.append('#endif')
    return '\n'.join(out) + '\n'


def render_source(man, source_name, header_name):
    g = man.guid
    data4 = [g[3] >> 8, g[3] & 0xFF] + [(g[4] >> (8 * (5 - i))) & 0xFF for i in range(6)]
    out = ['/* Generated from %s: edit the manifest, not this file. */' % source_name,
           '#include "%s"' % header_name,
           '',
           'const GUID %s = {0x%08x, 0x%04x, 0x%04x, {%s}};' % (
               man.symbol, g[0], g[1], g[2], ', '.join('0x%02x' % b for b in data4)),
           '']
    for ev in man.events:
        out.append('const EVENT_DESCRIPTOR %s = {0x%04X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%04X, 0x%016XULL};' % (
            ev.symbol, ev.value, ev.version, ev.channel.value, ev.level.value,
            ev.opcode.value if ev.opcode else 0, ev.task.value, ev.keyword))
    out.append('')
    for tpl in man.templates.values():
        out.append('static const struct KorvuEtwField %s_fields[] = {' % tpl.name)
        for name, in_type, _ in tpl.fields:
            code, size = IN_TYPES[in_type]
            out.append('    { %s, KORVU_ETW_INTYPE_%s, %s },' % (
                c_string(name), in_type.split(':', 1)[1].upper(), str(size) if size else 'sizeof(PVOID)'))
        out.append('};')
    out.append('')
    out.append('const struct KorvuEtwEvent KorvuEtwEvents[] = {')
    for ev in man.events:
        out.append('    { &%s, %s, 0x%08Xu, %d, %s },' % (
            ev.symbol, c_string(ev.symbol), ev.message_id if ev.message else 0,
            len(ev.template.fields) if ev.template else 0,
            ev.template.name + '_fields' if ev.template and ev.template.fields else 'NULL'))
    out.append('};')
    out.append('')
    out.append('const unsigned int KorvuEtwEventCount = sizeof(KorvuEtwEvents) / sizeof(KorvuEtwEvents[0]);')
    return '\n'.join(out) + '\n'


def render_manifest_source(data, source_name):
    out = ['/* Generated from %s: the manifest as installed, for trace consumers. */' % source_name,
           '',
           'extern const unsigned char KorvuEventsManifest[];',
           'extern const unsigned int KorvuEventsManifestLength;',
           '',
           'const unsigned char KorvuEventsManifest[] = {']
    for i in range(0, len(data), 16):
        out.append('    ' + ' '.join('0x%02X,' % b for b in data[i:i + 16]))
    out.append('};')
    out.append('const unsigned int KorvuEventsManifestLength = %du;' % len(data))
    return '\n'.join(out) + '\n'


def main(argv):
    parser = argparse.ArgumentParser(description='Compile an instrumentation manifest into the provider\'s C sources.')
    parser.add_argument('manifest')
    parser.add_argument('--header')
    parser.add_argument('--source')
    parser.add_argument('--manifest-source')
    args = parser.parse_args(argv)
    try:
        with open(args.manifest, 'rb') as f:
            data = f.read()
    except OSError as e:
        print('%s: error: %s' % (args.manifest, e.strerror), file=sys.stderr)
        return 1
    try:
        man = parse(data)
    except ManifestError as e:
        print('%s:%d: error: %s' % (args.manifest, e.line, e.message), file=sys.stderr)
        return 1
    source_name = os.path.basename(args.manifest)
    if args.header:
        write(args.header, render_header(man, source_name))
    if args.source:
        header_name = os.path.basename(args.header) if args.header else 'KorvuEvents.h'
        write(args.source, render_source(man, source_name, header_name))
    if args.manifest_source:
        write(args.manifest_source, render_manifest_source(data, source_name))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
