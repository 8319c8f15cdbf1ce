"""The constant-key item sites against the host's item protocol.

Each of the eight sites (a load or a store of container[key], the container
on the stack or in a fast variable, the stored value on the stack, a
constant or a fast variable) is assembled once per key, with and without
cache slots, and run over containers whose types change from run to run, so
that one site elects a dict, list or tuple body, hits, misses, declines and
turns megamorphic. Every outcome (the value and its identity, the stack left
behind, the container after a store, or the exception's type, message and
arguments) must be what `operator.getitem` and `operator.setitem` give.
"""

import gc
import operator
import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, drive, namespace, spec

SP = spec(local=("c", "v", "u"))
BOTTOM = "bottom"


class MissingDict(dict):
    def __missing__(self, key):
        return ("missing", key)


class MyList(list):
    pass


class MyTuple(tuple):
    pass


class MyInt(int):
    pass


class Recorder:
    """A container of its own: item reads answer the key, stores are kept."""

    def __init__(self):
        self.stored = []

    def __getitem__(self, key):
        return ("got", key)

    def __setitem__(self, key, value):
        self.stored.append((key, value))

    def __repr__(self):
        return "Recorder(%r)" % (self.stored,)


class BadHash:
    def __hash__(self):
        raise ValueError("no hash here")

    def __repr__(self):
        return "BadHash()"


BAD = BadHash()
BIG = 2**63

CONTAINERS = [
    lambda: [10, 20, 30],
    lambda: [10, 20, 30],
    lambda: {0: "zero", 1: "one", -1: "minus", (1, 2): "pair", "k": "kay", BIG: "big"},
    lambda: (10, 20, 30),
    lambda: [],
    lambda: (),
    lambda: MyList([10, 20, 30]),
    lambda: MyTuple((10, 20, 30)),
    lambda: MissingDict({0: "zero"}),
    lambda: [10, 20, 30],
    lambda: "abc",
    lambda: None,
    lambda: Recorder(),
    lambda: {0: "zero", 1: "one"},
    lambda: [10, 20, 30],
]

KEYS = [0, 1, 2, -1, -3, -4, 3, BIG - 1, -(BIG - 1), BIG, -BIG, 2**64, -2**64, True, False,
        (1, 2), "k", 1.0, [1], BAD, MyInt(1)]


def load_rows(site, key):
    """Rows running the load site over variable c, then the stack below and
    the item gathered in a list (so a wrong stack effect shows)."""
    if site == "ITEM_CONST":
        body = [(O.FAST, 0), (O.ITEM_CONST, key)]
    else:
        body = [(O.FAST_ITEM_CONST, (0, key))]
    return [(O.CONST, BOTTOM)] + body + [(O.BUILD_LIST, 2), (O.RETURN, 1)]


def store_rows(site, key, value):
    """Rows running the store site (container c; the value from variable v,
    or the constant `value`), then what the stack holds gathered in a list."""
    body = {
        "ITEM_CONST_STORE": [(O.FAST, 0), (O.FAST, 1), (O.ITEM_CONST_STORE, key)],
        "ITEM_CONST_STORE_CONST": [(O.FAST, 0), (O.ITEM_CONST_STORE_CONST, (key, value))],
        "ITEM_CONST_STORE_FAST": [(O.FAST, 0), (O.ITEM_CONST_STORE_FAST, (key, 1))],
        "FAST_ITEM_CONST_STORE": [(O.FAST, 1), (O.FAST_ITEM_CONST_STORE, (0, key))],
        "FAST_ITEM_CONST_STORE_CONST": [(O.FAST_ITEM_CONST_STORE_CONST, (0, key, value))],
        "FAST_ITEM_CONST_STORE_FAST": [(O.FAST_ITEM_CONST_STORE_FAST, (0, key, 1))],
    }[site]
    return [(O.CONST, BOTTOM)] + body + [(O.BUILD_LIST, 1), (O.RETURN, 1)]


LOADS = ["ITEM_CONST", "FAST_ITEM_CONST"]
STORES = ["ITEM_CONST_STORE", "ITEM_CONST_STORE_CONST", "ITEM_CONST_STORE_FAST",
          "FAST_ITEM_CONST_STORE", "FAST_ITEM_CONST_STORE_CONST", "FAST_ITEM_CONST_STORE_FAST"]


def outcome(fn, *args, **kwargs):
    """("value", result) or ("raise", type, message, args) of fn(*args)."""
    try:
        return ("value", fn(*args, **kwargs))
    except Exception as exc:
        return ("raise", type(exc), str(exc), exc.args)


def run_code(assembled, /, **bindings):
    return drive(lib.Expression(assembled, namespace(SP, **bindings))())


class Differential(unittest.TestCase):
    """Every site and key over the container sequence, cache on and off."""

    def test_loads(self):
        for site in LOADS:
            for key in KEYS:
                for cache in (True, False):
                    c = code(load_rows(site, key), SP, cache=cache)
                    for rnd in range(3):
                        for make in CONTAINERS:
                            with self.subTest(site=site, key=key, cache=cache, rnd=rnd,
                                              container=make()):
                                self.check_load(c, make, key)

    def check_load(self, c, make, key):
        want = outcome(operator.getitem, make(), key)
        cont = make()
        got = outcome(run_code, c, c=cont)
        if want[0] == "value":
            self.assertEqual(got, ("value", [BOTTOM, want[1]]))
            # The very element the container holds.
            if type(cont) in (list, tuple, dict):
                self.assertIs(got[1][1], cont[key])
        else:
            self.assertEqual(got, want)

    def test_stores(self):
        value = ["stored"]
        for site in STORES:
            for key in KEYS:
                for cache in (True, False):
                    c = code(store_rows(site, key, value), SP, cache=cache)
                    for rnd in range(3):
                        for make in CONTAINERS:
                            with self.subTest(site=site, key=key, cache=cache, rnd=rnd,
                                              container=make()):
                                self.check_store(c, make, key, value)

    def check_store(self, c, make, key, value):
        host = make()
        want = outcome(operator.setitem, host, key, value)
        cont = make()
        got = outcome(run_code, c, c=cont, v=value)
        if want[0] == "value":
            self.assertEqual(got, ("value", [BOTTOM]))
            if type(cont) in (list, dict):
                self.assertIs(cont[key], value)
        else:
            self.assertEqual(got, want)
        self.assertEqual(repr(cont), repr(host))


class EdgeCases(unittest.TestCase):
    """The cases the sites are most likely to get wrong, one by one."""

    def both(self, rows, **bindings):
        out = []
        for cache in (True, False):
            c = code(rows, SP, cache=cache)
            # Twice: the election's run, then a run of the installed body.
            out.append([outcome(run_code, c, **bindings) for _ in range(2)])
        self.assertEqual(out[0], out[1])
        return out[0][1]

    def test_negative_and_out_of_range_indexes(self):
        cases = [(-1, ("value", 30)), (-3, ("value", 10)), (2, ("value", 30)),
                 (-4, ("raise", IndexError, "list index out of range", ("list index out of range",))),
                 (3, ("raise", IndexError, "list index out of range", ("list index out of range",)))]
        for key, want in cases:
            with self.subTest(key=key):
                got = self.both([(O.FAST_ITEM_CONST, (0, key)), (O.RETURN, 1)], c=[10, 20, 30])
                self.assertEqual(got, want)

    def test_empty_tuple_and_big_keys(self):
        msg = "tuple index out of range"
        self.assertEqual(self.both([(O.FAST, 0), (O.ITEM_CONST, 0), (O.RETURN, 1)], c=()),
                         ("raise", IndexError, msg, (msg,)))
        for key in (BIG, -BIG - 1, 2**100):
            with self.subTest(key=key):
                got = self.both([(O.FAST, 0), (O.ITEM_CONST, key), (O.RETURN, 1)], c=[1, 2])
                self.assertEqual(got[:2], ("raise", IndexError))
        self.assertEqual(self.both([(O.FAST, 0), (O.ITEM_CONST, BIG), (O.RETURN, 1)],
                                   c={BIG: "big"}), ("value", "big"))

    def test_tuple_key_reported_whole(self):
        got = self.both([(O.FAST, 0), (O.ITEM_CONST, (1, 2)), (O.RETURN, 1)], c={})
        self.assertEqual(got, ("raise", KeyError, "(1, 2)", ((1, 2),)))
        got = self.both([(O.FAST_ITEM_CONST, (0, ())), (O.RETURN, 1)], c={1: 2})
        self.assertEqual(got, ("raise", KeyError, "()", ((),)))

    def test_bool_keys(self):
        self.assertEqual(self.both([(O.FAST, 0), (O.ITEM_CONST, True), (O.RETURN, 1)],
                                   c=["a", "b"]), ("value", "b"))
        self.assertEqual(self.both([(O.FAST, 0), (O.ITEM_CONST, True), (O.RETURN, 1)],
                                   c={1: "one"}), ("value", "one"))
        cont = [0, 0]
        self.both([(O.FAST, 0), (O.ITEM_CONST_STORE_CONST, (False, "x")), (O.CONST, None),
                   (O.RETURN, 1)], c=cont)
        self.assertEqual(cont, ["x", 0])

    def test_missing_runs_on_a_dict_subclass(self):
        self.assertEqual(self.both([(O.FAST_ITEM_CONST, (0, "nope")), (O.RETURN, 1)],
                                   c=MissingDict()), ("value", ("missing", "nope")))

    def test_store_into_a_tuple_raises_the_host_error(self):
        msg = "'tuple' object does not support item assignment"
        got = self.both([(O.FAST, 0), (O.FAST, 1), (O.ITEM_CONST_STORE, 1), (O.RETURN, 1)],
                        c=(1, 2), v=3)
        self.assertEqual(got, ("raise", TypeError, msg, (msg,)))

    def test_failing_lookups(self):
        got = self.both([(O.FAST_ITEM_CONST, (0, BAD)), (O.RETURN, 1)], c={1: 2})
        self.assertEqual(got, ("raise", ValueError, "no hash here", ("no hash here",)))
        got = self.both([(O.FAST_ITEM_CONST_STORE_CONST, (0, [1], 2)), (O.CONST, 0),
                         (O.RETURN, 1)], c={})
        self.assertEqual(got[:3], ("raise", TypeError, "unhashable type: 'list'"))

    def test_underrun(self):
        msg = "stack tail ptr underrun. requested: 2, available: 1"
        got = self.both([(O.FAST, 0), (O.ITEM_CONST_STORE, 0), (O.RETURN, 1)], c=[1])
        self.assertEqual(got, ("raise", RuntimeError, msg, (msg,)))

    def test_store_leaves_the_stack_when_it_fails(self):
        # ITEM_CONST_STORE keeps container and value on the stack: the
        # handler of the try finds them where they were.
        for cache in (True, False):
            cont = (1, 2)
            rows = [(O.FAST, 0), (O.FAST, 1), (O.ITEM_CONST_STORE, 0), (O.RETURN, 1)]
            with self.assertRaises(TypeError):
                run_code(code(rows, SP, cache=cache), c=cont, v=5)


class FastVariables(unittest.TestCase):
    """Containers and values behind cells, and unbound variables."""

    CELLS = [
        ("raw", lambda ns, name, v: ns.store(name, v)),
        ("Ref", lambda ns, name, v: ns.bind(name, lib.Ref(name, v))),
        ("ConstantRef", lambda ns, name, v: ns.bind(name, lib.ConstantRef(name, v))),
        ("ItemRef", lambda ns, name, v: ns.bind(name, lib.ItemRef(name, {"k": v}, "k"))),
        ("DynamicRef", lambda ns, name, v: ns.bind(name, lib.DynamicRef(name, lambda: v))),
    ]

    def run_with(self, rows, cache, cont_bind, cont, value_bind=None, value=None):
        c = code(rows, SP, cache=cache)
        results = []
        for _ in range(3):
            ns = namespace(SP)
            cont_bind(ns, "c", cont)
            if value_bind:
                value_bind(ns, "v", value)
            results.append(outcome(lambda: drive(lib.Expression(c, ns)())))
        return results

    def test_cells_hold_container_and_value(self):
        for cname, bind in self.CELLS:
            for cache in (True, False):
                for cont in ([1, 2, 3], {1: "one"}):
                    with self.subTest(cell=cname, cache=cache, cont=cont):
                        got = self.run_with([(O.FAST_ITEM_CONST, (0, 1)), (O.RETURN, 1)],
                                            cache, bind, cont)
                        self.assertEqual(got, [("value", cont[1])] * 3)
                        box = list(cont) if type(cont) is list else dict(cont)
                        self.run_with([(O.FAST_ITEM_CONST_STORE_FAST, (0, 1, 1)),
                                       (O.CONST, None), (O.RETURN, 1)],
                                      cache, bind, box, bind, "new")
                        self.assertEqual(box[1], "new")

    def test_unbound_container_and_value(self):
        unbound = [
            ("empty slot", lambda ns, name, v: None, "Empty reference: c"),
            ("empty Ref", lambda ns, name, v: ns.bind(name, lib.Ref(name)), None),
        ]
        sites = [
            [(O.FAST_ITEM_CONST, (0, 0)), (O.RETURN, 1)],
            [(O.CONST, 1), (O.FAST_ITEM_CONST_STORE, (0, 0)), (O.CONST, 0), (O.RETURN, 1)],
            [(O.FAST_ITEM_CONST_STORE_CONST, (0, 0, 1)), (O.CONST, 0), (O.RETURN, 1)],
            [(O.FAST_ITEM_CONST_STORE_FAST, (0, 0, 1)), (O.CONST, 0), (O.RETURN, 1)],
        ]
        for uname, bind, msg in unbound:
            for rows in sites:
                outs = []
                for cache in (True, False):
                    # A list seen first elects the list body; then the
                    # variable is unbound.
                    c = code(rows, SP, cache=cache)
                    run_code(c, c=[0], v=0)
                    ns = namespace(SP, v=0)
                    bind(ns, "c", None)
                    outs.append(outcome(lambda: drive(lib.Expression(c, ns)())))
                with self.subTest(unbound=uname, site=rows[-3 if len(rows) > 2 else 0]):
                    self.assertEqual(outs[0], outs[1])
                    self.assertEqual(outs[0][1], NameError)
                    if msg:
                        self.assertEqual(outs[0][2], msg)
        # An unbound value variable, the container elected for.
        for rows in ([(O.FAST, 0), (O.ITEM_CONST_STORE_FAST, (0, 1)), (O.CONST, 0),
                      (O.RETURN, 1)],
                     [(O.FAST_ITEM_CONST_STORE_FAST, (0, 0, 1)), (O.CONST, 0), (O.RETURN, 1)]):
            for cache in (True, False):
                for cont in ([0], {}):
                    with self.subTest(rows=rows[-3], cache=cache, cont=cont):
                        c = code(rows, SP, cache=cache)
                        run_code(c, c=cont, v=1)
                        with self.assertRaises(NameError) as cm:
                            run_code(c, c=cont)
                        self.assertEqual(str(cm.exception), "Empty reference: v")

    def test_container_rebound_during_the_lookup(self):
        # The key's hash drops the variable's hold on the dict; the body's
        # own reference keeps the dict alive until the lookup is done.
        class Rebinding:
            def __init__(self):
                self.ns = None

            def __hash__(self):
                if self.ns is not None:
                    self.ns.store("c", None)
                return 7

            def __eq__(self, other):
                return other is self

        key = Rebinding()
        for site in ([(O.FAST_ITEM_CONST, (0, key)), (O.RETURN, 1)],
                     [(O.FAST_ITEM_CONST_STORE_CONST, (0, key, "v")), (O.CONST, "done"),
                      (O.RETURN, 1)]):
            for cache in (True, False):
                c = code(site, SP, cache=cache)
                for _ in range(3):
                    ns = namespace(SP)
                    key.ns = None
                    ns.store("c", {key: "found"})
                    key.ns = ns
                    got = drive(lib.Expression(c, ns)())
                    self.assertIn(got, ("found", "done"))
                    self.assertIsNone(ns.deref("c"))
                key.ns = None


class Tracked:
    """Counts its deallocations."""
    freed = 0

    def __del__(self):
        Tracked.freed += 1


class References(unittest.TestCase):
    """Nothing leaks, nothing is freed early, and what is dropped is freed."""

    def test_counts_stay_flat(self):
        value = ["the value"]
        key_str = "kk"
        programs = []
        for site in LOADS:
            for key in (1, -1, key_str, BIG):
                programs.append((load_rows(site, key), key))
        for site in STORES:
            for key in (1, key_str):
                programs.append((store_rows(site, key, value), key))
        conts = [[0, 1, 2], (0, 1, 2), {1: "a", key_str: "b", -1: "c", BIG: "d"},
                 MyList([0, 1, 2])]
        for rows, key in programs:
            for cache in (True, False):
                c = code(rows, SP, cache=cache)
                for cont in conts:
                    ns = namespace(SP, c=cont, v=value)
                    expr = lib.Expression(c, ns)

                    def once():
                        try:
                            drive(expr())
                        except (TypeError, IndexError, KeyError):
                            pass
                    for _ in range(20):
                        once()
                    counts = (sys.getrefcount(cont), sys.getrefcount(value),
                              sys.getrefcount(key))
                    gc.collect()
                    before = sys.getallocatedblocks()
                    for _ in range(300):
                        once()
                    gc.collect()
                    grown = sys.getallocatedblocks() - before
                    after = (sys.getrefcount(cont), sys.getrefcount(value), sys.getrefcount(key))
                    with self.subTest(rows=rows[1:-2], cache=cache, cont=type(cont)):
                        self.assertLess(grown, 10)
                        self.assertEqual(after, counts)

    def test_containers_held_only_by_the_stack_are_freed(self):
        # FAST_TAKE leaves the stack the container's only holder: after the
        # site the container, and the tracked objects only it holds, go.
        cases = [
            ("load from list", [(O.FAST_TAKE, 0), (O.ITEM_CONST, 0), (O.RETURN, 1)],
             lambda: [1, Tracked()], 1),
            ("load from tuple", [(O.FAST_TAKE, 0), (O.ITEM_CONST, 0), (O.RETURN, 1)],
             lambda: (1, Tracked()), 1),
            ("load from dict", [(O.FAST_TAKE, 0), (O.ITEM_CONST, 0), (O.RETURN, 1)],
             lambda: {0: 1, 1: Tracked()}, 1),
            ("store into list", [(O.FAST_TAKE, 0), (O.CONST, 5), (O.ITEM_CONST_STORE, 0),
                                 (O.CONST, 1), (O.RETURN, 1)],
             lambda: [Tracked(), Tracked()], 2),
            ("store const into list", [(O.FAST_TAKE, 0),
                                       (O.ITEM_CONST_STORE_CONST, (1, 5)),
                                       (O.CONST, 1), (O.RETURN, 1)],
             lambda: [Tracked(), Tracked()], 2),
            ("store into dict", [(O.FAST_TAKE, 0), (O.CONST, 5), (O.ITEM_CONST_STORE, 0),
                                 (O.CONST, 1), (O.RETURN, 1)],
             lambda: {0: Tracked(), 1: Tracked()}, 2),
        ]
        for name, rows, make, freed in cases:
            for cache in (True, False):
                with self.subTest(case=name, cache=cache):
                    c = code(rows, SP, cache=cache)
                    for _ in range(3):
                        Tracked.freed = 0
                        ns = namespace(SP)
                        ns.store("c", make())
                        self.assertEqual(drive(lib.Expression(c, ns)()), 1)
                        self.assertEqual(Tracked.freed, freed)

    def test_list_holding_itself(self):
        # The replaced element is the list itself, which only the stack and
        # its own element hold: the store frees it exactly once.
        for cache in (True, False):
            c = code([(O.FAST_TAKE, 0), (O.CONST, 5), (O.ITEM_CONST_STORE, 0), (O.CONST, 1),
                      (O.RETURN, 1)], SP, cache=cache)
            for _ in range(3):
                Tracked.freed = 0
                lst = [None, Tracked()]
                lst[0] = lst
                ns = namespace(SP)
                ns.store("c", lst)
                del lst
                self.assertEqual(drive(lib.Expression(c, ns)()), 1)
                self.assertEqual(Tracked.freed, 1)

    def test_value_stored_into_itself(self):
        # The stack holds the list twice, as container and as value.
        for cache in (True, False):
            c = code([(O.FAST_TAKE, 0), (O.DUP, 1), (O.ITEM_CONST_STORE, 0), (O.CONST, 1),
                      (O.RETURN, 1)], SP, cache=cache)
            for _ in range(3):
                lst = [0, Tracked()]
                ns = namespace(SP)
                ns.store("c", lst)
                Tracked.freed = 0
                self.assertEqual(drive(lib.Expression(c, ns)()), 1)
                self.assertIs(lst[0], lst)
                del lst
                gc.collect()
                self.assertEqual(Tracked.freed, 1)


if __name__ == "__main__":
    unittest.main()
