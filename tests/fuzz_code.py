"""Fuzzing the assembler: random instruction rows go to Code(...) and to an
independent Python model of the assembler's checks; both must agree on
whether the rows are accepted and, when they are not, on the error.

Accepted codes are also softened and reassembled, which must give the same
instructions, pool, positions and extents.

Run: python -m tests.fuzz_code [seed] [count]
"""

import random
import sys

import qelvani.lib as lib

OP = lib.OpCode
S = lib.OpStyle
THEEND = int(OP.THEEND)
LABEL = int(OP.LABEL)
POSITION = int(OP.POSITION)
YIELDING = {int(o) for o in OP if o.yields}
TAIL_CALLS = set(range(int(OP.TAIL_CALL), int(OP.TAIL_CALL_FAST_ATTR_STAR) + 1))
ITER_STEPS = {int(OP.ITER_NEXT), int(OP.ITER_NEXT_STORE_VAR), int(OP.ITER_NEXT_STORE_FAST)}
PUSHES = {int(o): int(o.pop) for o in OP if o.pop is not None}
POPS = {int(o): int(o.push) for o in OP if o.push is not None}
DISCARDABLE = {int(o) for o in OP if o.discardable}
INT_FIELD_STYLES = {S.COUNT, S.PAIR_COUNT, S.STAR, S.FASTVAR, S.OPCOUNT, S.CMP, S.CMPCOUNT,
                    S.CMPSRC, S.OPERAND}
FOREACH_KIND = "FOREACH"


class Reject(Exception):
    """The model's refusal: the exception class and message Code must raise."""

    def __init__(self, exc, msg):
        super().__init__(exc, msg)
        self.exc = exc
        self.msg = msg


def styles_of(op, f0=0):
    """The four field styles of an EXTRA opcode after the CMPSRC rewrite."""
    st = list(OP(op).extra) or [S.NOARG] * 4
    if st[0] == S.CMPSRC:
        if f0 & 0x10:
            st[1] = S.CONST
        if f0 & 0x20:
            st[2] = S.CONST
    return st


def spec_count(spec):
    return len(spec.local_syms) + len(spec.closure_syms) + len(spec.global_syms)


class Model:
    """A plain reading of the assembler's rules, one step after another.

    check() returns a summary of the accepted code (instructions, pool,
    positions, extents, flags) or raises Reject with the expected error.
    """

    def __init__(self, spec, rows):
        self.spec = spec
        self.rows = rows

    def check(self):
        rows = self.shapes()
        if not rows:
            raise Reject(ValueError, "Code must have at least one instruction (e.g. RETURN to return None)")
        seen_yield = seen_tail = False
        for op, _ in rows:
            seen_yield |= op in YIELDING
            seen_tail |= op in TAIL_CALLS
            if seen_yield and seen_tail:
                raise Reject(ValueError,
                             "code containing yield or yield-from cannot use TAIL_CALL family opcodes")
        labels, positions, n = self.pass1(rows)
        pool, insns, extras, pending = self.pass2(rows)
        if len(pool) >= 65536:
            raise Reject(RuntimeError, "Constant pool length %d exceeds 16-bit limit" % len(pool))
        # Emission: main LABEL operands in order, then the pending extra labels.
        code = []
        for pc, (op, arg, raw) in enumerate(insns):
            style = OP(op).style
            if style == S.LABEL:
                code.append((op, self.label(labels, arg)))
            elif style == S.EXTRA:
                code.append((op, raw))
            elif style in (S.NOARG,):
                code.append((op, 0))
            else:
                code.append((op, raw))
        code.append((THEEND, 0))
        for row, k, key in pending:
            extras[row][k] = ("target", self.label(labels, key))
        flags = self.fast_slots(code, extras, pool)
        extents, top = self.extents(code)
        if extents:
            self.jumps(code, extras, extents, top)
            self.iter_steps(code, extents, top)
        return {"code": code, "pool": pool, "positions": positions, "extents": extents,
                "yields": any(op in YIELDING for op, _ in code), **flags}

    def shapes(self):
        out = []
        for i, row in enumerate(self.rows):
            if not isinstance(row, (list, tuple)):
                raise Reject(TypeError, "Code instruction %d must be a list or tuple, not %s"
                             % (i, type(row).__name__))
            if len(row) < 2:
                raise Reject(ValueError, "Code instruction %d must have an opcode and an argument" % i)
            op = row[0]
            if not isinstance(op, int):
                raise Reject(TypeError, "Code instruction %d opcode must be an int, not %s"
                             % (i, type(op).__name__))
            if op == THEEND:
                raise Reject(ValueError, "Code instruction %d is THEEND, the end-of-code barrier the "
                             "assembler appends itself" % i)
            if not 0 <= op < THEEND:
                raise Reject(ValueError, "Code instruction %d opcode %r is undefined" % (i, op))
            out.append((int(op), row[1]))
        return out

    def pass1(self, rows):
        labels = {}
        positions = []
        last = (0, 0)
        pc = 0
        for op, arg in rows:
            if op == POSITION:
                try:
                    t = tuple(arg)
                except Exception as e:
                    raise Reject(type(e), str(e))
                items = list(t[:2])
                for it in items:
                    if not isinstance(it, int):
                        raise Reject(RuntimeError, "Invalid position entry %r" % (t,))
                    if not 0 <= it <= 65535:
                        raise Reject(ValueError, "position entry %r is outside 0..65535" % (t,))
                line = items[0] if items else 0
                col = items[1] if len(items) > 1 else 0
                if (line, col) == last:
                    continue
                if positions and positions[-1][0] == pc:
                    positions[-1] = (pc, line, col)
                else:
                    positions.append((pc, line, col))
                last = (line, col)
            elif op == LABEL:
                try:
                    labels[arg] = pc
                except Exception as e:
                    raise Reject(type(e), str(e))
            else:
                pc += 1
        if positions and positions[-1][0] == pc:
            positions.pop()
        return labels, positions, pc

    def pool_add(self, pool, obj):
        if type(obj) is str:
            obj = sys.intern(obj)
        for i, o in enumerate(pool):
            if o is obj:
                return i
        if len(pool) >= 65536:
            raise Reject(OverflowError, "constant pool exceeds 16-bit limit (%d entries)" % len(pool))
        pool.append(obj)
        return len(pool) - 1

    def pass2(self, rows):
        pool, insns, extras, pending = [], [], [], []
        for i, (op, arg) in enumerate(rows):
            if op in (LABEL, POSITION):
                continue
            style = OP(op).style
            raw = 0
            if style == S.CONST:
                raw = self.pool_add(pool, arg)
            elif style == S.VAR:
                raw = self.pool_add(pool, str(arg))
            elif style == S.EXTRA:
                raw = self.extra(i, op, arg, pool, extras, pending)
            elif style in (S.COUNT, S.PAIR_COUNT, S.STAR, S.FASTVAR, S.OPCOUNT, S.CMPCOUNT):
                raw = self.int_arg(i, style, arg)
            elif style == S.LABEL:
                raw = arg
            insns.append((op, arg, raw))
        return pool, insns, extras, pending

    def int_arg(self, i, style, arg):
        if not isinstance(arg, int):
            raise Reject(TypeError, "Code instruction %d argument must be an int, not %s"
                         % (i, type(arg).__name__))
        if not 0 <= arg <= 65535:
            raise Reject(ValueError, "Code instruction %d argument %r is outside 0..65535" % (i, arg))
        if style == S.OPCOUNT and arg >> 8 > 12:
            raise Reject(ValueError, "Code instruction %d argument %r names no operator" % (i, arg))
        if style == S.CMPCOUNT and arg >> 8 > 11:
            raise Reject(ValueError, "Code instruction %d argument %r names no comparison" % (i, arg))
        if (style == S.COUNT and arg > 1024) or (style == S.PAIR_COUNT and arg > 512):
            raise Reject(ValueError, "Code instruction %d argument %r names more operands than a "
                         "segment holds (1024)" % (i, arg))
        return int(arg)

    def extra(self, i, op, arg, pool, extras, pending):
        if not isinstance(arg, tuple):
            raise Reject(RuntimeError, "Code instruction %d EXTRA opcode expects tuple argument, got %r"
                         % (i, arg))
        if len(arg) < 4:
            raise Reject(RuntimeError, "Code instruction %d EXTRA opcode tuple must have 4 elements, "
                         "got %d" % (i, len(arg)))
        st = styles_of(op)
        if st[0] == S.CMPSRC:
            if not isinstance(arg[0], int):
                raise Reject(RuntimeError, "Code instruction %d CMPSRC field expects int, got %r"
                             % (i, arg[0]))
            st = styles_of(op, arg[0] & 0x30)
        row = [None] * 4
        index = len(extras)
        for k in range(4):
            item = arg[k]
            s = st[k]
            if s == S.CONST:
                row[k] = ("obj", self.pool_add(pool, item))
            elif s == S.ATTR:
                if type(item) is not str:
                    raise Reject(TypeError, "Code instruction %d attribute name must be str, not %s"
                                 % (i, type(item).__name__))
                row[k] = ("obj", self.pool_add(pool, item))
            elif s == S.VAR:
                row[k] = ("obj", self.pool_add(pool, str(item)))
            elif s == S.LABEL:
                row[k] = ("target", None)
                pending.append((index, k, item))
            elif s in INT_FIELD_STYLES:
                if not isinstance(item, int):
                    raise Reject(RuntimeError, "Code instruction %d EXTRA field %d expects int, got %r"
                                 % (i, k, item))
                if not 0 <= item <= 65535:
                    # The message shows a C long; larger values show its limit.
                    shown = max(min(item, 2 ** 63 - 1), -2 ** 63)
                    raise Reject(RuntimeError, "Code instruction %d EXTRA field %d value out of range: %d"
                                 % (i, k, shown))
                if (s == S.OPCOUNT and item >= 3328) or (s == S.OPERAND and item >= 13):
                    raise Reject(ValueError, "Code instruction %d EXTRA field %d %r names no operator"
                                 % (i, k, item))
                if (s == S.CMP and item > 11) or (s == S.CMPSRC and item & 0xF >= 12):
                    raise Reject(ValueError, "Code instruction %d EXTRA field %d %r names no comparison"
                                 % (i, k, item))
                row[k] = ("imm", int(item))
            else:
                row[k] = ("imm", 0)
        extras.append(row)
        return index

    def label(self, labels, key):
        try:
            if key in labels:
                return labels[key]
        except Exception as e:
            raise Reject(type(e), str(e))
        raise Reject(RuntimeError, "opcode jump label missing %r" % (key,))

    def fast_slots(self, code, extras, pool):
        root = spec_count(self.spec)
        stack = []
        uses_fast, need = False, 0
        for op, arg in code:
            limit = stack[-1] if stack else root
            idx = []
            style = OP(op).style
            row = None
            if style == S.EXTRA:
                row = extras[arg]
                st = styles_of(op, row[0][1] if row[0][0] == "imm" else 0)
                idx = [row[k][1] for k in range(4) if st[k] == S.FASTVAR]
            elif style == S.FASTVAR:
                idx = [arg]
            for x in idx:
                if limit == 0 or x >= limit:
                    raise Reject(ValueError, "FAST index %d out of bounds (limit %d)" % (x, limit))
                if not stack:
                    uses_fast = True
                    need = max(need, x + 1)
            inner = None
            if op == int(OP.PUSH_COLLECT):
                inner = pool[arg]
            elif op == int(OP.PUSH_NS):
                inner = pool[row[0][1]]
            if type(inner) is lib.NamespaceSpec:
                if len(stack) == 64:
                    raise Reject(ValueError, "namespace stack overflow")
                stack.append(spec_count(inner))
            if op in (int(OP.POP_COLLECT), int(OP.POP_NS)) and stack:
                stack.pop()
        return {"uses_fast": uses_fast, "fast_need": need}

    def extents(self, code):
        extents = []  # [kind push op, push_pc, pop_pc, parent]
        top = [None] * len(code)
        stack = []
        for pc, (op, _) in enumerate(code):
            if op in TAIL_CALLS:
                for e in stack:
                    if code[extents[e][1]][0] not in DISCARDABLE:
                        push = code[extents[e][1]][0]
                        raise Reject(ValueError, "TAIL_CALL at pc %d inside a non-discardable %s extent "
                                     "opened at pc %d" % (pc, OP(push).name, extents[e][1]))
            if op in PUSHES:
                if len(stack) == 64:
                    raise Reject(RuntimeError, "extent nesting too deep")
                extents.append([op, pc, 0, stack[-1] if stack else None])
                top[pc] = len(extents) - 1
                stack.append(len(extents) - 1)
            elif op in POPS:
                if not stack:
                    raise Reject(RuntimeError, "POP at pc %d with no matching PUSH" % pc)
                e = stack.pop()
                expected = PUSHES[extents[e][0]]
                if expected != op:
                    raise Reject(RuntimeError, "extent mismatch at pc %d: expected %d, got %d"
                                 % (pc, expected, op))
                extents[e][2] = pc
                for i in range(extents[e][1] + 1, pc):
                    if top[i] is None:
                        top[i] = e
        if stack:
            raise Reject(RuntimeError, "unclosed extent at pc %d" % extents[stack[-1]][1])
        return extents, top

    def jumps(self, code, extras, extents, top):
        pops = {e[2] for e in extents}
        for pc, (op, arg) in enumerate(code):
            style = OP(op).style
            if style == S.LABEL:
                targets = [arg]
            elif style == S.EXTRA:
                targets = [f[1] for f in extras[arg] if f[0] == "target"]
            else:
                continue
            src = top[pc]
            for t in targets:
                tgt = top[t]
                if tgt is not None and extents[tgt][1] == t:
                    tgt = extents[tgt][3]
                if src is not None and extents[src][2] == t:
                    continue
                if t in pops:
                    raise Reject(RuntimeError, "JUMP at pc %d to pc %d: target is another block's POP"
                                 % (pc, t))
                if tgt == src:
                    continue
                if src is None:
                    raise Reject(RuntimeError, "JUMP at pc %d to pc %d enters block [%d, %d) past its push"
                                 % (pc, t, extents[tgt][1] + 1, extents[tgt][2]))
                raise Reject(RuntimeError, "non-local JUMP at pc %d to pc %d: target outside block "
                             "[%d, %d)" % (pc, t, extents[src][1], extents[src][2]))

    def iter_steps(self, code, extents, top):
        for pc, (op, _) in enumerate(code):
            if op not in ITER_STEPS:
                continue
            e = top[pc]
            while e is not None and extents[e][0] != int(OP.PUSH_FOREACH):
                e = extents[e][3]
            if e is None:
                raise Reject(RuntimeError, "ITER_NEXT at pc %d must be inside a PUSH_FOREACH block" % pc)


# ---------------------------------------------------------------------------
# Random rows.

SPECS = [lib.NamespaceSpec("s0", (), ()), lib.NamespaceSpec("s1", ("a",), ()),
         lib.NamespaceSpec("s3", ("a", "b"), ("c",)), lib.NamespaceSpec("s8", tuple("abcdefgh"), ())]

ALL_OPS = [int(o) for o in OP if int(o) != THEEND]
PUSH_OPS = sorted(PUSHES)


# Opcodes that exercise labels, extents, fast slots and the yield and tail
# call rules; drawn more often than the rest.
HOT_OPS = [int(o) for o in (OP.JUMP, OP.JUMP_FALSE, OP.ITER_NEXT, OP.ITER_NEXT_STORE_VAR,
                            OP.ITER_NEXT_STORE_FAST, OP.CHECK_COMPARE, OP.CHECK_COMPARE_FAST,
                            OP.MATCH_CASE, OP.TAIL_CALL, OP.TAIL_CALL_FAST, OP.FAST, OP.FAST_STORE,
                            OP.YIELD, OP.SWITCH_EQ_FAST, OP.CONST)]


class Rand(random.Random):
    """The case's random source; `bad` is the chance of a malformed value."""

    bad = 0.0
    nfast = 0
    yields = True

    def flaw(self):
        return self.random() < self.bad


def rand_const(r):
    return r.choice([None, 0, 1, -5, 10 ** 30, 2.5, "x", "name", "é", (), (1, 2), b"b",
                     r.choice(SPECS), r.randrange(300), str(r.randrange(50))])


def rand_int(r, hi):
    if not r.flaw():
        return r.randrange(hi)
    return r.choice([-1, hi, 65535, 65536, 2 ** 70, -2 ** 70, "3", 1.0, None, True])


def rand_field(r, style, labels):
    if style in (S.CONST,):
        return rand_const(r)
    if style == S.ATTR:
        return r.choice(["attr", "x", "y"]) if not r.flaw() else r.choice([1, None, b"a"])
    if style == S.VAR:
        return r.choice(["v", "w", 42, "x"])
    if style == S.LABEL:
        return r.choice(labels) if not r.flaw() else "nowhere"
    if style == S.FASTVAR:
        return rand_fast(r)
    if style == S.OPCOUNT:
        return rand_int(r, 3400)
    if style == S.OPERAND:
        return rand_int(r, 14)
    if style == S.CMP:
        return rand_int(r, 13)
    if style == S.CMPSRC:
        return r.choice([0, 2, 0x10, 0x20, 0x32, 0x3B]) if not r.flaw() else r.choice(["c", 0x0C, 0x1F])
    if style in (S.COUNT, S.STAR):
        return rand_int(r, 1100)


def rand_fast(r):
    return r.randrange(r.nfast + 1 if r.flaw() else max(r.nfast, 1))
    return r.choice([0, None, "junk"])


def rand_arg(r, op, labels):
    style = OP(op).style
    if style == S.EXTRA:
        st = styles_of(op)
        n = r.choice([3, 5]) if r.flaw() else 4
        fields = [rand_field(r, s, labels) for s in st]
        if st[0] == S.CMPSRC and isinstance(fields[0], int):
            st2 = styles_of(op, fields[0] & 0x30)
            fields = [fields[0]] + [rand_field(r, s, labels) for s in st2[1:]]
        fields = (fields + [0])[:n]
        return list(fields) if r.flaw() else tuple(fields)
    if style == S.LABEL:
        return r.choice(labels) if not r.flaw() else "nowhere"
    if style in (S.CONST,):
        return rand_const(r)
    if style == S.VAR:
        return r.choice(["v", 7, "x"])
    if style == S.FASTVAR:
        return rand_fast(r)
    if style == S.COUNT:
        return rand_int(r, 1025)
    if style == S.PAIR_COUNT:
        return rand_int(r, 600)
    if style == S.STAR:
        return rand_int(r, 70000)
    if style == S.OPCOUNT:
        return rand_int(r, 13 * 256 + 300)
    if style == S.CMPCOUNT:
        return rand_int(r, 12 * 256 + 300)
    return r.choice([None, 0, "ignored"])


def rand_position(r):
    if r.flaw():
        return r.choice([(70000, 1), ("a", 1), (-1,), 5, None])
    return r.choice([(r.randrange(5), r.randrange(3)), (r.randrange(5),), (), [2, 3, 4]])


def rand_rows(r):
    """A random row list: mostly plain instructions, with labels, positions,
    nested extents and now and then a malformed row."""
    labels = ["L%d" % i for i in range(r.randint(1, 4))] + [3]
    rows = []
    open_pushes = []
    for _ in range(r.randint(0, 24)):
        c = r.random()
        if c < 0.12:
            rows.append((LABEL, r.choice(labels)))
        elif c < 0.2:
            pos = rand_position(r)
            rows.append([POSITION, pos] if r.random() < 0.3 else (POSITION, pos))
        elif c < 0.3 and len(open_pushes) < 5:
            op = r.choice(PUSH_OPS)
            open_pushes.append(op)
            rows.append((op, rand_arg(r, op, labels)))
        elif c < 0.38 and open_pushes:
            push = open_pushes.pop()
            pop = PUSHES[push] if not r.flaw() else r.choice(list(POPS))
            rows.append((pop, None))
        elif not r.flaw():
            op = r.choice(HOT_OPS) if r.random() < 0.4 else r.choice(ALL_OPS)
            if not r.flaw() and (op in YIELDING if not r.yields else op in TAIL_CALLS):
                op = int(OP.NOOP)
            if op in (LABEL, POSITION):
                op = int(OP.NOOP)
            rows.append((op, rand_arg(r, op, labels)) if r.random() < 0.9 else [op, rand_arg(r, op, labels)])
        else:
            rows.append(r.choice([(THEEND, None), (-1, None), (400, 0), ("op", 1), (5,), None,
                                  (2 ** 80, 0), (True, "t")]))
    while open_pushes and not r.flaw():
        rows.append((PUSHES[open_pushes.pop()], None))
    if r.random() < 0.5:
        rows.append((int(OP.RETURN_CONST), None))
    if r.random() < 0.3:
        rows.append((LABEL, r.choice(labels)))
    # Most labels get defined somewhere.
    for key in labels:
        if not r.flaw():
            rows.insert(r.randint(0, len(rows)), (LABEL, key))
    return rows


# ---------------------------------------------------------------------------
# Comparing the model with the assembler.

def summary_of(code):
    """What the model predicts, read back from an assembled code."""
    n = code.length()
    return {"opargs": [code.oparg(i) for i in range(n)], "pool": list(code.constants_pool),
            "positions": [code.position(i) for i in range(n)], "yields": code.yields,
            "uses_fast": code.uses_fast, "extent_bytes": code.extent_bytes}


def model_positions(expect, n):
    out = []
    entries = expect["positions"]
    for pc in range(n):
        cur = (0, 0)
        for idx, line, col in entries:
            if idx <= pc:
                cur = (line, col)
        out.append(cur)
    return out


def check_one(r, case):
    spec = r.choice(SPECS)
    r.nfast = spec_count(spec)
    r.yields = r.random() < 0.5
    rows = rand_rows(r)
    protect = r.random() < 0.2
    cache = r.random() < 0.8
    try:
        expect = Model(spec, rows).check()
        refusal = None
    except Reject as e:
        expect, refusal = None, e
    try:
        code = lib.Code(spec, rows, "fuzz", protect=protect, cache=cache)
    except Exception as e:  # noqa: BLE001 - every refusal is compared with the model
        if refusal is None:
            raise AssertionError("case %d: rejected rows the model accepts: %r\nrows=%r"
                                 % (case, e, rows))
        if type(e) is not refusal.exc or str(e) != refusal.msg:
            raise AssertionError("case %d: error %s(%r), model says %s(%r)\nrows=%r"
                                 % (case, type(e).__name__, str(e), refusal.exc.__name__,
                                    refusal.msg, rows))
        return False
    if refusal is not None:
        raise AssertionError("case %d: accepted rows the model refuses with %s(%r)\nrows=%r"
                             % (case, refusal.exc.__name__, refusal.msg, rows))
    got = summary_of(code)
    n = code.length()
    opargs = [(op, arg) for op, arg in expect["code"][:-1]]
    if got["opargs"] != opargs:
        raise AssertionError("case %d: opargs %r, model %r\nrows=%r" % (case, got["opargs"], opargs, rows))
    if len(got["pool"]) != len(expect["pool"]) or any(a is not b for a, b in zip(got["pool"], expect["pool"])):
        raise AssertionError("case %d: pool %r, model %r" % (case, got["pool"], expect["pool"]))
    if got["positions"] != model_positions(expect, n):
        raise AssertionError("case %d: positions differ\nrows=%r" % (case, rows))
    for key in ("yields", "uses_fast"):
        if got[key] != expect[key]:
            raise AssertionError("case %d: %s is %r, model %r" % (case, key, got[key], expect[key]))
    if got["extent_bytes"] != 16 * len(expect["extents"]):
        raise AssertionError("case %d: extent count differs" % case)
    if code.protected != protect or code.caches != bool(cache):
        raise AssertionError("case %d: flags differ" % case)
    if n == 0:
        return True
    # Softened rows assemble to the same code.
    again = lib.Code(spec, code.soften(), "fuzz", protect=False, cache=cache)
    if summary_of(again) != got:
        raise AssertionError("case %d: softened rows assemble differently\nrows=%r" % (case, rows))
    return True


def run(seed, count):
    """Runs count random cases from seed; returns (accepted, refused)."""
    r = Rand(seed)
    accepted = 0
    for case in range(count):
        r.bad = r.choice([0.0, 0.0, 0.004, 0.02, 0.1])
        if check_one(r, case):
            accepted += 1
    return accepted, count - accepted


if __name__ == "__main__":
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    ok, bad = run(seed, count)
    print("seed %d: %d cases, %d accepted, %d refused" % (seed, count, ok, bad))
