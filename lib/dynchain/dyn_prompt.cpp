// PROMPT nodes: the delimiter a shift names by its prompt id. A prompt is a
// barrier: only an unlink that allows barriers removes it.
#include "dynchain.h"

QelDynNode *qel_dynprompt_new(QelDynNode *parent, uint32_t prompt_id) {
    QelDynNode *node = qel_dynnode_alloc(QEL_DYN_PROMPT, parent, QEL_DYNCAP_BARRIER | QEL_DYNCAP_FORCE_POP);
    if (!node) return nullptr;
    qel_dynnode_use_inline_segment(node);
    node->u.prompt.prompt_id = prompt_id;
    node->u.prompt.pop_pc = QEL_DYN_NO_PC;
    return node;
}

QelDynNode *qel_dyn_push_prompt(QelEvalState *es, uint32_t prompt_id, uint32_t pop_pc) {
    QelDynNode *node = qel_dynprompt_new(es->dyn_top, prompt_id);
    if (!node) return nullptr;
    node->u.prompt.pop_pc = pop_pc;
    qel_dyn_push(es, node);
    return node;
}

// A prompt that is no longer the top has already been removed by a walk or
// a transfer; popping it then is not an error.
int qel_dyn_pop_prompt(QelEvalState *es, QelDynNode *prompt) {
    if (!prompt || es->dyn_top != prompt) return 0;
    QelOpResult r = qel_dyn_unlink_top_take(es, QEL_XFER_EVENT_NONE, 1, nullptr);
    if (r.kind == QEL_RES_NORMAL) return 0;
    Py_XDECREF(r.val);
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "qel_dyn_pop_prompt: leave did not complete");
    return -1;
}

void qel_dynprompt_free(QelDynNode *node) { qel_dynnode_return_to_freelist(node); }
