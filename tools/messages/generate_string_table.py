#!/usr/bin/env python3
"""Build-time compiler of the driver's string resources.

Reads the STRINGTABLE of a resource script (.rc) and writes:
  --header  the C header: one #define per #define of the script, and the
            declaration of the string table;
  --source  the string table itself: {id, length, text, wide} per string,
            ordered by id, the text as UTF-8 bytes and as UTF-16 units;
  --name    the table's name (default KorvuStrings): the table is <name>[],
            its length <name>Count.

The script may hold blank lines, // comments, "#define NAME value" lines and
STRINGTABLE blocks (BEGIN or "{" ... END or "}"); inside a block each line is
an id (a number or a defined name) with an optional comma and one string
literal of the resource compiler ("" for a quote inside the text, and the
escapes \\n \\t \\\\ \\").

A malformed script (unknown line, id out of 0 to 65535 or used twice, unknown
name, unterminated string, unclosed block, no string at all ...) is reported
as "file:line: error: ..." and the exit status is 1; no output is written then.

Python 3 standard library only.
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from generate_message_table import c_literal, write  # noqa: E402  (one C literal form for both tables)

MAX_ID = 0xFFFF

IDENT = re.compile(r'[A-Za-z_][A-Za-z0-9_]*')
NUMBER = re.compile(r'0[xX][0-9A-Fa-f]+|[0-9]+')
DEFINE = re.compile(r'#define\s+([A-Za-z_][A-Za-z0-9_]*)\s+(0[xX][0-9A-Fa-f]+|[0-9]+)\s*$')
ESCAPES = {'n': '\n', 't': '\t', '\\': '\\', '"': '"'}


class ScriptError(Exception):
    def __init__(self, line, message):
        super().__init__(message)
        self.line = line
        self.message = message


def strip_comment(line):
    """The line without a // comment that lies outside a string literal."""
    quoted = False
    i = 0
    while i < len(line):
        c = line[i]
        if quoted and c == '\\':
            i += 2
            continue
        if c == '"':
            quoted = not quoted
        elif not quoted and line.startswith('//', i):
            return line[:i]
        i += 1
    return line


def parse_literal(text, lineno):
    """The string literal at the start of text; returns (value, rest)."""
    if not text.startswith('"'):
        raise ScriptError(lineno, 'expected a string literal')
    out = []
    i = 1
    while True:
        if i >= len(text):
            raise ScriptError(lineno, 'string literal is not terminated')
        c = text[i]
        if c == '"':
            if i + 1 < len(text) and text[i + 1] == '"':
                out.append('"')
                i += 2
                continue
            return ''.join(out), text[i + 1:]
        if c == '\\':
            if i + 1 >= len(text) or text[i + 1] not in ESCAPES:
                raise ScriptError(lineno, 'unknown escape in string literal')
            out.append(ESCAPES[text[i + 1]])
            i += 2
            continue
        out.append(c)
        i += 1


def parse(text):
    if text.startswith('\ufeff'):
        text = text[1:]
    lines = [l[:-1] if l.endswith('\r') else l for l in text.split('\n')]
    defines = []      # (name, value) in file order
    names = {}
    strings = {}      # id -> (line, text)
    in_table = False  # inside BEGIN ... END
    table_line = 0
    pending = False   # STRINGTABLE seen, BEGIN expected
    for index, raw in enumerate(lines):
        lineno = index + 1
        line = strip_comment(raw).strip()
        if not line:
            continue
        if line.startswith('#'):
            m = DEFINE.match(line)
            if not m:
                raise ScriptError(lineno, 'only "#define NAME number" is understood here')
            name, value = m.group(1), int(m.group(2), 0)
            if name in names:
                raise ScriptError(lineno, '%s is defined twice' % name)
            names[name] = value
            defines.append((name, value))
            continue
        if pending:
            if line not in ('BEGIN', '{'):
                raise ScriptError(lineno, 'STRINGTABLE needs BEGIN')
            pending = False
            in_table = True
            continue
        if not in_table:
            if line != 'STRINGTABLE':
                raise ScriptError(lineno, 'unexpected line "%s"' % line[:60])
            pending = True
            table_line = lineno
            continue
        if line in ('END', '}'):
            in_table = False
            continue
        m = NUMBER.match(line) or IDENT.match(line)
        if not m:
            raise ScriptError(lineno, 'expected a string id')
        token = m.group(0)
        if NUMBER.fullmatch(token):
            string_id = int(token, 0)
        elif token in names:
            string_id = names[token]
        else:
            raise ScriptError(lineno, 'unknown name %s' % token)
        if string_id > MAX_ID:
            raise ScriptError(lineno, 'string id %s is out of range (0 to 65535)' % token)
        rest = line[m.end():].lstrip()
        if rest.startswith(','):
            rest = rest[1:].lstrip()
        value, rest = parse_literal(rest, lineno)
        if rest.strip():
            raise ScriptError(lineno, 'unexpected text after the string')
        if string_id in strings:
            raise ScriptError(lineno, 'string id %d already used on line %d' % (string_id, strings[string_id][0]))
        strings[string_id] = (lineno, value)
    if pending or in_table:
        raise ScriptError(table_line, 'STRINGTABLE is not closed with END')
    if not strings:
        raise ScriptError(len(lines), 'the script holds no string')
    return defines, strings



def wide_literal(text):
    out = []
    for ch in text:
        o = ord(ch)
        if ch in '"\\?':
            out.append('\\' + ch)
        elif ch == '\n':
            out.append('\\n')
        elif ch == '\t':
            out.append('\\t')
        elif 0x20 <= o < 0x7F:
            out.append(ch)
        elif o < 0x10000:
            out.append('\\u%04X' % o)
        else:
            out.append('\\U%08X' % o)
    return 'u"' + ''.join(out) + '"'


def render_header(defines, source_name, table):
    guard = re.sub(r'(?<=[a-z0-9])(?=[A-Z])', '_', table).upper() + '_H'
    out = ['/* String resources of the driver, generated from %s: edit the script, not this file. */' % source_name,
           '#ifndef %s' % guard,
           '#define %s' % guard,
           '']
    for name, value in defines:
        out.append('#define %-40s %d' % (name, value))
    out.append('''
#ifdef __cplusplus
extern "C" {
#endif

#ifndef KORVU_STRING_ENTRY_DEFINED
#define KORVU_STRING_ENTRY_DEFINED
struct KorvuStringEntry {
    unsigned int id;
    unsigned int length;        /* UTF-8 bytes of text, without the NUL */
    const char* text;           /* UTF-8 */
    unsigned int wideLength;    /* UTF-16 units of wide, without the NUL */
    const unsigned short* wide; /* UTF-16 */
};
#endif

/* Every string of the script, ordered by id. */
extern const struct KorvuStringEntry %s[];
extern const unsigned int %sCount;

#ifdef __cplusplus
}
#endif

#endif''' % (table, table))
    return '\n'.join(out) + '\n'


def render_source(strings, source_name, header_name, table):
    out = ['/* Generated from %s: edit the script, not this file. */' % source_name,
           '#include "%s"' % header_name,
           '',
           'const struct KorvuStringEntry %s[] = {' % table]
    for string_id in sorted(strings):
        text = strings[string_id][1]
        data = text.encode('utf-8')
        units = len(text.encode('utf-16-le')) // 2
        out.append('    { %du, %du, %s, %du, %s },' % (string_id, len(data), c_literal(data), units, wide_literal(text)))
    out.append('};')
    out.append('')
    out.append('const unsigned int %sCount = sizeof(%s) / sizeof(%s[0]);' % (table, table, table))
    return '\n'.join(out) + '\n'



def main(argv):
    parser = argparse.ArgumentParser(description='Compile the STRINGTABLE of a resource script into a C table.')
    parser.add_argument('script')
    parser.add_argument('--header')
    parser.add_argument('--source')
    parser.add_argument('--name', default='KorvuStrings')
    args = parser.parse_args(argv)
    if not IDENT.fullmatch(args.name):
        print('%s: error: bad table name "%s"' % (args.script, args.name), file=sys.stderr)
        return 1
    try:
        with open(args.script, 'rb') as f:
            raw = f.read()
    except OSError as e:
        print('%s: error: %s' % (args.script, e.strerror), file=sys.stderr)
        return 1
    try:
        try:
            text = raw.decode('utf-8')
        except UnicodeDecodeError as e:
            raise ScriptError(raw[:e.start].count(b'\n') + 1, 'the script is not UTF-8')
        defines, strings = parse(text)
    except ScriptError as e:
        print('%s:%d: error: %s' % (args.script, e.line, e.message), file=sys.stderr)
        return 1
    source_name = os.path.basename(args.script)
    if args.header:
        write(args.header, render_header(defines, source_name, args.name))
    if args.source:
        header_name = os.path.basename(args.header) if args.header else 'KorvuStrings.h'
        write(args.source, render_source(strings, source_name, header_name, args.name))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
