"""Attribute stores that add an attribute to an instance.

The first store of a name into an instance of a class lets the host add the
name to the class's shared instance keys; a store site then serves the
stores of that name into later instances, whose value entry for it is still
empty, and must record each such value as a new attribute exactly as the
host's store does (the order `vars()` shows). Every scenario runs on twin
classes: once through compiled store sites (each form, with and without
cache slots), once through the host's `setattr`, and the outcomes of every
store, the instances' attributes in order and the classes' records must be
the same, while instances are created, deleted from, given dictionaries,
retyped and their classes changed between the stores.
"""

import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, drive, namespace, operand, run, spec
from tests.support import LeakCheck

# Each form stores o.<name> = v with params (o, v).
FORMS = {
    "ATTR_STORE": lambda name: [(O.FAST2, (0, 1)), (O.ATTR_STORE, name)],
    "FAST_ATTR_STORE": lambda name: [(O.FAST, 1), (O.FAST_ATTR_STORE, (0, name))],
    "VAR_ATTR_STORE": lambda name: [(O.FAST, 1), (O.VAR_ATTR_STORE, ("o", name))],
}


def store_site(form, name, cache):
    rows = FORMS[form](name) + [(O.CONST, None), (O.RETURN, 1)]
    c = code(rows, spec(local=("o", "v")), cache=cache)
    return lib.FunctionSpec("store_" + name, lib.FormalsSpec(("o", "v")), c)(None, namespace())


def outcome(call):
    try:
        return ("value", call())
    except Exception as exc:  # the outcome is what is compared
        return ("raise", type(exc).__name__, str(exc))


UNSET = "<unset>"


def picture(o):
    """The instance's attributes: its dictionary's items in order and the
    values of its class's slots."""
    cls = type(o)
    slots = [s for k in cls.__mro__ for s in k.__dict__.get("__slots__", ())
             if s not in ("__dict__", "__weakref__")]
    d = list(vars(o).items()) if hasattr(o, "__dict__") else None
    return (cls.__name__, d, [(s, getattr(o, s, UNSET)) for s in slots])


def play(steps, classes, store):
    """Runs the steps over instances of classes; store(o, name, v) makes the
    stores. Returns what every store and deletion gave, the instances' final
    pictures (taken at the end: `vars()` makes the dictionary) and the
    classes' records."""
    objs, log = [], []
    o = None
    for step in steps:
        kind = step[0]
        if kind == "new":
            o = classes[step[1]]()
            objs.append(o)
        elif kind == "set":
            log.append(outcome(lambda: store(o, step[1], step[2])))
        elif kind == "del":
            log.append(outcome(lambda: delattr(o, step[1])))
        elif kind == "vars":
            vars(o)
        elif kind == "dict":
            o.__dict__ = dict(step[1])
        elif kind == "this":
            o = step[1]
        elif kind == "retype":
            o.__class__ = classes[step[1]]
        elif kind == "class":
            step[1](classes)
        else:
            raise ValueError(kind)
    return log, [picture(x) for x in objs], [getattr(c, "records", None) for c in classes]


def plain():
    class P:
        pass
    return (P,)


def with_subclass():
    class P:
        pass

    class Q(P):
        pass
    return (P, Q)


def with_builtins():
    class P:
        pass
    return (P, object)


def slotted():
    class S:
        __slots__ = ("a", "b")
    return (S,)


def slotted_with_dict():
    class S:
        __slots__ = ("a", "__dict__")
    return (S,)


def with_setattr():
    class H:
        records = []

        def __setattr__(self, name, value):
            H.records.append((name, value))
            object.__setattr__(self, name, ("seen", value))
    return (H,)


def frozen():
    class F:
        def __setattr__(self, name, value):
            raise AttributeError("cannot assign to field %r" % name)
    return (F,)


def with_descriptors():
    class Log:
        """A mutable class attribute's type: it may become a descriptor."""

    class D:
        records = []
        a = property(lambda self: "got a", lambda self, v: D.records.append(("a", v)))
        b = property(lambda self: "got b")
        c = Log()
        d = 0
    return (D,)


def many_names(count):
    return ["n%d" % i for i in range(count)]


def add_property(classes):
    cls = classes[0]
    cls.records = []
    cls.b = property(lambda self: "property b", lambda self, v: cls.records.append(("b", v)))


def add_setattr(classes):
    cls = classes[0]
    cls.records = []

    def setter(self, name, value):
        cls.records.append((name, value))
        object.__setattr__(self, name, value)
    cls.__setattr__ = setter


def make_log_a_descriptor(classes):
    # The class attribute's own type gains __set__: the store goes to it.
    type(classes[0].__dict__["c"]).__set__ = lambda self, obj, v: classes[0].records.append(("c", v))


def new_and_set(k, *pairs):
    return [("new", k)] + [("set", n, v) for n, v in pairs]


SCENARIOS = [
    ("one order, many instances", plain,
     sum((new_and_set(0, ("a", i), ("b", i + 1), ("c", i + 2)) for i in range(6)), [])),
    ("each instance in its own order", plain,
     new_and_set(0, ("a", 1), ("b", 2)) + new_and_set(0, ("b", 3), ("a", 4))
     + new_and_set(0, ("c", 5), ("b", 6), ("a", 7)) + new_and_set(0, ("a", 8), ("c", 9))),
    ("stored again, deleted and stored again", plain,
     new_and_set(0, ("a", 1), ("b", 2), ("a", 3)) + new_and_set(0, ("a", 1), ("b", 2))
     + [("del", "a"), ("set", "a", 4), ("del", "b"), ("del", "b"), ("set", "c", 5)]
     + new_and_set(0, ("b", 1), ("a", 2))),
    ("a dictionary made before or between the stores", plain,
     new_and_set(0, ("a", 1), ("b", 2)) + [("new", 0), ("vars",), ("set", "a", 3), ("set", "b", 4)]
     + new_and_set(0, ("a", 5)) + [("vars",), ("set", "b", 6), ("set", "c", 7)]
     + new_and_set(0, ("b", 8), ("a", 9))),
    ("a dictionary replaced", plain,
     new_and_set(0, ("a", 1)) + [("new", 0), ("dict", {"z": 0}), ("set", "a", 2), ("set", "b", 3)]
     + new_and_set(0, ("b", 4), ("a", 5))),
    ("more names than the shared keys hold", plain,
     sum((new_and_set(0, *[(n, i) for n in many_names(40)]) for i in range(3)), [])
     + new_and_set(0, *[(n, 0) for n in reversed(many_names(40))])),
    ("a replaced dictionary first", plain,
     [("new", 0), ("dict", {}), ("set", "a", 1)] + new_and_set(0, ("a", 2), ("b", 3))
     + new_and_set(0, ("b", 4), ("a", 5))),
    ("builtin objects and an immutable type at the same sites", with_builtins,
     new_and_set(1, ("a", 1)) + new_and_set(0, ("a", 2), ("b", 3)) + [("this", int), ("set", "a", 4)]
     + new_and_set(0, ("b", 5), ("a", 6)) + new_and_set(1, ("b", 7)) + new_and_set(0, ("a", 8))),
    ("instances of a subclass at the same sites", with_subclass,
     new_and_set(0, ("a", 1), ("b", 2)) + new_and_set(1, ("a", 3), ("b", 4))
     + new_and_set(0, ("b", 5), ("a", 6)) + new_and_set(1, ("a", 7)) + new_and_set(0, ("a", 8))),
    ("an instance retyped between its stores", with_subclass,
     new_and_set(0, ("a", 1)) + new_and_set(0, ("a", 2)) + [("retype", 1), ("set", "b", 3),
                                                            ("set", "a", 4)]
     + new_and_set(1, ("b", 5), ("a", 6)) + new_and_set(0, ("a", 7), ("b", 8))),
    ("slots", slotted,
     new_and_set(0, ("a", 1), ("b", 2)) + new_and_set(0, ("b", 3), ("c", 4))
     + [("del", "b"), ("set", "b", 5)]),
    ("slots and a dictionary", slotted_with_dict,
     new_and_set(0, ("a", 1), ("b", 2), ("c", 3)) + new_and_set(0, ("c", 4), ("a", 5), ("b", 6))),
    ("a __setattr__ of the class", with_setattr,
     new_and_set(0, ("a", 1), ("b", 2)) + new_and_set(0, ("b", 3), ("a", 4))),
    ("a frozen class", frozen, new_and_set(0, ("a", 1)) + new_and_set(0, ("a", 2))),
    ("descriptors and class attributes", with_descriptors,
     sum((new_and_set(0, ("a", i), ("b", i), ("c", i), ("d", i), ("e", i)) for i in range(3)), [])),
    ("a class attribute's type that becomes a descriptor", with_descriptors,
     new_and_set(0, ("c", 1), ("e", 1)) + new_and_set(0, ("c", 2), ("e", 2))
     + [("class", make_log_a_descriptor)] + new_and_set(0, ("e", 3), ("c", 3))),
    ("a property added once the sites are warm", plain,
     new_and_set(0, ("a", 1), ("b", 2)) + new_and_set(0, ("a", 3), ("b", 4))
     + [("class", add_property)] + new_and_set(0, ("a", 5), ("b", 6))
     + [("class", lambda cs: delattr(cs[0], "b"))] + new_and_set(0, ("b", 7), ("a", 8))),
    ("a __setattr__ added once the sites are warm", plain,
     new_and_set(0, ("a", 1), ("b", 2)) + new_and_set(0, ("a", 3))
     + [("class", add_setattr)] + new_and_set(0, ("b", 4), ("a", 5))
     + [("class", lambda cs: delattr(cs[0], "__setattr__"))] + new_and_set(0, ("b", 6), ("a", 7))),
]


class AddingStoreTest(unittest.TestCase):
    def test_scenarios_against_the_host(self):
        for label, classes, steps in SCENARIOS:
            want = play(steps, classes(), lambda o, n, v: setattr(o, n, v))
            names = sorted({s[1] for s in steps if s[0] == "set"})
            for form in FORMS:
                for cache in (True, False):
                    with self.subTest(label, form=form, cache=cache):
                        sites = {n: store_site(form, n, cache) for n in names}
                        got = play(steps, classes(), lambda o, n, v: drive(sites[n](o, v)))
                        self.assertEqual(got, want)

    def test_classes_made_anew_at_one_site(self):
        # A new class each time: the site never settles on one, and every
        # store still lands as the host's does.
        site = store_site("FAST_ATTR_STORE", "a", True)
        other = store_site("FAST_ATTR_STORE", "b", True)
        for i in range(40):
            cls = type("K%d" % i, (), {})
            for _ in range(2):
                o = cls()
                drive(other(o, i))
                drive(site(o, i))
                self.assertEqual(list(vars(o).items()), [("b", i), ("a", i)])


def build(name, body):
    return run([(O.CONST2, ((name, ()), body)), (O.BUILD_CLASS, None), (O.RETURN, 1)])


def init(names):
    """A compiled __init__(self, v) storing v into each name in turn."""
    rows = []
    for name in names:
        rows += [(O.FAST, 1), (O.FAST_ATTR_STORE, (0, name))]
    rows.append((O.RETURN_CONST, None))
    c = code(rows, spec(local=("self", "v")), name="__init__")
    return lib.FunctionSpec("__init__", lib.FormalsSpec(("self", "v")), c)(None, namespace())


def constructor(form):
    """make(C, n): C(i) for i below n at the call form, a list of the results."""
    call = {"CALL_FAST": [(O.FAST, 2), (O.CALL_FAST, (0, 1))],
            "CALL": [(O.FAST, 0), (O.FAST, 2), (O.CALL, 1)],
            "STAR": [(O.FAST, 0), (O.FAST, 2), (O.BUILD_LIST, 1), (O.CALL_STAR, 1)]}[form]
    # The loop body: results.append(C(i)); i += 1.
    rows = [(O.BUILD_LIST, 0), (O.FAST_STORE, 3), (O.CONST, 0), (O.FAST_STORE, 2),
            (O.LABEL, "top"), (O.FAST, 2), (O.FAST, 1),
            (O.OBJECT_COMPARE, (lib.Compare.LT << 8) | 2), (O.JUMP_FALSE, "out"),
            (O.FAST, 3), *call, (O.CALL_ATTR, ("append", 1)), (O.POP, 1),
            (O.FAST, 2), (O.CONST, 1), operand("ADD"), (O.FAST_STORE, 2),
            (O.JUMP, "top"), (O.LABEL, "out"), (O.FAST, 3), (O.RETURN, 1)]
    c = code(rows, spec(local=("C", "n", "i", "out")))
    return lib.FunctionSpec("make", lib.FormalsSpec(("C", "n")), c)(None, namespace())


class ConstructionStoresTest(LeakCheck, unittest.TestCase):
    def test_instances_built_by_compiled_calls(self):
        names = ("v", "w", "x")
        twins = {form: build("C", {"__init__": init(names)}) for form in ("CALL_FAST", "CALL", "STAR")}
        got = {form: [list(vars(o).items()) for o in drive(constructor(form)(C, 50))]
               for form, C in twins.items()}
        self.assertEqual(got["STAR"], [[(n, i) for n in names] for i in range(50)])
        self.assertEqual(got["CALL_FAST"], got["STAR"])
        self.assertEqual(got["CALL"], got["STAR"])

    def test_constructions_leak_nothing(self):
        C = build("C", {"__init__": init(("v", "w"))})
        make = constructor("CALL_FAST")
        # 10**5 constructions in all.
        self.assertNoLeak(lambda: drive(make(C, 1000)), repeat=100)


if __name__ == "__main__":
    unittest.main()
