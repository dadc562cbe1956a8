#!/usr/bin/env python3
"""Refuses the coroutine shapes g++ 12 miscompiles.

g++ 12 destroys some temporaries of a co_await's full-expression twice (a
double free, a free of a pointer into the coroutine frame, or a read after
free, at every optimisation level): the result of a conditional expression of
class type, an aggregate built from braces, a lambda's closure with captures
that have destructors, and the same when a coroutine's default argument
builds them at the call. scripts/coroutine_shapes/ holds a reproducer of each.

The check reads the sources as text, so it cannot know types; it holds the
simple rule that covers every shape it can see. In a statement that awaits
(co_await outside the bodies of the lambdas it holds):
  - no conditional expression (`?:`);
  - no braced initialiser (`{...}`, `T{...}`, designated initialisers, `{}`);
  - no lambda that captures anything but references and `this`;
and no function declared to return an awaitable gives a default argument
with braces or a conditional. The safe form names the call first:

    auto pending = f(cond ? a : b, Options{.x = 1});
    auto result = co_await std::move(pending);

or, where the error is handed up, VOSTREK_CO_TRY (support/async/co_try.h),
which writes that form; a co_await inside its arguments is checked as any.

What it cannot see: an aggregate built with parentheses (`Plain(a, b)`, which
reads as a constructor call), shapes behind macros, and default arguments of
functions whose declared return type hides the awaitable (`auto`, or an alias
it does not know). Usage: check_coroutines.py ROOT [FILE...]; prints one line
per finding and exits 1 when there is any.
"""
import os
import re
import sys

SOURCE_DIRS = ["support", "graph-core", "graph-server", "app-server", "telemetry-capability", "testing", "bench",
               "fuzz"]
# Return types that are coroutine results: Asio's, the house's alias and the
# aliases declared over them.
AWAITABLE_TYPES = {"awaitable", "Awaitable", "RuntimeTask", "TimedTask", "ProjectionTask", "Task"}

IDENT = re.compile(r"[A-Za-z_][A-Za-z_0-9]*")
PUNCT = ["->*", "<<=", ">>=", "...", "::", "->", "++", "--", "<=", ">=", "==", "!=", "&&", "||", "+=", "-=", "*=",
         "/=", "%=", "&=", "|=", "^=", "<<", ">>", ".*"]
# `>>` closes two template lists as often as it shifts; keep `>` single so
# the angle scan below can count them.
PUNCT.remove(">>")
PUNCT.remove(">>=")


class Token:
    __slots__ = ("text", "line", "kind")

    def __init__(self, text, line, kind):
        self.text = text
        self.line = line
        self.kind = kind  # "id", "num", "str", "chr", "p"


def tokenize(src):
    tokens = []
    i, n, line = 0, len(src), 1
    at_line_start = True
    while i < n:
        c = src[i]
        if c == "\n":
            line += 1
            i += 1
            at_line_start = True
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if c == "#" and at_line_start:
            # A preprocessor line, with its continuations.
            while i < n and src[i] != "\n":
                if src[i] == "\\" and i + 1 < n and src[i + 1] == "\n":
                    line += 1
                    i += 2
                    continue
                if src.startswith("/*", i):
                    end = src.find("*/", i + 2)
                    end = n if end < 0 else end + 2
                    line += src.count("\n", i, end)
                    i = end
                    continue
                i += 1
            continue
        at_line_start = False
        if src.startswith("//", i):
            end = src.find("\n", i)
            i = n if end < 0 else end
            continue
        if src.startswith("/*", i):
            end = src.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += src.count("\n", i, end)
            i = end
            continue
        raw = re.match(r'(?:u8|u|U|L)?R"([^()\\ ]{0,16})\(', src[i:i + 24])
        if raw:
            close = ")" + raw.group(1) + '"'
            end = src.find(close, i + raw.end())
            end = n if end < 0 else end + len(close)
            tokens.append(Token('""', line, "str"))
            line += src.count("\n", i, end)
            i = end
            continue
        prefix = re.match(r'(?:u8|u|U|L)?(["\'])', src[i:i + 3])
        if prefix and (i == 0 or not (src[i - 1].isalnum() or src[i - 1] == "_")):
            quote = prefix.group(1)
            j = i + prefix.end()
            while j < n and src[j] != quote:
                if src[j] == "\\":
                    j += 1
                elif src[j] == "\n":
                    break
                j += 1
            tokens.append(Token(quote * 2, line, "str" if quote == '"' else "chr"))
            i = j + 1
            continue
        if c.isdigit() or (c == "." and i + 1 < n and src[i + 1].isdigit()):
            # Numbers with digit separators (1'000) and exponents.
            m = re.match(r"[0-9.]([0-9A-Za-z_.']|[eEpP][+-])*", src[i:])
            tokens.append(Token(m.group(0), line, "num"))
            i += m.end()
            continue
        m = IDENT.match(src, i)
        if m:
            tokens.append(Token(m.group(0), line, "id"))
            i = m.end()
            continue
        for p in PUNCT:
            if src.startswith(p, i):
                tokens.append(Token(p, line, "p"))
                i += len(p)
                break
        else:
            tokens.append(Token(c, line, "p"))
            i += 1
    return tokens


def match_brackets(tokens):
    """Index of the partner of each (, [, { and ), ], }."""
    partner = [-1] * len(tokens)
    stack = []
    opens = {"(": ")", "[": "]", "{": "}"}
    for k, t in enumerate(tokens):
        if t.kind != "p":
            continue
        if t.text in opens:
            stack.append(k)
        elif t.text in (")", "]", "}"):
            # Skip over mismatches (preprocessor branches) rather than fail.
            while stack and opens[tokens[stack[-1]].text] != t.text:
                stack.pop()
            if stack:
                o = stack.pop()
                partner[o] = k
                partner[k] = o
    return partner


CONTROL = {"if", "while", "for", "switch", "catch"}
BLOCK_BEFORE = {";", "{", "}", "else", "do", "try", ":", "const", "override", "final", "noexcept", "mutable"}
TYPE_TOKENS = {"::", "<", ">", ",", "*", "&", "&&", "const", "typename", "..."}
DECL_KEYWORDS = {"struct", "class", "union", "enum", "namespace"}
# What may stand between a function's `)` and its trailing `->`.
ARROW_QUALIFIERS = {"const", "volatile", "&", "&&", "noexcept", "mutable", "constexpr", "consteval", "override",
                    "final"}


class Source:
    def __init__(self, path, text):
        self.path = path
        self.tokens = tokenize(text)
        self.partner = match_brackets(self.tokens)
        self.kinds = {}

    def text(self, k):
        return self.tokens[k].text if 0 <= k < len(self.tokens) else ""

    def is_lambda_introducer(self, close):
        """`close` is a `]`: is it a lambda's capture list (not a subscript)?"""
        open_ = self.partner[close]
        if open_ < 0:
            return False
        before = self.text(open_ - 1)
        if self.text(open_ + 1) == "[":  # an attribute
            return False
        return before in ("", "(", ",", "=", "{", "return", "co_return", "co_await", "?", ":", "&&", "||", "!",
                          ";", "}", "[", "<<")

    def lambda_head_start(self, k):
        """Where the lambda whose body opens at `k` starts (its `[`), or -1."""
        j = k - 1
        # Skip what may stand between the parameters and the body.
        while j >= 0:
            t = self.text(j)
            if t in ("mutable", "noexcept", "constexpr", "consteval"):
                j -= 1
                continue
            if t == ")" and self.text(self.partner[j] - 1) == "noexcept":
                j = self.partner[j] - 2
                continue
            break
        # A trailing return type: back over type tokens to `->`.
        scan = j
        while scan >= 0 and (self.tokens[scan].kind == "id" or self.text(scan) in TYPE_TOKENS):
            if self.text(scan) == ">":
                depth = 0
                while scan >= 0:
                    if self.text(scan) == ">":
                        depth += 1
                    elif self.text(scan) == "<":
                        depth -= 1
                        if depth == 0:
                            break
                    scan -= 1
            scan -= 1
        if self.text(scan) == "->":
            j = scan - 1
            while self.text(j) in ("mutable", "noexcept", "constexpr"):
                j -= 1
        if self.text(j) == ")":
            j = self.partner[j] - 1
        if self.text(j) == ">" and self.text(j - 1) != "-":  # template parameters of a generic lambda
            depth = 0
            while j >= 0:
                if self.text(j) == ">":
                    depth += 1
                elif self.text(j) == "<":
                    depth -= 1
                    if depth == 0:
                        j -= 1
                        break
                j -= 1
        if self.text(j) == "]" and self.is_lambda_introducer(j):
            return self.partner[j]
        return -1

    def is_trailing_return_arrow(self, k):
        """The `->` at `k` begins a trailing return type: it follows a `)`,
        or that `)`'s qualifiers (`ptr->name` is a member access)."""
        j = k - 1
        while j >= 0:
            t = self.text(j)
            if t in ARROW_QUALIFIERS:
                j -= 1
                continue
            if t == ")" and self.text(self.partner[j] - 1) in ("noexcept", "throw"):
                j = self.partner[j] - 2
                continue
            break
        return self.text(j) == ")"

    def brace_kind(self, k):
        """'block', 'lambda' or 'init' for the `{` at `k`."""
        if k in self.kinds:
            return self.kinds[k]
        kind = self._brace_kind(k)
        self.kinds[k] = kind
        return kind

    def _brace_kind(self, k):
        if self.lambda_head_start(k) >= 0:
            return "lambda"
        p = self.text(k - 1)
        if p == ")":
            return "block"  # a control statement's or a function's body
        if p == "{":
            return "init" if self.brace_kind(k - 1) == "init" else "block"
        if p in BLOCK_BEFORE or self.tokens[k - 1].kind == "str" or k == 0:
            return "block"
        if p == "=" or p == "," or p == "(" or p == "[" or p in ("return", "co_return", "co_await", "throw", "?"):
            return "init"
        if self.tokens[k - 1].kind == "id" or p in (">", "::"):
            # `Type{...}` unless it closes a declaration's head (`struct X : B {`,
            # `auto f() -> T {`, `namespace x {`).
            j = k - 1
            steps = 0
            while j >= 0 and steps < 64:
                t = self.text(j)
                if t in DECL_KEYWORDS or (t == "->" and self.is_trailing_return_arrow(j)):
                    return "block"
                if t in (";", "{", "}", "(", ")", "=", "return", "co_return", "co_await"):
                    break
                j -= 1
                steps += 1
            return "init"
        return "init"

    def statement_bounds(self, k):
        """The token range [start, end) of the full-expression holding `k`."""
        t = self.tokens
        j = k - 1
        start = 0
        end_limit = len(t)
        while j >= 0:
            x = t[j].text
            if t[j].kind == "p" and x in (")", "]"):
                o = self.partner[j]
                if o < 0:
                    start = j + 1
                    break
                if x == ")":
                    before = self.text(o - 1)
                    if before in CONTROL or (before == "constexpr" and self.text(o - 2) == "if"):
                        start = j + 1
                        break
                j = o - 1
                continue
            if t[j].kind == "p" and x == "}":
                o = self.partner[j]
                if o < 0 or self.brace_kind(o) == "block":
                    start = j + 1
                    break
                j = o - 1
                continue
            if t[j].kind == "p" and x in ("(", "["):
                if x == "(":
                    before = self.text(j - 1)
                    if before in CONTROL or (before == "constexpr" and self.text(j - 2) == "if"):
                        start = j + 1
                        end_limit = self.partner[j] if self.partner[j] >= 0 else end_limit
                        break
                j -= 1
                continue
            if t[j].kind == "p" and x == "{":
                if self.brace_kind(j) != "init":
                    start = j + 1
                    end_limit = self.partner[j] if self.partner[j] >= 0 else end_limit
                    break
                j -= 1
                continue
            if x == ";" or x in ("else", "do", "try"):
                start = j + 1
                break
            if x == ":" and self.is_label_colon(j):
                start = j + 1
                break
            j -= 1
        end = k
        while end < end_limit:
            x = t[end].text
            if t[end].kind == "p" and x in ("(", "[", "{"):
                if self.partner[end] < 0:
                    break
                end = self.partner[end] + 1
                continue
            if t[end].kind == "p" and x in (")", "]", "}"):
                # Closing what encloses the statement's start: a condition's
                # parenthesis or an init brace the statement began inside.
                if self.partner[end] < start:
                    break
                end += 1
                continue
            if x == ";":
                break
            end += 1
        return start, end

    def is_label_colon(self, j):
        before = self.text(j - 1)
        if before in ("public", "private", "protected", "default"):
            return True
        # `case X:`: back to `case` without passing a statement's end.
        i = j - 1
        while i >= 0 and self.text(i) not in (";", "{", "}", "?"):
            if self.text(i) == "case":
                return True
            i -= 1
        return False

    def lambda_captures_values(self, open_):
        """The lambda whose `[` is at `open_` captures something by value."""
        close = self.partner[open_]
        entries, current = [], []
        i = open_ + 1
        while i < close:
            x = self.text(i)
            if x in ("(", "[", "{") and self.partner[i] > i:
                current.append(x)
                i = self.partner[i] + 1
                continue
            if x == ",":
                entries.append(current)
                current = []
            else:
                current.append(x)
            i += 1
        if current:
            entries.append(current)
        # By reference (`&`, `&name`, `&name = ...`) and `this` hold nothing
        # with a destructor; anything else is a copy.
        return any(not (entry == ["this"] or entry[:1] == ["&"]) for entry in entries)

    def findings_in(self, start, end, awaits):
        """Hazards of the statement [start, end), skipping lambda bodies."""
        found = []
        i = start
        while i < end:
            x = self.tokens[i]
            if x.kind == "p" and x.text == "{":
                kind = self.brace_kind(i)
                if kind == "lambda":
                    head = self.lambda_head_start(i)
                    if self.lambda_captures_values(head):
                        found.append((self.tokens[head].line, "a lambda capturing by value"))
                    i = self.partner[i] + 1 if self.partner[i] > i else i + 1
                    continue
                if kind == "init":
                    found.append((x.line, "a braced initialiser"))
                    # Its inside is reported once, as this one.
                    i = self.partner[i] + 1 if self.partner[i] > i else i + 1
                    continue
            if x.kind == "p" and x.text == "?":
                found.append((x.line, "a conditional expression"))
            i += 1
        return found

    def awaiting_statements(self):
        seen = {}
        for k, t in enumerate(self.tokens):
            if t.kind == "id" and t.text == "co_await":
                bounds = self.statement_bounds(k)
                seen.setdefault(bounds, k)
        return seen

    def default_argument_findings(self):
        found = []
        t = self.tokens
        for k, tok in enumerate(t):
            if tok.kind != "id" or tok.text not in AWAITABLE_TYPES:
                continue
            j = k + 1
            if self.text(j) == "<":
                depth = 0
                while j < len(t):
                    if self.text(j) == "<":
                        depth += 1
                    elif self.text(j) == ">":
                        depth -= 1
                        if depth == 0:
                            break
                    elif self.text(j) in (";", "{", "}"):
                        break
                    j += 1
                j += 1
            # A declarator: a (qualified) name, then its parameters.
            while j < len(t) and (t[j].kind == "id" or self.text(j) in ("::", "~")):
                j += 1
            if j >= len(t) or self.text(j) != "(" or self.text(j - 1) in AWAITABLE_TYPES or j == k + 1:
                continue
            close = self.partner[j]
            if close < 0:
                continue
            i = j + 1
            while i < close:
                if self.text(i) in ("(", "[", "{") and self.partner[i] > i:
                    if self.text(i) == "{" and self.in_default(j, i):
                        found.append((t[i].line, "a default argument with braces"))
                    i = self.partner[i] + 1
                    continue
                if self.text(i) == "?" and self.in_default(j, i):
                    found.append((t[i].line, "a default argument with a conditional"))
                i += 1
        return found

    def in_default(self, open_, i):
        """Token `i` stands after a top-level `=` of its parameter."""
        j = i - 1
        while j > open_:
            x = self.text(j)
            if x in (")", "]", "}") and self.partner[j] > open_:
                j = self.partner[j] - 1
                continue
            if x == ",":
                return False
            if x == "=":
                return True
            j -= 1
        return False


def check_file(path, shown):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    if "co_await" not in text and not any(name in text for name in AWAITABLE_TYPES):
        return []
    source = Source(path, text)
    out = []
    for (start, end), k in source.awaiting_statements().items():
        for line, what in source.findings_in(start, end, k):
            out.append((line, f"{what} in a statement that awaits"))
    out.extend(source.default_argument_findings())
    return [f"{shown}:{line}: {what}" for line, what in sorted(set(out))]


def sources(root):
    for top in SOURCE_DIRS:
        base = os.path.join(root, top)
        for folder, dirs, files in os.walk(base):
            dirs[:] = [d for d in dirs if d not in ("build", "corpus", "data")]
            for name in files:
                if name.endswith((".cpp", ".h", ".hpp", ".cc")):
                    yield os.path.join(folder, name)


def main(argv):
    if len(argv) < 2:
        print("usage: check_coroutines.py ROOT [FILE...]", file=sys.stderr)
        return 2
    root = argv[1]
    files = argv[2:] or sorted(sources(root))
    findings = []
    for path in files:
        findings.extend(check_file(path, os.path.relpath(path, root)))
    for line in findings:
        print(line)
    if findings:
        print(f"{len(findings)} coroutine hazards: name the awaited call, or its argument, before the co_await",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
