// Chain snapshots: one dictionary per node, built without changing the chain
// beyond minting the node ids the report names.
#include "dynchain/dyn_snapshot.h"

#include "namespace.h"
#include "owned.h"

using qel::OwnObj;

namespace {

// Fills a dictionary key by key in insertion order. After the first failure
// every later put only releases its value, so a builder reads as a plain list
// of keys and checks once at the end.
struct DictFill {
    OwnObj dict;
    bool failed;

    DictFill() : dict(OwnObj::steal(PyDict_New())), failed(!dict) {}

    // Stores `value` (stolen; NULL means its creation failed) under `key`.
    void put(const char *key, PyObject *value) {
        OwnObj hold = OwnObj::steal(value);
        if (failed) return;
        if (!value || PyDict_SetItemString(dict.get(), key, value) < 0) failed = true;
    }
    void num(const char *key, unsigned long value) { put(key, PyLong_FromUnsignedLong(value)); }
    void flag(const char *key, bool value) { num(key, value ? 1 : 0); }
    // An object field: the object itself, None when NULL.
    void obj(const char *key, PyObject *value) { put(key, Py_NewRef(value ? value : Py_None)); }
    // The id of a node the payload refers to, 0 without one.
    void node_ref(const char *key, QelDynNode *node) { num(key, node ? qel_dynnode_id(node) : 0); }

    // The finished dictionary (a new reference), or NULL with the exception.
    PyObject *finish() { return failed ? nullptr : dict.release(); }
};

void frame_data(DictFill &d, QelDynNode *node) {
    const QelDynFramePayload &f = node->u.frame;
    d.num("pc", f.pc);
    d.num("acting_pc", f.acting_pc);
    d.num("frame_flags", f.frame_flags);
    d.obj("code", reinterpret_cast<PyObject *>(f.code));
    if (f.resume_kind && f.resume_kind->name) {
        d.put("resume_name", PyUnicode_FromString(f.resume_kind->name));
    } else {
        d.obj("resume_name", nullptr);
    }
}

void delim_data(DictFill &d, QelDynNode *node) {
    const QelDynDelimPayload &m = node->u.delim;
    d.num("mode", m.mode);
    d.num("pc", m.pc);
    d.node_ref("frame_node_id", m.frame);
    d.node_ref("return_node_id", m.node);
    d.num("saved_pc", m.saved_pc);
}

void wind_data(DictFill &d, QelDynNode *node) {
    const QelDynWindPayload &w = node->u.wind;
    d.num("entered", w.entered);
    d.num("phase", w.phase);
    d.obj("before_thunk", w.before_thunk);
    d.obj("after_thunk", w.after_thunk);
    d.num("obligation", w.ob.kind);
}

void loop_fields(DictFill &d, const QelDynLoopPayload &l) {
    d.num("break_pc", l.break_pc);
    d.num("continue_pc", l.continue_pc);
    d.num("enabled", l.enabled);
    d.obj("result", l.result);
}

void foreach_data(DictFill &d, QelDynNode *node) {
    const QelDynForeachPayload &f = node->u.foreach;
    loop_fields(d, node->u.loop);
    d.obj("iter", f.req.iter);
    d.num("exhausted", f.exhausted);
    d.num("iter_next_else_pc", f.iter_next_else_pc);
    d.num("req_mode", f.req.mode);
}

void yield_from_data(DictFill &d, QelDynNode *node) {
    const QelDynYieldFromPayload &y = node->u.yield_from;
    d.num("kind", y.kind);
    d.num("pending_action", y.pending_action);
    d.obj("delegate", y.delegate);
    d.obj("pending_arg", y.pending_arg);
    d.obj("pending_arg_type", y.pending_arg_type);
    d.obj("inflight", y.inflight);
}

void with_data(DictFill &d, QelDynNode *node) {
    const QelDynWithPayload &w = node->u.with;
    d.obj("mgr", w.mgr);
    d.obj("enter", w.enter);
    d.obj("exit", w.exit);
    d.obj("name", w.name);
    d.num("entered", w.entered);
    d.num("phase", w.phase);
    d.num("shot", w.shot);
    d.num("self_bind", w.self_bind);
    // Reading the shared exit cell of a single-shot node can fail; that
    // failure is the snapshot's.
    bool done = qel_dyn_with_single_exit_done(node) != 0;
    if (PyErr_Occurred()) d.failed = true;
    d.flag("exit_done", done);
    d.num("resume_pc", w.resume_pc);
    d.flag("swallowed", w.ob.kind == QEL_OB_SWALLOWED);
    d.num("obligation", w.ob.kind);
}

void gen_data(DictFill &d, QelDynNode *node) {
    const QelDynGenPayload &g = node->u.gen;
    d.obj("owner", g.owner);
    d.node_ref("active_node_id", g.active);
    d.num("refcount", g.refcount);
}

void next_data(DictFill &d, QelDynNode *node) {
    const QelDynNextPayload &n = node->u.next;
    d.obj("iter", n.req.iter);
    d.num("req_mode", n.req.mode);
    d.obj("default_val", n.default_val);
    d.put("n", PyLong_FromLong(n.n));
}

// The "data" dictionary of one node, or NULL with an exception.
PyObject *node_data(QelDynNode *node) {
    DictFill d;
    if (d.failed) return nullptr;
    switch (node->kind) {
    case QEL_DYN_FRAME: frame_data(d, node); break;
    case QEL_DYN_PROMPT: d.num("prompt_id", node->u.prompt.prompt_id); break;
    case QEL_DYN_DELIM: delim_data(d, node); break;
    case QEL_DYN_WIND: wind_data(d, node); break;
    case QEL_DYN_TRY:
        d.num("handler_pc", node->u.try_.handler_pc);
        d.num("enabled", node->u.try_.enabled);
        break;
    case QEL_DYN_FINALLY:
        d.num("handler_pc", node->u.finally_.handler_pc);
        d.num("enabled", node->u.finally_.enabled);
        d.num("handling_raise", node->u.finally_.handling_raise);
        d.num("handling_control", node->u.finally_.handling_control);
        break;
    case QEL_DYN_LOOP: loop_fields(d, node->u.loop); break;
    case QEL_DYN_FOREACH: foreach_data(d, node); break;
    case QEL_DYN_NS:
    case QEL_DYN_COLLECT: break;
    case QEL_DYN_CC: d.num("resume_pc", node->u.cc.resume_pc); break;
    case QEL_DYN_YIELD_FROM: yield_from_data(d, node); break;
    case QEL_DYN_PARAM:
        d.obj("bindings", node->u.param.bindings);
        d.obj("saved", node->u.param.saved);
        break;
    case QEL_DYN_WITH: with_data(d, node); break;
    case QEL_DYN_SHIFT: d.num("prompt_node_id", node->u.shift.prompt_node_id); break;
    case QEL_DYN_GEN: gen_data(d, node); break;
    case QEL_DYN_NEXT: next_data(d, node); break;
    default:
        PyErr_Format(PyExc_RuntimeError, "unknown dynnode kind for snapshot: %u",
                     static_cast<unsigned>(node->kind));
        return nullptr;
    }
    return d.finish();
}

// The node's own segment values from the bottom slot up, or None. A slot
// left empty (the stack tolerates them, as the collector's walk does) shows
// as None rather than a missing item.
PyObject *node_stack(const QelDynNode *node) {
    const QelSegment *seg = node->stack;
    if (!seg) return Py_NewRef(Py_None);
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(seg->len));
    if (!list) return nullptr;
    for (size_t i = 0; i < seg->len; i++) {
        PyObject *value = seg->objs[i];
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), Py_NewRef(value ? value : Py_None));
    }
    return list;
}

// The node's own namespace, made visible to the collector before the host
// can hold it; None for a node that only inherited one.
PyObject *node_namespace(QelDynNode *node) {
    if (!(node->caps & QEL_DYNCAP_OWNS_NS) || !node->ns) return Py_NewRef(Py_None);
    QelNamespace_TrackChain(node->ns);
    return Py_NewRef(node->ns);
}

// The dictionary of one node, or NULL with an exception.
PyObject *node_snapshot(QelDynNode *node) {
    DictFill d;
    if (d.failed) return nullptr;
    d.num("node_id", qel_dynnode_id(node));
    d.put("kind", PyUnicode_FromString(qel_dynnode_kind_name(node->kind)));
    d.put("namespace", node_namespace(node));
    d.put("stack", node_stack(node));
    if (!d.failed) d.put("data", node_data(node));
    return d.finish();
}

}  // namespace

PyObject *qel_dynchain_snapshot_to_list(QelDynNode *top) {
    OwnObj list = OwnObj::steal(PyList_New(0));
    if (!list) return nullptr;
    for (QelDynNode *node = top; node; node = node->parent) {
        OwnObj entry = OwnObj::steal(node_snapshot(node));
        if (!entry || PyList_Append(list.get(), entry.get()) < 0) return nullptr;
    }
    return list.release();
}
