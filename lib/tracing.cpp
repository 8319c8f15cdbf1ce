#include "tracing.h"

#include "owned.h"

// No trace feature is compiled in, so there is nothing to set up or reset.
void qel_trace_init() {}
void qel_trace_clear() {}

// The five trace features in report order; each is off in this build.
static const char *const trace_features[] = {"freelist", "events", "opcache", "timing",
                                              "eval_state_sync"};

PyObject *qel_trace_report() {
    qel::OwnObj flags = qel::OwnObj::steal(PyDict_New());
    if (!flags) return nullptr;
    for (const char *name : trace_features) {
        if (PyDict_SetItemString(flags.get(), name, Py_False) < 0) return nullptr;
    }
    qel::OwnObj report = qel::OwnObj::steal(PyDict_New());
    if (!report || PyDict_SetItemString(report.get(), "flags", flags.get()) < 0) return nullptr;
    return report.release();
}
