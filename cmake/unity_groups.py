#!/usr/bin/env python3
"""Unity groups for a module's sources, from what each file names at file scope.

Usage: unity_groups.py OUT TARGET MAX HEADER_DIR... -- SOURCE...

Writes OUT: a CMake file setting UNITY_GROUP on TARGET's sources that share
a compile with others. Two files share one only when neither file's own
file-scope names (functions, variables, types, enumerators, macros) appear as
a token in the other: then no helper of one can overload, hide or rewrite
anything in the other. A file's macros must also not appear in any header
(a header first included further down the same compile would see them).
A file with a `using namespace`, a raw string or an #undef, one that
redefines a macro, and a module's descriptor compile alone. Files group with files of their own
folder (they share headers) up to MAX a group.
"""
import os
import re
import sys

KEYWORDS = set("""
alignas alignof and asm auto bool break case catch char char8_t char16_t char32_t class
concept const consteval constexpr constinit const_cast continue co_await co_return co_yield
decltype default delete do double dynamic_cast else enum explicit export extern false float
for friend goto if inline int long mutable namespace new noexcept not nullptr operator or
private protected public register reinterpret_cast requires return short signed sizeof static
static_assert static_cast struct switch template this thread_local throw true try typedef
typeid typename union unsigned using virtual void volatile wchar_t while override final
__attribute__ __restrict__ __extension__ __asm__ __typeof__
""".split())

TOKEN = re.compile(r"\.?\d(?:[eEpP][+-]|[\w.'])*|[A-Za-z_]\w*|::|[{}()\[\];=,:<>#]|\S")
STRIP = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
DEFINE = re.compile(r'^\s*#\s*define\s+(\w+)', re.M)
DIRECTIVE = re.compile(r'^[ \t]*#(?:\\\n|[^\n])*', re.M)


def strip(text):
    # Raw strings are rare here; a file with one compiles alone.
    return STRIP.sub(' ', text)


def tokens(text):
    return set(t for t in TOKEN.findall(text) if t[0].isalpha() or t[0] == '_')


def file_scope_names(code):
    """Names a file declares at file scope, as (internal, other): internal ones
    are declared static, in an unnamed namespace, or are types, enumerators."""
    toks = TOKEN.findall(DIRECTIVE.sub(' ', code))
    internal, other = set(), set()
    stack = []          # per open brace: 'ns', 'anon', 'enum' or 'body'
    paren = 0
    last = None         # last identifier at file scope, not after '::'
    prev = None
    pending = None      # 'ns', 'extern', 'enum' or 'type' for the next '{'
    is_static = False
    angle = 0           # template argument lists
    in_init = False     # an initializer, up to its ';' or ','
    in_op = False       # an operator's name, up to its '('

    def add(name):
        anon = 'anon' in stack
        (internal if is_static or anon or pending in ('type', 'enum') else other).add(name)

    for t in toks:
        scope = all(k in ('ns', 'anon') for k in stack)
        if t == '{':
            if pending == 'enum-base':
                pending, last = 'enum', None
            if scope and paren == 0 and not in_init:
                if pending in ('ns', 'extern'):
                    stack.append('ns' if last or pending == 'extern' else 'anon')
                else:
                    if last:
                        add(last)
                    stack.append('enum' if pending == 'enum' else 'body')
            else:
                stack.append('body')
            pending = None
            is_static = False
            last = None
        elif t == '}':
            if stack:
                stack.pop()
            last = None
        elif stack and stack[-1] == 'enum' and all(k in ('ns', 'anon') for k in stack[:-1]):
            # Enumerators of a file-scope enum are file-scope names.
            if (t[0].isalpha() or t[0] == '_') and prev in ('{', ','):
                internal.add(t)
        elif not scope:
            pass
        elif t in ('(', '['):
            in_op = False
            if paren == 0 and last and not in_init and not angle:
                add(last)
            paren += 1
            last = None
        elif t in (')', ']'):
            paren -= 1
        elif paren:
            pass
        elif pending == 'enum' and t == ':':
            pending = 'enum-base'
        elif pending == 'enum-base':
            pass
        elif t == 'operator':
            in_op = True
            last = None
        elif in_op:
            pass
        elif in_init:
            if t in (';', ','):
                in_init = False
                if t == ';':
                    pending = None
                    is_static = False
        elif t == '<':
            angle += 1
        elif t == '>':
            angle -= 1
        elif angle:
            pass
        elif t == 'namespace':
            pending = 'ns'
            last = None
        elif t == 'extern':
            pending = 'extern'
        elif t == 'static':
            is_static = True
        elif t == 'enum':
            pending = 'enum'
        elif t in ('struct', 'class', 'union', 'typedef', 'using') and pending is None:
            pending = 'type'
        elif t in ('=', ';', ',', ':'):
            if last and pending != 'ns':
                add(last)
            in_init = t == '='
            if t == ';':
                pending = None
                is_static = False
            last = None
        elif t[0].isalpha() or t[0] == '_':
            if t not in KEYWORDS and prev != '::':
                last = t
            elif prev == '::':
                last = None
        prev = t
    return internal, other


def main():
    out, target, cap = sys.argv[1], sys.argv[2], int(sys.argv[3])
    sep = sys.argv.index('--')
    header_dirs, sources = sys.argv[4:sep], sys.argv[sep + 1:]

    header_tokens = set()
    for d in header_dirs:
        for root, _, files in os.walk(d):
            for f in files:
                if f.endswith(('.h', '.hpp', '.inc')):
                    with open(os.path.join(root, f), errors='replace') as fh:
                        header_tokens |= tokens(strip(fh.read()))

    info = {}
    alone = []
    for s in sources:
        with open(s, errors='replace') as fh:
            text = fh.read()
        code = strip(text)
        macros = set(DEFINE.findall(code))
        # A module's loader descriptor sits in a file of its own, which the
        # static libraries the tests link never pull in.
        if (re.search(r'R"', text) or 'plat_module_descriptor' in code or re.search(r'^\s*#\s*(undef|pragma\s+push_macro)\b', code, re.M)
                or (macros & header_tokens)):
            alone.append(s)
            continue
        internal, other = file_scope_names(code)
        # A name a header also spells is the header's (a definition of what
        # it declares) unless this file makes it its own.
        names = internal | (other - header_tokens) | macros
        # A `using` brings names into scope for the files after it.
        names |= set(re.findall(r'\busing\s+[\w:]*::(\w+)\s*;', code))
        if re.search(r'\busing\s+namespace\b', code):
            alone.append(s)
            continue
        info[s] = (names, tokens(code))

    groups = []     # [folder, [sources], names, tokens]
    for s in sources:
        if s not in info:
            continue
        names, toks = info[s]
        folder = os.path.dirname(s)
        for g in groups:
            if g[0] != folder or len(g[1]) >= cap:
                continue
            if names & g[3] or g[2] & toks:
                continue
            g[1].append(s)
            g[2] |= names
            g[3] |= toks
            break
        else:
            groups.append([folder, [s], set(names), set(toks)])

    lines = []
    n = 0
    for g in groups:
        if len(g[1]) < 2:
            continue
        n += 1
        for s in g[1]:
            lines.append('set_source_files_properties("%s" TARGET_DIRECTORY %s PROPERTIES UNITY_GROUP g%d)'
                         % (s, target, n))
    body = '\n'.join(lines) + '\n'
    old = None
    if os.path.exists(out):
        with open(out) as fh:
            old = fh.read()
    if old != body:
        os.makedirs(os.path.dirname(out) or '.', exist_ok=True)
        with open(out, 'w') as fh:
            fh.write(body)


if __name__ == '__main__':
    main()
