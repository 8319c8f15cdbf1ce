// C-level tests of match results: what a reference tracer set with
// PyRefTracer_SetTracer sees of the capture dicts that results reuse. Python
// code cannot set such a tracer.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "matcher.h"
#include "support.h"

namespace {

using namespace qel_test;

// The events of each dict seen by the tracer, in order: 'C' created, 'D'
// destroyed.
std::map<PyObject *, std::string> *dict_events = nullptr;

int record_dicts(PyObject *op, PyRefTracerEvent event, void *) {
    if (dict_events && Py_IS_TYPE(op, &PyDict_Type)) {
        (*dict_events)[op] += event == PyRefTracer_CREATE ? 'C' : 'D';
    }
    return 0;
}

// A matcher of [a, b].
PyObject *pair_matcher() {
    qel::OwnObj frozen = qel::OwnObj::steal(
        Py_BuildValue("(s(ss)()()((sii)(sii)(sii))i)", "MATCHER", "a", "b", "CAPTURE", 0, -1,
                      "CAPTURE", 1, -1, "MATCH", 0, 1, 2));
    if (!frozen) return nullptr;
    return QelMatcher_FromTuple(frozen.get());
}

}  // namespace

TEST(MatchResultTracer, ReusedCaptureDictsAreReportedGoneAndNew) {
    qel::OwnObj m = qel::OwnObj::steal(pair_matcher());
    ASSERT_TRUE(m) << take_message();
    std::map<PyObject *, std::string> events;
    void *old_data;
    PyRefTracer old = PyRefTracer_GetTracer(&old_data);
    dict_events = &events;
    ASSERT_EQ(PyRefTracer_SetTracer(record_dicts, nullptr), 0);
    constexpr int runs = 40;
    bool ok = true;
    for (int i = 0; i < runs && ok; i++) {
        qel::OwnObj subject = qel::OwnObj::steal(Py_BuildValue("[ii]", i, i + 1));
        qel::OwnObj res =
            qel::OwnObj::steal(PyObject_CallMethod(m.get(), "match", "(O)", subject.get()));
        // every third result's captures are never read
        ok = res && (i % 3 == 0 || PyObject_HasAttrString(res.get(), "captures"));
    }
    PyRefTracer_SetTracer(old, old_data);
    dict_events = nullptr;
    ASSERT_TRUE(ok) << take_message();
    // Each result whose captures were read had a dict of its own, as far as
    // the tracer can tell: made while it lived and gone with it.
    int created = 0, destroyed = 0;
    for (const auto &[dict, seen] : events) {
        EXPECT_EQ(seen.find("CC"), std::string::npos) << seen;
        EXPECT_EQ(seen.find("DD"), std::string::npos) << seen;
        for (char c : seen) (c == 'C' ? created : destroyed)++;
    }
    int read = runs - (runs + 2) / 3;
    EXPECT_GE(created, read);
    EXPECT_GE(destroyed, read - 1);
}
