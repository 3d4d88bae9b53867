"""SELECT over the information_schema views and the engine variables.

Enough of the language for what the programs send: a select list of *, columns (optionally
qualified), @@variables, literals and SUM/COUNT/MIN/MAX/ANY_VALUE/COALESCE with aliases;
AVG, STDDEV, FLOOR, ROUND and + - * / between values;
one or more views joined with commas; WHERE with =, <>, <, >, LIKE, IS [NOT] NULL, IN, AND,
OR, NOT and parentheses; GROUP BY (expressions or select-list positions) with HAVING;
ORDER BY and LIMIT. A result column is named as the expression is
written, or by its alias. Comparisons ignore case, as the views' collation does.
"""

import math

from . import tables
from .lexer import SqlError, syntax_error

AGGREGATES = ("SUM", "COUNT", "MIN", "MAX", "ANY_VALUE", "AVG", "STDDEV")
RESERVED = {"FROM", "WHERE", "AS", "AND", "OR", "NOT", "ORDER", "BY", "LIMIT", "LIKE", "IS", "IN", "NULL",
            "ON", "GROUP", "ASC", "DESC", "SELECT", "HAVING"}


class Parser:
    def __init__(self, sql, tokens):
        self.sql = sql
        self.toks = tokens
        self.i = 0

    def peek(self, k=0):
        return self.toks[min(self.i + k, len(self.toks) - 1)]

    def take(self):
        tok = self.peek()
        self.i += 1
        return tok

    def error(self, tok=None):
        return syntax_error(self.sql, (tok or self.peek()).pos)

    def word(self, *words):
        if self.peek().is_word(*words):
            return self.take()
        return None

    def expect_word(self, word):
        if not self.word(word):
            raise self.error()

    def punct(self, p):
        tok = self.peek()
        if tok.kind == "punct" and tok.value == p:
            return self.take()
        return None

    def expect_punct(self, p):
        if not self.punct(p):
            raise self.error()

    def ident(self):
        tok = self.peek()
        if tok.kind == "name" or (tok.kind == "word" and tok.value.upper() not in RESERVED):
            self.take()
            return tok
        raise self.error()

    # ---- statement
    def select(self):
        self.expect_word("SELECT")
        items = [self.item()]
        while self.punct(","):
            items.append(self.item())
        sources = []
        if self.word("FROM"):
            sources.append(self.source())
            while self.punct(","):
                sources.append(self.source())
        where = self.condition() if self.word("WHERE") else None
        group = []
        if self.word("GROUP"):
            self.expect_word("BY")
            group.append(self.expr())
            while self.punct(","):
                group.append(self.expr())
        having = self.condition() if self.word("HAVING") else None
        order = []
        if self.word("ORDER"):
            self.expect_word("BY")
            while True:
                expr = self.expr()
                desc = bool(self.word("DESC"))
                if not desc:
                    self.word("ASC")
                order.append((expr, desc))
                if not self.punct(","):
                    break
        limit = None
        if self.word("LIMIT"):
            tok = self.take()
            if tok.kind != "num":
                raise self.error(tok)
            limit = int(tok.value)
        if self.peek().kind != "end":
            raise self.error()
        return {"items": items, "sources": sources, "where": where, "group": group, "having": having,
                "order": order, "limit": limit}

    def item(self):
        start = self.peek()
        if self.punct("*"):
            return {"star": None}
        if self.peek().kind in ("word", "name") and self.peek(1).value == "." and self.peek(2).value == "*":
            alias = self.take().value
            self.take()
            self.take()
            return {"star": alias.lower()}
        expr = self.expr()
        end = self.toks[self.i - 1]
        label = self.sql[start.pos:end.pos + len(end.text)]
        if expr[0] == "col":
            label = expr[2]
        if self.word("AS"):
            label = self.ident().value
        elif self.peek().kind == "name" or (self.peek().kind == "word" and self.peek().value.upper() not in RESERVED):
            label = self.ident().value
        return {"expr": expr, "label": label}

    def source(self):
        first = self.ident()
        schema, name = "information_schema", first.value
        if self.punct("."):
            schema, name = first.value, self.ident().value
        alias = name
        if self.word("AS"):
            alias = self.ident().value
        elif self.peek().kind == "name" or (self.peek().kind == "word" and self.peek().value.upper() not in RESERVED):
            alias = self.ident().value
        return {"schema": schema, "name": name, "alias": alias.lower()}

    # ---- expressions
    def condition(self):
        left = self.conjunction()
        while self.word("OR") or self.punct("||"):
            left = ("or", left, self.conjunction())
        return left

    def conjunction(self):
        left = self.negation()
        while self.word("AND") or self.punct("&&"):
            left = ("and", left, self.negation())
        return left

    def negation(self):
        if self.word("NOT"):
            return ("not", self.negation())
        return self.predicate()

    def predicate(self):
        if self.peek().kind == "punct" and self.peek().value == "(":
            self.take()
            inner = self.condition()
            self.expect_punct(")")
            return inner
        left = self.expr()
        tok = self.peek()
        if tok.kind == "punct" and tok.value in ("=", "<>", "!=", "<", ">", "<=", ">=", "<=>"):
            self.take()
            return ("cmp", tok.value, left, self.expr())
        negate = bool(self.word("NOT"))
        if self.word("LIKE"):
            result = ("like", left, self.expr())
        elif self.word("IN"):
            self.expect_punct("(")
            values = [self.expr()]
            while self.punct(","):
                values.append(self.expr())
            self.expect_punct(")")
            result = ("in", left, values)
        elif not negate and self.word("IS"):
            is_not = bool(self.word("NOT"))
            self.expect_word("NULL")
            return ("isnull", left, is_not)
        else:
            raise self.error()
        return ("not", result) if negate else result

    def expr(self):
        left = self.term()
        while self.peek().kind == "punct" and self.peek().value in ("+", "-"):
            left = ("bin", self.take().value, left, self.term())
        return left

    def term(self):
        left = self.primary()
        while self.peek().kind == "punct" and self.peek().value in ("*", "/"):
            left = ("bin", self.take().value, left, self.primary())
        return left

    def primary(self):
        tok = self.take()
        if tok.kind == "str":
            return ("lit", tok.value)
        if tok.kind == "num":
            return ("lit", tok.value)
        if tok.kind == "punct" and tok.value == "-" and self.peek().kind == "num":
            return ("lit", "-" + self.take().value)
        if tok.kind == "var":
            return ("var", tok.value)
        if tok.is_word("NULL"):
            return ("lit", None)
        if tok.kind in ("word", "name"):
            if tok.kind == "word" and self.peek().kind == "punct" and self.peek().value == "(":
                self.take()
                name = tok.value.upper()
                args = []
                if self.punct("*"):
                    args.append(("star",))
                elif not (self.peek().kind == "punct" and self.peek().value == ")"):
                    args.append(self.expr())
                    while self.punct(","):
                        args.append(self.expr())
                self.expect_punct(")")
                return ("fn", name, args)
            if tok.kind == "word" and tok.value.upper() in RESERVED:
                raise syntax_error(self.sql, tok.pos)
            parts = [tok.value]
            while self.peek().kind == "punct" and self.peek().value == "." and self.peek(1).kind in ("word", "name"):
                self.take()
                parts.append(self.take().value)
            qualifier = parts[-2].lower() if len(parts) > 1 else None
            return ("col", qualifier, parts[-1])
        raise syntax_error(self.sql, tok.pos)


def _is_aggregate(expr):
    if expr[0] == "bin":
        return _is_aggregate(expr[2]) or _is_aggregate(expr[3])
    if expr[0] == "fn":
        return expr[1] in AGGREGATES or any(_is_aggregate(a) for a in expr[2] if a[0] != "star")
    return False


class Evaluator:
    def __init__(self, ctx, sources):
        self.ctx = ctx
        self.views = []
        for src in sources:
            if src["schema"].lower() != "information_schema":
                if ctx.cluster.database(src["schema"]) is None:
                    raise SqlError(1049, "Unknown database '%s'" % src["schema"])
                raise SqlError(1146, "Table '%s.%s' doesn't exist" % (src["schema"], src["name"]))
            view = tables.VIEWS.get(src["name"].upper())
            if view is None:
                raise SqlError(1146, "Table 'information_schema.%s' doesn't exist" % src["name"])
            cols, rows = view(ctx)
            self.views.append((src["alias"], cols, rows))

    def rows(self):
        combos = [{}]
        for alias, _, rows in self.views:
            combos = [dict(c, **{alias: r}) for c in combos for r in rows]
        return combos if self.views else [{}]

    def column(self, env, qualifier, name):
        key = name.upper()
        hits = []
        for alias, cols, _ in self.views:
            if qualifier is not None and alias != qualifier:
                continue
            if key in cols:
                hits.append(alias)
        if not hits:
            where = "%s.%s" % (qualifier, name) if qualifier else name
            raise SqlError(1054, "Unknown column '%s' in 'field list'" % where)
        if len(hits) > 1:
            raise SqlError(1052, "Column '%s' in field list is ambiguous" % name)
        return env[hits[0]].get(key)

    def value(self, env, expr, group=None):
        kind = expr[0]
        if kind == "lit":
            return expr[1]
        if kind == "var":
            return self.ctx.variable(expr[1])
        if kind == "col":
            return self.column(env, expr[1], expr[2])
        if kind == "fn":
            name, args = expr[1], expr[2]
            if name in AGGREGATES:
                rows = group if group is not None else [env]
                if args and args[0][0] == "star":
                    return str(len(rows))
                values = [self.value(r, args[0]) for r in rows]
                present = [v for v in values if v is not None]
                if name == "COUNT":
                    return str(len(present))
                if not present:
                    return None
                if name == "ANY_VALUE":
                    return present[0]
                numbers = [_number(v) for v in present]
                if name in ("AVG", "STDDEV"):
                    mean = sum(numbers) / len(numbers)
                    if name == "AVG":
                        return _text(mean)
                    return _text((sum((n - mean) ** 2 for n in numbers) / len(numbers)) ** 0.5)
                result = sum(numbers) if name == "SUM" else min(numbers) if name == "MIN" else max(numbers)
                return _text(result)
            values = [self.value(env, a, group) for a in args]
            if name == "COALESCE":
                return next((v for v in values if v is not None), None)
            if name in ("UPPER", "UCASE"):
                return None if values[0] is None else values[0].upper()
            if name in ("LOWER", "LCASE"):
                return None if values[0] is None else values[0].lower()
            if name == "CONCAT":
                return None if None in values else "".join(values)
            if name == "FLOOR":
                return None if values[0] is None else _text(math.floor(_number(values[0])))
            if name == "ROUND":
                digits = int(_number(values[1])) if len(values) > 1 else 0
                return None if values[0] is None else _text(round(_number(values[0]), digits))
            raise SqlError(1305, "FUNCTION %s does not exist" % name.lower())
        if kind == "bin":
            left, right = self.value(env, expr[2], group), self.value(env, expr[3], group)
            if left is None or right is None:
                return None
            a, b = _number(left), _number(right)
            if expr[1] == "/":
                return None if b == 0 else _text(a / b)
            return _text(a + b if expr[1] == "+" else a - b if expr[1] == "-" else a * b)
        raise SqlError(1064, "unsupported expression")

    def test(self, env, cond, group=None):
        kind = cond[0]
        if kind == "and":
            return self.test(env, cond[1], group) and self.test(env, cond[2], group)
        if kind == "or":
            return self.test(env, cond[1], group) or self.test(env, cond[2], group)
        if kind == "not":
            return not self.test(env, cond[1], group)
        if kind == "isnull":
            is_null = self.value(env, cond[1], group) is None
            return not is_null if cond[2] else is_null
        if kind == "like":
            from ..util import like_match
            left, pattern = self.value(env, cond[1], group), self.value(env, cond[2], group)
            return left is not None and pattern is not None and like_match(pattern, left)
        if kind == "in":
            left = self.value(env, cond[1], group)
            return left is not None and any(_equal(left, self.value(env, v, group)) for v in cond[2])
        if kind == "cmp":
            op, left, right = cond[1], self.value(env, cond[2], group), self.value(env, cond[3], group)
            if op == "<=>":
                return left == right or (left is not None and right is not None and _equal(left, right))
            if left is None or right is None:
                return False
            if op == "=":
                return _equal(left, right)
            if op in ("<>", "!="):
                return not _equal(left, right)
            a, b = _ordered(left, right)
            return {"<": a < b, ">": a > b, "<=": a <= b, ">=": a >= b}[op]
        raise SqlError(1064, "unsupported condition")


def _number(text):
    try:
        return int(text)
    except ValueError:
        try:
            return float(text)
        except ValueError:
            return 0


def _text(number):
    if isinstance(number, float) and number.is_integer():
        return str(int(number))
    return str(number)


def _ordered(a, b):
    try:
        return float(a), float(b)
    except ValueError:
        return a.lower(), b.lower()


def _equal(a, b):
    try:
        return float(a) == float(b)
    except ValueError:
        return a.lower() == b.lower()


def run(ctx, sql, tokens):
    """Runs a SELECT; returns (column labels, rows as lists)."""
    stmt = Parser(sql, tokens).select()
    ev = Evaluator(ctx, stmt["sources"])
    envs = [e for e in ev.rows() if stmt["where"] is None or ev.test(e, stmt["where"])]
    labels, exprs = [], []
    for item in stmt["items"]:
        if "star" in item:
            for alias, cols, _ in ev.views:
                if item["star"] is None or item["star"] == alias:
                    for c in cols:
                        labels.append(c)
                        exprs.append(("col", alias, c))
            if not ev.views:
                raise SqlError(1096, "No tables used")
        else:
            labels.append(item["label"])
            exprs.append(item["expr"])
    # ORDER BY may name a result column by its alias.
    by_label = {item["label"].lower(): item["expr"] for item in stmt["items"] if "star" not in item}
    if stmt["group"]:
        return labels, _grouped(ev, stmt, envs, exprs, by_label)
    for expr, desc in reversed(stmt["order"]):
        if expr[0] == "col" and expr[1] is None and expr[2].lower() in by_label:
            expr = by_label[expr[2].lower()]
        envs.sort(key=lambda e: _sort_key(ev.value(e, expr)), reverse=desc)
    if any(_is_aggregate(e) for e in exprs):
        first = envs[0] if envs else {alias: {} for alias, _, _ in ev.views}
        rows = [[ev.value(first, e, group=envs) for e in exprs]]
    else:
        rows = [[ev.value(env, e) for e in exprs] for env in envs]
    if stmt["limit"] is not None:
        rows = rows[:stmt["limit"]]
    return labels, rows


def _grouped(ev, stmt, envs, exprs, by_label):
    """The rows of a GROUP BY: one per group of equal keys, in first-seen order before ORDER BY."""
    keys = []
    for expr in stmt["group"]:
        if expr[0] == "lit" and expr[1] is not None and expr[1].isdigit():
            position = int(expr[1])
            if not 1 <= position <= len(exprs):
                raise SqlError(1054, "Unknown column '%s' in 'group statement'" % expr[1])
            expr = exprs[position - 1]
        keys.append(expr)
    groups = {}
    for env in envs:
        key = tuple((ev.value(env, k) or "").lower() for k in keys)
        groups.setdefault(key, []).append(env)
    members = [g for g in groups.values() if stmt["having"] is None or ev.test(g[0], stmt["having"], g)]
    for expr, desc in reversed(stmt["order"]):
        if expr[0] == "col" and expr[1] is None and expr[2].lower() in by_label:
            expr = by_label[expr[2].lower()]
        members.sort(key=lambda g: _sort_key(ev.value(g[0], expr, g)), reverse=desc)
    rows = [[ev.value(g[0], e, group=g) for e in exprs] for g in members]
    return rows[:stmt["limit"]] if stmt["limit"] is not None else rows


def _sort_key(value):
    if value is None:
        return (0, 0, "")
    try:
        return (1, float(value), "")
    except ValueError:
        return (2, 0, value.lower())
