"""Tokens of a SQL statement, read with the server's quoting rules.

Strings in single or double quotes take backslash escapes and a doubled quote; names in
backticks take a doubled backtick. A literal that does not end, or a character that belongs to
no token, is a syntax error (1064) naming the text from that point on.
"""

import re

from ..util import LazyPattern


class SqlError(Exception):
    """A server error: printed once, as "Error NNNN: message"."""

    def __init__(self, number, message):
        super().__init__("Error %d: %s" % (number, message))
        self.number = number
        self.message = message


def syntax_error(sql, pos):
    near = sql[pos:pos + 80]
    line = sql.count("\n", 0, pos) + 1
    return SqlError(1064, "You have an error in your SQL syntax; check the manual that corresponds to "
                          "your Quarnel DB server version for the right syntax to use near '%s' at line %d"
                    % (near, line))


class Token:
    __slots__ = ("kind", "value", "text", "pos")

    def __init__(self, kind, value, text, pos):
        self.kind = kind    # word, name (backticks), str, num, var, punct, end
        self.value = value  # decoded value: the word, the name, the string, the number text
        self.text = text    # the token as written
        self.pos = pos

    def is_word(self, *words):
        return self.kind == "word" and self.value.upper() in words

    def __repr__(self):
        return "Token(%s, %r)" % (self.kind, self.value)


_ESCAPES = {"0": "\0", "b": "\b", "n": "\n", "r": "\r", "t": "\t", "Z": "\x1a", "%": "\\%", "_": "\\_"}
_WORD = LazyPattern(r"[A-Za-z0-9_$]+")
_NUM = LazyPattern(r"[0-9]+(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?(?![A-Za-z_$])")
_VAR = LazyPattern(r"@@?(?:(?:global|session)\.)?[A-Za-z0-9_$.]+")


def _quoted(sql, start, quote):
    """The value of a quoted string or name from start, and where it ends. Strings take
    backslash escapes; both take their quote doubled."""
    pos = start + 1
    out = []
    while pos < len(sql):
        d = sql[pos]
        if d == "\\" and quote != "`":
            if pos + 1 >= len(sql):
                break
            out.append(_ESCAPES.get(sql[pos + 1], sql[pos + 1]))
            pos += 2
        elif d == quote:
            if sql[pos + 1:pos + 2] == quote:
                out.append(quote)
                pos += 2
            else:
                return "".join(out), pos + 1
        else:
            out.append(d)
            pos += 1
    raise syntax_error(sql, start)


def tokenize(sql):
    tokens = []
    pos = 0
    n = len(sql)
    while pos < n:
        c = sql[pos]
        if c.isspace():
            pos += 1
            continue
        if sql.startswith("--", pos) and (pos + 2 >= n or sql[pos + 2].isspace()) or c == "#":
            end = sql.find("\n", pos)
            pos = n if end < 0 else end + 1
            continue
        if sql.startswith("/*", pos):
            end = sql.find("*/", pos + 2)
            if end < 0:
                raise syntax_error(sql, pos)
            pos = end + 2
            continue
        if c in "'\"`":
            value, end = _quoted(sql, pos, c)
            tokens.append(Token("name" if c == "`" else "str", value, sql[pos:end], pos))
            pos = end
            continue
        if c == "@" and sql[pos + 1:pos + 2] in ("'", '"', "`"):
            tokens.append(Token("punct", "@", "@", pos))  # the host part of an account name follows
            pos += 1
            continue
        if c == "@":
            m = _VAR.match(sql, pos)
            if not m:
                raise syntax_error(sql, pos)
            tokens.append(Token("var", m.group(0), m.group(0), pos))
            pos = m.end()
            continue
        m = _NUM.match(sql, pos)
        if m:
            tokens.append(Token("num", m.group(0), m.group(0), pos))
            pos = m.end()
            continue
        m = _WORD.match(sql, pos)
        if m:
            tokens.append(Token("word", m.group(0), m.group(0), pos))
            pos = m.end()
            continue
        for op in ("<=>", "<>", "!=", "<=", ">=", "||", "&&"):
            if sql.startswith(op, pos):
                tokens.append(Token("punct", op, op, pos))
                pos += len(op)
                break
        else:
            if c in "(),.;=:*<>+-/%":
                tokens.append(Token("punct", c, c, pos))
                pos += 1
            else:
                raise syntax_error(sql, pos)
    while tokens and tokens[-1].kind == "punct" and tokens[-1].value == ";":
        tokens.pop()
    if any(t.kind == "punct" and t.value == ";" for t in tokens):
        first = next(t for t in tokens if t.kind == "punct" and t.value == ";")
        raise SqlError(1149, "multiple statements are not supported: near '%s'" % sql[first.pos:first.pos + 80])
    tokens.append(Token("end", "", "", n))
    return tokens
