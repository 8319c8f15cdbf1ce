"""Formals: FormalsSpec and Formals construction, the call namespace's NamespaceSpec, and
binding arguments into a namespace by name."""

import gc
import random
import unittest
import weakref

import qelvani.lib as lib
from tests.qelasm import O, code, drive, namespace, run, spec
from tests.support import LeakCheck

FormalsSpec = lib.FormalsSpec
Formals = lib.Formals

GROUPS = ("pos", "pos_only", "kwd", "kwd_only", "star", "starstar", "by_refs")


def formals(pos=None, pos_only=None, kwd=None, kwd_only=None, star=None, starstar=None,
            defaults=None, by_refs=None):
    return Formals(pos, pos_only, kwd, kwd_only, star, starstar, defaults, by_refs)


def slot_names(f):
    """The formals' names in slot order."""
    names = list(f.pos or ()) + list(f.pos_only or ()) + list(f.kwd or ())
    names += [f.star] if f.star else []
    names += list(f.kwd_only or ())
    names += [f.starstar] if f.starstar else []
    return names


def bind(f, args=(), kwargs=None, name="f"):
    """Binds into a fresh namespace holding exactly the formals' names (named
    `name`, which prefixes the binder's messages); returns the namespace."""
    ns = spec(slot_names(f), name=name).get_namespace(None)
    if kwargs is None:
        f.apply(ns, args)
    else:
        f.apply(ns, args, kwargs)
    return ns


class ConstructionTest(unittest.TestCase):
    def test_members(self):
        fs = FormalsSpec(["a"], (), ("k",), None, "rest", "kw", ("k",))
        self.assertEqual([getattr(fs, g) for g in GROUPS],
                         [("a",), None, ("k",), None, "rest", "kw", ("k",)])
        f = Formals(["a"], (), ("k",), None, "rest", "kw", {"k": 1}, ["k"])
        self.assertEqual([getattr(f, g) for g in GROUPS],
                         [("a",), None, ("k",), None, "rest", "kw", ("k",)])
        self.assertEqual(f.defaults, {"k": 1})
        self.assertEqual(FormalsSpec.__name__, "FormalsSpec")
        self.assertEqual(Formals.__name__, "Formals")

    def test_defaults_and_by_refs_by_keyword(self):
        f = Formals(None, None, ("k",), None, None, None, by_refs=("k",), defaults={"k": 2})
        self.assertEqual((f.defaults, f.by_refs), ({"k": 2}, ("k",)))
        with self.assertRaises(TypeError):
            Formals(pos=None, pos_only=None, kwd=None, kwd_only=None, star=None, starstar=None)

    def test_defaults_are_a_private_copy(self):
        d = {"k": 1}
        f = formals(kwd=("k",), defaults=d)
        d["k"] = 2
        self.assertEqual(f.defaults, {"k": 1})
        self.assertEqual(bind(f).deref("k"), 1)

    def test_errors(self):
        spec_cases = [
            ((5,), "pos must be a sequence, not 5"),
            ((None, 5), "pos_only must be a sequence, not 5"),
            ((None, None, 5), "kwd must be a sequence, not 5"),
            ((None, None, None, 5), "kwd_only must be a sequence, not 5"),
            ((None, None, None, None, 5), "star formal must be None or str, not: 5"),
            ((None,) * 5 + (5,), "starstar formal must be None or str, not: 5"),
            ((None,) * 6 + (5,), "by_refs must be a sequence, not 5"),
            # The checks run in field order.
            ((5, 6), "pos must be a sequence, not 5"),
            ((None, None, None, None, 1, 2, 3), "star formal must be None or str, not: 1"),
        ]
        for args, message in spec_cases:
            with self.subTest(args=args):
                with self.assertRaises(TypeError) as cm:
                    FormalsSpec(*args)
                self.assertEqual(str(cm.exception), message)
                # Formals takes defaults between starstar and by_refs.
                padded = args[:6] + (None,) * (6 - len(args[:6]))
                with self.assertRaises(TypeError) as cm:
                    Formals(*padded, None, *args[6:])
                self.assertEqual(str(cm.exception), message)
        with self.assertRaises(TypeError) as cm:
            Formals(None, None, None, None, None, None, 5, 6)
        self.assertEqual(str(cm.exception), "defaults must be None or a dict, not: 5")

    def test_spec_call_makes_formals(self):
        fs = FormalsSpec(("a",), None, ("k",))
        f = fs({"k": 1})
        self.assertIs(type(f), Formals)
        self.assertEqual((f.pos, f.kwd, f.defaults), (("a",), ("k",), {"k": 1}))
        self.assertIsNone(fs().defaults)
        with self.assertRaises(TypeError) as cm:
            fs(defaults={})
        self.assertEqual(str(cm.exception), "FormalsSpec.apply does not accept keyword arguments")
        with self.assertRaises(TypeError) as cm:
            fs(5)
        self.assertEqual(str(cm.exception), "defaults must be None or a dict, not: 5")

    def test_subclassing(self):
        with self.assertRaises(TypeError):
            type("Sub", (FormalsSpec,), {})

        class Sub(Formals):
            pass
        f = Sub(("a",), None, None, None, None, None, {"a": 1})
        self.assertEqual(f.defaults, {"a": 1})
        self.assertEqual(bind(f, (3,)).deref("a"), 3)

    def test_cycles_through_defaults_are_collected(self):
        class Marker:
            pass
        marker = Marker()
        holder = [marker]
        f = formals(kwd=("k",), defaults={"k": holder})
        holder.append(f)
        probe = weakref.ref(marker)
        del marker, holder, f
        gc.collect()
        self.assertIsNone(probe())


class NamespaceSpecTest(unittest.TestCase):
    def test_slot_order(self):
        fs = FormalsSpec(("a",), ("p",), ("k",), ("ko",), "rest", "kw")
        ns_spec = fs.namespace_spec(None)
        self.assertEqual(ns_spec.local_syms, ("a", "p", "k", "rest", "ko", "kw"))
        self.assertIsNone(ns_spec.name)
        self.assertEqual((ns_spec.closure_syms, ns_spec.global_syms), ((), ()))

    def test_base_locals_follow(self):
        fs = FormalsSpec(("a",), ("b",))
        self.assertEqual(fs.namespace_spec(None).local_syms, ("a", "b"))
        base = spec(("b", "c"), ("x",), ("g",), name="f")
        derived = fs.namespace_spec(base)
        self.assertEqual(derived.local_syms, ("a", "b", "c"))
        self.assertEqual((derived.name, derived.closure_syms, derived.global_syms),
                         ("f", ("x",), ("g",)))
        # Equal names match, not only the same object.
        derived = FormalsSpec(("".join(["b", "b"]),)).namespace_spec(spec(("bb", "z")))
        self.assertEqual(derived.local_syms, ("bb", "z"))

    def test_without_formals(self):
        base = spec(("c",), name="f")
        self.assertIs(FormalsSpec().namespace_spec(base), base)
        empty = FormalsSpec().namespace_spec(None)
        self.assertIs(type(empty), lib.NamespaceSpec)
        self.assertEqual((empty.name, empty.local_syms), (None, ()))

    def test_bad_base(self):
        for base in (5, spec().get_namespace(None)):
            with self.subTest(base=base), self.assertRaises(TypeError) as cm:
                FormalsSpec(("a",)).namespace_spec(base)
            self.assertEqual(str(cm.exception),
                             "base_nspec must be a NamespaceSpec or None, not %r" % (base,))


class BindingTest(unittest.TestCase):
    def check(self, f, args, kwargs, expected):
        """Binds and compares: expected is a dict of the bound values or the
        TypeError message (which a namespace named f prefixes with "f() ")."""
        if isinstance(expected, str):
            with self.assertRaises(TypeError) as cm:
                bind(f, args, kwargs)
            self.assertEqual(str(cm.exception), "f() " + expected)
        else:
            self.assertEqual(dict(bind(f, args, kwargs).items()), expected)

    def test_table(self):
        a = formals(pos=("a",))
        a_dflt = formals(pos=("a",), defaults={"a": 0})
        po = formals(pos_only=("p",))
        po_kw = formals(pos_only=("p",), starstar="kw")
        k = formals(kwd=("k",))
        k_dflt = formals(kwd=("k",), defaults={"k": 10})
        k_other = formals(kwd=("k",), defaults={"z": 0})
        ko = formals(kwd_only=("ko",))
        ko_other = formals(kwd_only=("ko",), defaults={"z": 0})
        full = formals(("a",), ("p",), ("k",), ("ko",), "rest", "kw", {"k": 10, "ko": 20})
        rest = formals(pos=("a",), kwd=("k",), star="rest")
        cases = [
            (a, (), {}, "missing positional argument: a"),
            (a, (), {"b": 1}, "missing positional argument a"),
            (a, (1,), {"a": 2}, "got multiple values for argument a"),
            (a, (1, 2), {}, "too many positional arguments"),
            (a, (), {"a": 1}, {"a": 1}),
            (a, (1,), None, {"a": 1}),
            (a, (1,), {"b": 2}, "unexpected keyword arguments {'b': 2}"),
            (a_dflt, (), {}, "missing positional argument: a"),
            (po, (), {"p": 1}, "missing positional-only argument: p"),
            (po_kw, (), {"p": 1}, "missing positional-only argument: p"),
            (po_kw, (1,), {"p": 2}, {"p": 1, "kw": {"p": 2}}),
            (k, (), {}, "missing keyword argument: k"),
            (k_other, (), {}, "missing keyword argument k"),
            (k, (1,), {"k": 2}, "got multiple values for argument k"),
            (k_dflt, (), {}, {"k": 10}),
            (k_dflt, (5,), {}, {"k": 5}),
            (k_dflt, (), {"k": 6}, {"k": 6}),
            (ko, (), {}, "missing keyword-only argument: ko"),
            (ko_other, (), {}, "missing keyword-only argument ko"),
            (ko, (), {"ko": 1}, {"ko": 1}),
            (ko, (1,), {}, "too many positional arguments"),
            (full, (1, 2), {}, {"a": 1, "p": 2, "k": 10, "rest": (), "ko": 20, "kw": {}}),
            (full, (1, 2, 3, 4), {"ko": 5, "x": 6},
             {"a": 1, "p": 2, "k": 3, "rest": (4,), "ko": 5, "kw": {"x": 6}}),
            (full, (2,), {"a": 1}, "missing positional-only argument: p"),
            (rest, (1, 2, 3, 4), {}, {"a": 1, "k": 2, "rest": (3, 4)}),
            (rest, (), {"k": 2, "a": 1}, {"a": 1, "k": 2, "rest": ()}),
        ]
        for f, args, kwargs, expected in cases:
            with self.subTest(formals=slot_names(f), args=args, kwargs=kwargs):
                self.check(f, args, kwargs, expected)

    def test_namespace_name_prefixes_messages(self):
        a = formals(pos=("a",))
        for name, kwargs, message in (
                ("g", {}, "g() missing positional argument: a"),
                ("g", {"b": 1}, "g() missing positional argument a"),
                (None, {}, "<namespace>() missing positional argument: a")):
            with self.subTest(name=name, kwargs=kwargs), self.assertRaises(TypeError) as cm:
                bind(a, (), kwargs, name)
            self.assertEqual(str(cm.exception), message)

    def test_keywords_match_by_equality_in_order(self):
        class Name(str):
            pass
        f = formals(pos=("a",), starstar="kw")
        ns = bind(f, (), {Name("a"): 1, "b": 2})
        self.assertEqual(ns.deref("a"), 1)
        self.assertEqual(ns.deref("kw"), {"b": 2})

    def test_many_keywords_keep_their_order(self):
        names = ["n%d" % i for i in range(20)]
        f = formals(kwd=("n3",), kwd_only=("n15",), starstar="kw")
        ns = bind(f, (), {n: i for i, n in enumerate(names)})
        self.assertEqual((ns.deref("n3"), ns.deref("n15")), (3, 15))
        self.assertEqual(list(ns.deref("kw")), [n for n in names if n not in ("n3", "n15")])

    def test_comparison_errors_propagate(self):
        class Bad(str):
            __hash__ = str.__hash__

            def __eq__(self, other):
                raise ZeroDivisionError
        f = formals(kwd=("k",), starstar="kw")
        with self.assertRaises(ZeroDivisionError):
            bind(f, (), {Bad("x"): 1})

    def test_keyword_dict_emptied_during_binding(self):
        # A name's comparison empties the caller's keyword dict halfway
        # through; the values already taken stay valid.
        kwargs = {}

        class Clearing(str):
            __hash__ = str.__hash__

            def __eq__(self, other):
                kwargs.clear()
                return str.__eq__(self, other)
        kwargs.update({"x": [1, 2, 3], Clearing("k"): [4]})
        f = formals(kwd=("k",), starstar="kw")
        ns = bind(f, (), kwargs)
        self.assertEqual(ns.deref("k"), [4])
        self.assertEqual(ns.deref("kw"), {"x": [1, 2, 3]})

    def test_apply_argument_errors(self):
        f = formals(pos=("a",))
        ns = spec(("a",)).get_namespace(None)
        cases = [
            ((ns, (), None), "kwds must be a dict, not None"),
            ((ns, [1]), "args must be a tuple, not [1]"),
            ((5, (1,)), "namespace must be a Namespace instance, not 5"),
        ]
        for args, message in cases:
            with self.subTest(args=args), self.assertRaises(TypeError) as cm:
                f.apply(*args)
            self.assertEqual(str(cm.exception), message)
        with self.assertRaises(TypeError) as cm:
            f(ns, (1,), x=1)
        self.assertEqual(str(cm.exception), "Formals.apply does not accept keyword arguments")
        self.assertIsNone(f(ns, (1,), {}))
        self.assertEqual(ns.deref("a"), 1)

    def test_module_and_collector_namespaces(self):
        f = formals(pos=("a",), kwd_only=("b",), defaults={"b": 2})
        mns = lib.ModuleNamespace("m", {})
        f.apply(mns, (1,))
        self.assertEqual((mns.deref("a"), mns.deref("b")), (1, 2))
        col = lib.CollectorNamespace(None, None, [])
        f.apply(col, (3,), {"b": 4})
        self.assertEqual((col.deref("a"), col.deref("b")), (3, 4))

    def test_store_through_existing_cells(self):
        # A name already bound to a cell is stored through it.
        ns = spec(("a",)).get_namespace(None)
        cell = ns.ref("a")
        formals(pos=("a",)).apply(ns, (7,))
        self.assertIs(ns.ref("a"), cell)
        self.assertEqual(cell.deref(), 7)


class ByRefTest(unittest.TestCase):
    def test_positional(self):
        f = formals(pos=("a",), by_refs=("a",))
        r = lib.Ref("a", 1)
        ns = bind(f, (r,))
        self.assertIs(ns.ref("a"), r)
        self.assertFalse(ns.raw("a"))
        with self.assertRaises(TypeError) as cm:
            bind(f, (3,))
        self.assertEqual(str(cm.exception), "f() by-ref formal a requires a Ref, not 3")
        # By keyword the namespace's own check speaks, without the prefix.
        with self.assertRaises(TypeError) as cm:
            bind(f, (), {"a": 3})
        self.assertEqual(str(cm.exception), "namespace binding must be a ref, not: 3")
        self.assertIs(bind(f, (), {"a": r}).ref("a"), r)

    def test_keyword_with_default(self):
        f = formals(kwd=("x",), defaults={"x": 9}, by_refs=("x",))
        for how in ("position", "keyword"):
            with self.subTest(how=how):
                empty, full = lib.Ref("x"), lib.Ref("x", 1)
                for r, value in ((empty, 9), (full, 1)):
                    ns = bind(f, (r,), {}) if how == "position" else bind(f, (), {"x": r})
                    self.assertIs(ns.ref("x"), r)
                    self.assertEqual(r.deref(), value)
                with self.assertRaises(TypeError) as cm:
                    bind(f, (3,), {}) if how == "position" else bind(f, (), {"x": 3})
                self.assertEqual(str(cm.exception), "f() by-ref formal x requires a Ref, not 3")

    def test_default_gets_a_new_ref(self):
        f = formals(kwd_only=("x",), defaults={"x": 9}, by_refs=("x",))
        first, second = bind(f), bind(f)
        self.assertFalse(first.raw("x"))
        self.assertEqual(first.ref("x").deref(), 9)
        self.assertIsNot(first.ref("x"), second.ref("x"))

    def test_without_defaults_an_empty_ref_stays_empty(self):
        f = formals(kwd=("x",), by_refs=("x",))
        r = lib.Ref("x")
        self.assertIs(bind(f, (r,)).ref("x"), r)
        self.assertTrue(r.empty)

    def test_pos_only_is_never_by_ref(self):
        f = formals(pos_only=("p",), by_refs=("p",))
        ns = bind(f, (3,))
        self.assertTrue(ns.raw("p"))
        self.assertEqual(ns.deref("p"), 3)


def model_bind(f, args, kwargs):
    """The binding rules written out plainly: the values each formal receives
    (by name), or the TypeError message the binder raises in a namespace
    named f. Names are strs; by-ref formals are left out."""
    pos, po, kwd, ko = (list(g or ()) for g in (f.pos, f.pos_only, f.kwd, f.kwd_only))
    defaults = f.defaults or {}
    out = {}

    def fail(message):
        raise TypeError("f() " + message)

    kw = list(kwargs.items())
    used = set()

    def search(name):
        return next((i for i, (k, _) in enumerate(kw) if i not in used and k == name), None)

    nargs = len(args)
    npos = min(len(pos), nargs)
    out.update(zip(pos, args[:npos]))
    c = npos
    filled_po = po[:max(0, nargs - c)]
    out.update(zip(filled_po, args[c:]))
    c += len(filled_po)
    filled_kwd = kwd[:max(0, nargs - c)]
    out.update(zip(filled_kwd, args[c:]))
    c += len(filled_kwd)
    if f.star:
        out[f.star] = tuple(args[c:])
    elif c < nargs:
        fail("too many positional arguments")
    if len(filled_po) < len(po):
        fail("missing positional-only argument: %s" % po[len(filled_po)])
    if not kw:
        if npos < len(pos):
            fail("missing positional argument: %s" % pos[npos])
        if not defaults:
            if len(filled_kwd) < len(kwd):
                fail("missing keyword argument: %s" % kwd[len(filled_kwd)])
            if ko:
                fail("missing keyword-only argument: %s" % ko[0])
    for name in pos[:npos] + filled_kwd:
        if search(name) is not None:
            fail("got multiple values for argument %s" % name)
    for name in pos[npos:]:
        hit = search(name)
        if hit is None:
            fail("missing positional argument %s" % name)
        used.add(hit)
        out[name] = kw[hit][1]
    for group, missing in ((kwd[len(filled_kwd):], "missing keyword argument %s"),
                           (ko, "missing keyword-only argument %s")):
        for name in group:
            hit = search(name)
            if hit is not None:
                used.add(hit)
                out[name] = kw[hit][1]
            elif name in defaults:
                out[name] = defaults[name]
            else:
                fail(missing % name)
    rest = {k: v for i, (k, v) in enumerate(kw) if i not in used}
    if f.starstar:
        out[f.starstar] = rest
    elif rest:
        fail("unexpected keyword arguments %r" % (rest,))
    return out


def random_case(rng):
    """Random formals over a few names, and a call of them."""
    pool = list("abcdefghijkl")
    names = rng.sample(pool, rng.randint(0, 8))
    cuts = sorted(rng.randint(0, len(names)) for _ in range(3))
    rest = [n for n in pool if n not in names]
    star = rest.pop() if rng.random() < 0.3 else None
    starstar = rest.pop() if rng.random() < 0.3 else None
    defaults = None
    if rng.random() < 0.6:
        defaults = {n: "d_" + n for n in names + ["z"] if rng.random() < 0.5}
    f = formals(names[:cuts[0]] or None, names[cuts[0]:cuts[1]] or None,
                names[cuts[1]:cuts[2]] or None, names[cuts[2]:] or None, star, starstar,
                defaults)
    args = tuple(rng.randint(0, 99) for _ in range(rng.randint(0, 6)))
    # Up to 10 keywords: past 8 the keyword source takes its heap block.
    kwargs = {k: "k_" + k for k in rng.sample(pool + ["y", "z"], rng.randint(0, 10))}
    return f, args, kwargs


def outcome(call):
    try:
        return ("bound", call())
    except TypeError as exc:
        return ("raised", str(exc))


class BindingModelTest(unittest.TestCase):
    """Random formals and calls bind as the rules say, by name through
    apply and by slot through calls of a compiled function, from the host
    (keyword dict) and from compiled code (keyword names on the stack)."""

    def by_name(self, f, args, kwargs):
        ns = bind(f, args, kwargs)
        return {n: ns.get(n) for n in slot_names(f)}

    def by_slot(self, f, args, kwargs, from_host):
        names = slot_names(f)
        rows = [(O.FAST, i) for i in range(len(names))]
        body = code(rows + [(O.BUILD_LIST, len(names)), (O.RETURN, 1)], spec(names, name="f"))
        nspec = FormalsSpec(f.pos, f.pos_only, f.kwd, f.kwd_only, f.star, f.starstar)
        fn = lib.FunctionSpec("fn_", nspec, body)(f.defaults, namespace())
        if from_host:
            values = drive(fn(*args, **kwargs))
        else:
            kn = tuple(kwargs)
            rows = [(O.CONST, fn)] + [(O.CONST, v) for v in args + tuple(kwargs.values())]
            rows += [(O.CONST, kn), (O.CALL_NAMES, len(args))] if kn else [(O.CALL, len(args))]
            values = run(rows + [(O.RETURN, 1)])
        return dict(zip(names, values))

    def test_random_bindings_follow_the_rules(self):
        rng = random.Random(2104)
        for i in range(400):
            f, args, kwargs = random_case(rng)
            want = outcome(lambda: model_bind(f, args, kwargs))
            calls = (("apply", lambda: self.by_name(f, args, kwargs)),
                     ("host call", lambda: self.by_slot(f, args, kwargs, True)),
                     ("compiled call", lambda: self.by_slot(f, args, kwargs, False)))
            for how, call in calls:
                with self.subTest(case=i, how=how, formals=[getattr(f, g) for g in GROUPS],
                                  defaults=f.defaults, args=args, kwargs=kwargs):
                    self.assertEqual(outcome(call), want)


class LeakTest(LeakCheck, unittest.TestCase):
    def test_binding_paths(self):
        many = {"n%d" % i: i for i in range(12)}
        full = formals(("a",), ("p",), ("k",), ("ko",), "rest", "kw", {"k": 10, "ko": 20})
        byref = formals(kwd=("x",), kwd_only=("y",), defaults={"x": 1, "y": 2},
                        by_refs=("x", "y"))
        missing = formals(pos=("a",))
        ns_full = spec(slot_names(full)).get_namespace(None)
        ns_byref = spec(("x", "y")).get_namespace(None)
        ns_missing = spec(("a",)).get_namespace(None)

        def run():
            full.apply(ns_full, (1, 2, 3, 4), many)
            byref.apply(ns_byref, (lib.Ref("x"),), {})
            for args, kwargs in (((), {}), ((1,), dict(many)), ((1, 2), {})):
                try:
                    missing.apply(ns_missing, args, kwargs)
                except TypeError:
                    pass
        self.assertNoLeak(run, repeat=3000)

    def test_construction(self):
        fs = FormalsSpec(("a",), None, ("k",), None, "r", "kw", ("k",))

        def run():
            fs({"k": 1})
            fs.namespace_spec(spec(("z",)))
            try:
                Formals(("a",), None, None, None, None, 5)
            except TypeError:
                pass
        self.assertNoLeak(run, repeat=3000)


if __name__ == "__main__":
    unittest.main()
