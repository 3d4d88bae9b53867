"""A small reader and writer of HCL (version 1) for dravikctl.hcl and nodes.hcl.

The reader takes attributes (key = value), blocks (key ["label"...] { ... }), strings with
backslash escapes, numbers, booleans, lists, objects and #, // and /* */ comments. A key that
occurs more than once, as repeated blocks do, reads as a list of its values.
"""

import json
import re

from .util import LazyPattern


class HclError(ValueError):
    pass


_TOKEN = LazyPattern(r"""
    (?P<ws>[ \t\r\n]+)
  | (?P<comment>\#[^\n]*|//[^\n]*|/\*.*?\*/)
  | (?P<heredoc><<-?(?P<tag>[A-Za-z_][A-Za-z0-9_]*)\n(?P<body>.*?)\n[ \t]*(?P=tag)(?=\n|$))
  | (?P<string>"(?:[^"\\\n]|\\.)*")
  | (?P<number>-?[0-9]+(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?)
  | (?P<ident>[A-Za-z_][A-Za-z0-9_\-.]*)
  | (?P<punct>[{}\[\]=,:])
""", re.VERBOSE | re.DOTALL)


def _tokens(text):
    pos = 0
    out = []
    while pos < len(text):
        m = _TOKEN.match(text, pos)
        if not m:
            line = text.count("\n", 0, pos) + 1
            raise HclError("invalid HCL: unexpected character %r at line %d" % (text[pos], line))
        pos = m.end()
        kind = m.lastgroup
        if kind in ("ws", "comment"):
            continue
        if kind == "heredoc" or m.group("heredoc"):
            out.append(("string", m.group("body") + "\n"))
        elif kind == "string":
            try:
                out.append(("string", json.loads(m.group(0))))
            except ValueError:
                out.append(("string", m.group(0)[1:-1].replace('\\"', '"').replace("\\\\", "\\")))
        elif kind == "number":
            t = m.group(0)
            out.append(("value", float(t) if any(c in t for c in ".eE") else int(t)))
        elif kind == "ident":
            t = m.group(0)
            out.append(("value", t == "true") if t in ("true", "false") else ("ident", t))
        else:
            out.append(("punct", m.group(0)))
    return out


class _Parser:
    def __init__(self, text):
        self.toks = _tokens(text)
        self.pos = 0

    def peek(self):
        return self.toks[self.pos] if self.pos < len(self.toks) else (None, None)

    def take(self):
        tok = self.peek()
        self.pos += 1
        return tok

    def expect(self, punct):
        kind, val = self.take()
        if kind != "punct" or val != punct:
            raise HclError("invalid HCL: expected %r, got %r" % (punct, val))

    def body(self, closing):
        result = {}
        while True:
            kind, val = self.peek()
            if kind is None:
                if closing:
                    raise HclError("invalid HCL: missing '}'")
                return result
            if kind == "punct" and val == "}" and closing:
                self.take()
                return result
            if kind == "punct" and val == ",":
                self.take()
                continue
            if kind not in ("ident", "string"):
                raise HclError("invalid HCL: expected a key, got %r" % (val,))
            self.take()
            key = val
            labels = []
            while self.peek()[0] == "string":
                labels.append(self.take()[1])
            kind2, val2 = self.peek()
            if kind2 == "punct" and val2 in ("=", ":"):
                self.take()
                value = self.value()
            elif kind2 == "punct" and val2 == "{":
                self.take()
                value = self.body(True)
                for label in reversed(labels):
                    value = {label: value}
            else:
                raise HclError("invalid HCL: expected '=' or '{' after %r" % key)
            if key in result:
                if not isinstance(result[key], list) or not getattr(result[key], "repeated", False):
                    first = _Repeated([result[key]])
                    result[key] = first
                result[key].append(value)
            else:
                result[key] = value

    def value(self):
        kind, val = self.take()
        if kind in ("string", "value"):
            return val
        if kind == "ident":
            return val
        if kind == "punct" and val == "{":
            return self.body(True)
        if kind == "punct" and val == "[":
            items = []
            while True:
                k, v = self.peek()
                if k == "punct" and v == "]":
                    self.take()
                    return items
                if k == "punct" and v == ",":
                    self.take()
                    continue
                if k is None:
                    raise HclError("invalid HCL: missing ']'")
                items.append(self.value())
        raise HclError("invalid HCL: unexpected %r" % (val,))


class _Repeated(list):
    repeated = True


def loads(text):
    """Parses HCL text into plain dicts, lists and scalars."""
    result = _Parser(text).body(False)
    return _plain(result)


def _plain(value):
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_plain(v) for v in value]
    return value


def as_list(value):
    """A block key read once is a dict; read several times, a list of dicts."""
    if value is None:
        return []
    if isinstance(value, list):
        out = []
        for v in value:
            out.extend(v if isinstance(v, list) else [v])
        return out
    return [value]


def quote(text):
    return json.dumps(text, ensure_ascii=False)


def versioned(version, body_lines):
    """The versioned-file layout: the header, an empty line, then the body."""
    return "version = %d\n\n" % version + "".join(line + "\n" for line in body_lines)


def dump_config(config):
    """dravikctl.hcl from a dict of its keys; empty values are left out."""
    lines = []
    for key in ("nodeMetadataFile", "defaultInstallDir", "user", "sslCaFile", "dravikStderrLogging"):
        value = config.get(key)
        if value in (None, "", False):
            continue
        lines.append("%s = %s" % (key, "true" if value is True else quote(str(value))))
    return versioned(1, lines)


def dump_node_metadata(nodes, secure):
    """nodes.hcl: one node block per node, then the host's secure key."""
    lines = []
    for node in nodes:
        lines.append("node {")
        lines.append("  dravikConfigPath = %s" % quote(node.get("dravikConfigPath", "")))
        cipher = (node.get("password") or {}).get("cipherText")
        if cipher is not None:
            lines.append("")
            lines.append("  password {")
            lines.append("    cipherText = %s" % quote(cipher))
            lines.append("  }")
        if node.get("transactionMarker"):
            lines.append("  transactionMarker = %s" % quote(node["transactionMarker"]))
        lines.append("}")
        lines.append("")
    if secure:
        lines.append("secure = %s" % quote(secure))
    return versioned(1, lines)
