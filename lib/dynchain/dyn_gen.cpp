// GEN nodes: the anchor of a generator span, reference counted by the node
// itself. Installing, freezing and tearing down spans build on this.
#include "dynchain.h"

QelDynNode *qel_dyngen_new(PyObject *owner) {
    QelDynNode *node = qel_dynnode_alloc(QEL_DYN_GEN, nullptr, QEL_DYNCAP_RAISE_HANDLER);
    if (!node) return nullptr;
    node->u.gen.owner = owner;
    node->u.gen.refcount = 1;
    node->u.gen.base_depth = 0xFFFF;
    return node;
}

void qel_dyngen_acquire(QelDynNode *gen) {
    if (gen) gen->u.gen.refcount++;
}

void qel_dyngen_release(QelDynNode *gen) {
    if (!gen) return;
    if (gen->u.gen.refcount == 0) {
        PyErr_SetString(PyExc_RuntimeError, "qel_dyngen_release: refcount underflow");
        return;
    }
    if (--gen->u.gen.refcount == 0) qel_dyngen_free(gen);
}

// Frees the parked span (from `active` down to, not including, the GEN
// node), drops a keepalive reference to the owner and recycles the node.
void qel_dyngen_free(QelDynNode *gen) {
    if (!gen) return;
    QelDynNode *active = gen->u.gen.active;
    gen->u.gen.active = nullptr;
    qel_dynchain_free(active, gen);
    PyObject *owner = gen->u.gen.owner;
    gen->u.gen.owner = nullptr;
    if (gen->flags & QEL_DYNF_GEN_KEEPALIVE) {
        gen->flags &= ~(uint32_t)QEL_DYNF_GEN_KEEPALIVE;
        Py_XDECREF(owner);
    }
    qel_dynnode_return_to_freelist(gen);
}
