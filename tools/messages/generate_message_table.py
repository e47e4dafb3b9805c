#!/usr/bin/env python3
"""Build-time compiler of the driver's message catalogue.

Reads a catalogue in the message-compiler text format (.mc) and writes:
  --header        the C header with one #define per symbolic name (and the
                  lines of the catalogue that begin with ';', copied in place);
  --table-header  the declaration of the message table (plain C);
  --table-source  the message table itself: {id, name, length, text} per
                  message, ordered by id, the text as UTF-8 bytes of the final
                  message text (%n, %2 ... left as they are, every line ended
                  with CR LF).

As a standard message compiler does, an id is severity << 30 | facility << 16 |
code with a 12-bit facility, and --customer sets the customer bit (29) in every
id of the catalogue. --manifest adds the strings of the driver's
instrumentation manifest to the table at the message ids the manifest gives
them (see generate_event_manifest.py); an id that both give is an error.

A malformed catalogue (unknown keyword, duplicate id or symbolic name, bad
severity, facility or language, a text without its terminating "." line ...)
is reported as "file:line: error: ..." and the exit status is 1; no output is
written then.

Python 3 standard library only.
"""

import argparse
import os
import re
import sys

MAX_SEVERITY = 0x3
# The facility field of an id is 12 bits; the customer bit above it is set
# through --customer, never through a facility value.
MAX_FACILITY = 0xFFF
MAX_CODE = 0xFFFF
CUSTOMER_BIT = 1 << 29

IDENT = re.compile(r'^[A-Za-z_][A-Za-z0-9_]*$')
NAME_ENTRY = re.compile(r'\s*([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(0[xX][0-9A-Fa-f]+|[0-9]+)(?:\s*:\s*([A-Za-z_][A-Za-z0-9_]*))?')


class CatalogueError(Exception):
    def __init__(self, line, message):
        super().__init__(message)
        self.line = line
        self.message = message


class Message:
    def __init__(self, line, customer):
        self.line = line
        self.customer = customer
        self.code = None
        self.severity = None
        self.facility = None
        self.symbol = ''
        self.texts = {}          # language name -> final text
        self.text_lines = {}     # language name -> source lines (for the header comment)

    @property
    def id(self):
        return (self.severity << 30) | (CUSTOMER_BIT if self.customer else 0) | (self.facility << 16) | self.code


class ManifestMessage:
    """A string of the instrumentation manifest, at the id the manifest gives it."""

    def __init__(self, message_id, symbol, text, language):
        self.id = message_id
        self.symbol = symbol
        self.texts = {language: text}


class Catalogue:
    def __init__(self):
        self.typedef = None
        # The message compiler's own defaults, replaced by the catalogue's lists.
        self.severities = {'Success': (0x0, None), 'Informational': (0x1, None),
                           'Warning': (0x2, None), 'Error': (0x3, None)}
        self.facilities = {'System': (0x0FF, None), 'Application': (0xFFF, None)}
        self.languages = {'English': (0x409, None)}
        self.language_order = ['English']
        self.messages = []
        # Header items in file order: ('comment', text) | ('names', kind) | ('message', Message)
        self.items = []


def parse_number(text, line, what):
    text = text.strip()
    try:
        return int(text, 16) if text.lower().startswith('0x') else int(text, 10)
    except ValueError:
        raise CatalogueError(line, 'bad %s "%s"' % (what, text))


def parse_name_list(body, line, keyword, limit):
    entries = {}
    order = []
    pos = 0
    body = body.strip()
    while pos < len(body):
        m = NAME_ENTRY.match(body, pos)
        if not m:
            raise CatalogueError(line, 'malformed %s entry near "%s"' % (keyword, body[pos:].strip()[:40]))
        name, value, symbol = m.group(1), m.group(2), m.group(3)
        number = parse_number(value, line, keyword + ' value')
        if number > limit:
            raise CatalogueError(line, '%s value %s of %s is out of range (0 to 0x%X)' % (keyword, value, name, limit))
        if name in entries:
            raise CatalogueError(line, '%s names %s twice' % (keyword, name))
        entries[name] = (number, symbol)
        order.append(name)
        pos = m.end()
        while pos < len(body) and body[pos].isspace():
            pos += 1
    if not entries:
        raise CatalogueError(line, '%s is empty' % keyword)
    return entries, order


def parse(text, customer=False):
    if text.startswith('\ufeff'):
        text = text[1:]
    raw = text.split('\n')
    if raw and raw[-1] == '':
        raw.pop()
    lines = [l[:-1] if l.endswith('\r') else l for l in raw]

    cat = Catalogue()
    ids = {}
    symbols = {}
    severity = 0x0
    facility = cat.facilities['Application'][0]
    previous_code = -1
    current = None        # message whose header is being read
    last_message = None   # message that may take a further Language block
    n = 0

    def finish_header(msg, at):
        if msg is not None and not msg.texts:
            raise CatalogueError(at, 'message %s has no text (missing Language=)' % (msg.symbol or hex(msg.code)))

    while n < len(lines):
        line = lines[n]
        lineno = n + 1
        n += 1
        stripped = line.strip()
        if not stripped:
            continue
        if line.startswith(';'):
            cat.items.append(('comment', line[1:]))
            continue
        if '=' not in stripped:
            raise CatalogueError(lineno, 'unexpected line "%s"' % stripped[:60])
        keyword, value = stripped.split('=', 1)
        keyword = keyword.strip()
        key = keyword.lower()
        value = value.strip()

        if key in ('severitynames', 'facilitynames', 'languagenames'):
            if cat.messages or current is not None:
                raise CatalogueError(lineno, '%s after the first message' % keyword)
            if not value.startswith('('):
                raise CatalogueError(lineno, '%s needs a list in parentheses' % keyword)
            body = value[1:]
            start = lineno
            while ')' not in body:
                if n >= len(lines):
                    raise CatalogueError(start, '%s list is not closed with ")"' % keyword)
                body += ' ' + lines[n]
                n += 1
            inner, rest = body.split(')', 1)
            if rest.strip():
                raise CatalogueError(start, 'unexpected text after the %s list' % keyword)
            if key == 'severitynames':
                cat.severities, _ = parse_name_list(inner, start, keyword, MAX_SEVERITY)
                severity = min(v for v, _ in cat.severities.values())
            elif key == 'facilitynames':
                cat.facilities, _ = parse_name_list(inner, start, keyword, MAX_FACILITY)
                facility = None
            else:
                cat.languages, cat.language_order = parse_name_list(inner, start, keyword, 0xFFFF)
            cat.items.append(('names', key))
            continue
        if key == 'messageidtypedef':
            if cat.messages or current is not None:
                raise CatalogueError(lineno, 'MessageIdTypedef after the first message')
            if not IDENT.match(value):
                raise CatalogueError(lineno, 'bad MessageIdTypedef "%s"' % value)
            cat.typedef = value
            continue
        if key == 'outputbase':
            if value not in ('10', '16'):
                raise CatalogueError(lineno, 'OutputBase must be 10 or 16')
            continue
        if key == 'messageid':
            finish_header(current, lineno)
            current = Message(lineno, customer)
            last_message = None
            if value == '':
                code = previous_code + 1
            elif value.startswith('+'):
                code = previous_code + parse_number(value[1:], lineno, 'MessageId')
            else:
                code = parse_number(value, lineno, 'MessageId')
            if code < 0 or code > MAX_CODE:
                raise CatalogueError(lineno, 'MessageId %s is out of range (0 to 0xFFFF)' % value)
            current.code = code
            previous_code = code
            current.severity = severity
            current.facility = facility
            continue
        if key in ('severity', 'facility', 'symbolicname'):
            if current is None or current.texts:
                raise CatalogueError(lineno, '%s outside a message header (MessageId= first)' % keyword)
            if key == 'severity':
                if value not in cat.severities:
                    raise CatalogueError(lineno, 'bad severity "%s"' % value)
                severity = current.severity = cat.severities[value][0]
            elif key == 'facility':
                if value not in cat.facilities:
                    raise CatalogueError(lineno, 'bad facility "%s"' % value)
                facility = current.facility = cat.facilities[value][0]
            else:
                if not IDENT.match(value):
                    raise CatalogueError(lineno, 'bad SymbolicName "%s"' % value)
                if value in symbols:
                    raise CatalogueError(lineno, 'SymbolicName %s already used on line %d' % (value, symbols[value]))
                symbols[value] = lineno
                current.symbol = value
            continue
        if key == 'language':
            msg = current if current is not None else last_message
            if msg is None:
                raise CatalogueError(lineno, 'Language= outside a message')
            if value not in cat.languages:
                raise CatalogueError(lineno, 'bad language "%s"' % value)
            if value in msg.texts:
                raise CatalogueError(lineno, 'second text in language %s for one message' % value)
            if current is not None:
                if current.facility is None:
                    raise CatalogueError(lineno, 'message has no Facility=')
                full = current.id
                if full in ids:
                    raise CatalogueError(current.line, 'duplicate message id 0x%08X (first on line %d)' % (full, ids[full]))
                ids[full] = current.line
                cat.messages.append(current)
                cat.items.append(('message', current))
            body = []
            start = lineno
            while True:
                if n >= len(lines):
                    raise CatalogueError(start, 'message text is not ended by a line with a single "."')
                text_line = lines[n]
                n += 1
                if text_line == '.':
                    break
                body.append(text_line)
            msg.texts[value] = ''.join(l + '\r\n' for l in body)
            msg.text_lines[value] = body
            last_message = msg
            current = None
            continue
        raise CatalogueError(lineno, 'unknown keyword "%s"' % keyword)

    finish_header(current, len(lines))
    if not cat.messages:
        raise CatalogueError(len(lines), 'the catalogue holds no message')
    return cat


def c_literal(data):
    out = []
    for b in data:
        c = chr(b)
        if c == '"':
            out.append('\\"')
        elif c == '\\':
            out.append('\\\\')
        elif c == '?':
            out.append('\\?')
        elif c == '\r':
            out.append('\\r')
        elif c == '\n':
            out.append('\\n')
        elif c == '\t':
            out.append('\\t')
        elif 0x20 <= b < 0x7F:
            out.append(c)
        else:
            out.append('\\%03o' % b)
    return '"' + ''.join(out) + '"'


def comment_line(text):
    # A '\' at the end of a // comment would continue the comment.
    if text.endswith('\\'):
        text += ' (end of line)'
    return ('// ' + text).rstrip()


def render_header(cat, language, source_name):
    out = []
    for kind, item in cat.items:
        if kind == 'comment':
            out.append(item)
        elif kind == 'names':
            if item == 'languagenames':
                continue  # a language's symbol names its binary output, not a constant
            table = cat.severities if item == 'severitynames' else cat.facilities
            for name, (value, symbol) in table.items():
                if symbol:
                    out.append('#define %-40s 0x%X' % (symbol, value))
        else:
            msg = item
            if not msg.symbol:
                continue
            out.append('//')
            out.append('// MessageId: %s' % msg.symbol)
            out.append('//')
            out.append('// MessageText:')
            out.append('//')
            for l in msg.text_lines[language]:
                out.append(comment_line(l))
            out.append('//')
            if cat.typedef:
                out.append('#define %-40s ((%s)0x%08XL)' % (msg.symbol, cat.typedef, msg.id))
            else:
                out.append('#define %-40s 0x%08XL' % (msg.symbol, msg.id))
            out.append('')
    return '\n'.join(out) + '\n'


def render_table_header(language):
    return '''/* The driver's message table, generated from its message catalogue. */
#ifndef KORVU_MESSAGE_TABLE_H
#define KORVU_MESSAGE_TABLE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Language of the texts in the table. */
#define KORVU_MESSAGE_LANGUAGE 0x%X

struct KorvuMessageEntry {
    unsigned int id;       /* full message id: severity, customer bit, facility, code */
    const char* name;      /* symbolic name, "" when the catalogue gives none */
    unsigned int length;   /* bytes of text without the terminating NUL */
    const char* text;      /* UTF-8 message text as stored: %%n, %%2 ... not expanded; lines end with CR LF */
};

/* Every message of the catalogue, ordered by id. */
extern const struct KorvuMessageEntry KorvuMessageTable[];
extern const unsigned int KorvuMessageCount;

#ifdef __cplusplus
}
#endif

#endif
''' % language


def render_table_source(cat, language, source_name, table_header_name):
    out = ['/* Generated from %s: edit the catalogue, not this file. */' % source_name,
           '#include "%s"' % table_header_name,
           '',
           'const struct KorvuMessageEntry KorvuMessageTable[] = {']
    for msg in sorted(cat.messages, key=lambda m: m.id):
        data = msg.texts[language].encode('utf-8')
        out.append('    { 0x%08Xu, %s, %du,' % (msg.id, c_literal(msg.symbol.encode('ascii')), len(data)))
        chunks = data.split(b'\r\n')
        segments = [c + b'\r\n' for c in chunks[:-1]]
        if chunks[-1] or not segments:
            segments.append(chunks[-1])
        for i, segment in enumerate(segments):
            out.append('      %s%s' % (c_literal(segment), ' },' if i == len(segments) - 1 else ''))
    out.append('};')
    out.append('')
    out.append('const unsigned int KorvuMessageCount = sizeof(KorvuMessageTable) / sizeof(KorvuMessageTable[0]);')
    return '\n'.join(out) + '\n'


def write(path, content):
    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, exist_ok=True)
    temporary = path + '.tmp'
    with open(temporary, 'w', encoding='utf-8', newline='\n') as f:
        f.write(content)
    os.replace(temporary, path)


def main(argv):
    parser = argparse.ArgumentParser(description='Compile a message catalogue (.mc) into a C header and message table.')
    parser.add_argument('catalogue')
    parser.add_argument('--header')
    parser.add_argument('--table-header')
    parser.add_argument('--table-source')
    parser.add_argument('--language', help='language name of the table (default: the first of LanguageNames)')
    parser.add_argument('--customer', action='store_true', help='set the customer bit in every id of the catalogue')
    parser.add_argument('--manifest', help='instrumentation manifest whose strings join the table')
    args = parser.parse_args(argv)

    try:
        with open(args.catalogue, 'rb') as f:
            raw = f.read()
    except OSError as e:
        print('%s: error: %s' % (args.catalogue, e.strerror), file=sys.stderr)
        return 1
    try:
        try:
            text = raw.decode('utf-8')
        except UnicodeDecodeError as e:
            line = raw[:e.start].count(b'\n') + 1
            raise CatalogueError(line, 'the catalogue is not UTF-8')
        cat = parse(text, args.customer)
        language = args.language or cat.language_order[0]
        if language not in cat.languages:
            raise CatalogueError(1, 'language %s is not in LanguageNames' % language)
        for msg in cat.messages:
            if language not in msg.texts:
                raise CatalogueError(msg.line, 'message %s has no text in language %s' % (msg.symbol or hex(msg.code), language))
    except CatalogueError as e:
        print('%s:%d: error: %s' % (args.catalogue, e.line, e.message), file=sys.stderr)
        return 1

    if args.manifest:
        import generate_event_manifest  # here, not above: that module takes its writers from this one
        try:
            entries = generate_event_manifest.message_entries(args.manifest)
        except OSError as e:
            print('%s: error: %s' % (args.manifest, e.strerror), file=sys.stderr)
            return 1
        except generate_event_manifest.ManifestError as e:
            print('%s:%d: error: %s' % (args.manifest, e.line, e.message), file=sys.stderr)
            return 1
        lines = {msg.id: msg.line for msg in cat.messages}
        symbols = {msg.symbol: msg.line for msg in cat.messages if msg.symbol}
        for message_id, symbol, text, line in entries:
            if symbol in symbols:
                print('%s:%d: error: string id "%s" is also a SymbolicName of the catalogue (%s line %d)' %
                      (args.manifest, line, symbol, os.path.basename(args.catalogue), symbols[symbol]),
                      file=sys.stderr)
                return 1
            if message_id in lines:
                print('%s:%d: error: message id 0x%08X of string "%s" is also the catalogue\'s (%s line %d)' %
                      (args.manifest, line, message_id, symbol, os.path.basename(args.catalogue), lines[message_id]),
                      file=sys.stderr)
                return 1
            lines[message_id] = line
            cat.messages.append(ManifestMessage(message_id, symbol, text, language))

    source_name = os.path.basename(args.catalogue)
    language_id = cat.languages[language][0]
    if args.header:
        write(args.header, render_header(cat, language, source_name))
    if args.table_header:
        write(args.table_header, render_table_header(language_id))
    if args.table_source:
        table_header_name = os.path.basename(args.table_header) if args.table_header else 'KorvuMessageTable.h'
        write(args.table_source, render_table_source(cat, language, source_name, table_header_name))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
