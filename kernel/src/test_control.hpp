// The kernel's side of the test control (kova_test.h): what each entry point
// asks of it on the way in and out, the counts of the file layer's system
// calls, and the state that the convert and module-load operations consult.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "kova_test.h"

namespace kova::detail {

// Set by the first use of the test control; until then an entry point pays
// one relaxed load of it on the way in and one on the way out.
extern std::atomic<bool> testControlUsed;

// The fault armed for one call, if any. A plain value with every byte set
// (not an optional, whose empty payload a memory checker sees compared).
struct CallFault {
    bool armed = false;
    test::Fault fault = test::Fault::Fail;

    explicit operator bool() const { return armed; }
    bool operator==(test::Fault other) const { return armed && fault == other; }
};

CallFault countCallAndFindFault(test::Op op);
bool loggingNow();

// Counts a call of `op` and gives the fault armed for it, if any.
inline CallFault enter(test::Op op) {
    if (!testControlUsed.load(std::memory_order_relaxed)) {
        return {};
    }
    return countCallAndFindFault(op);
}

// Whether calls are being logged now.
inline bool logging() {
    return testControlUsed.load(std::memory_order_relaxed) && loggingNow();
}

// Adds `call` to the log, if it is still being kept.
void record(test::Call call);

[[noreturn]] void throwFault(test::Op op);

// One system read or write made, and what it gave: the bytes it moved, or 0
// or less for none. Counted always, a relaxed add or two each.
void countSystemRead(int64_t result);
void countSystemWrite(int64_t result);

// What a test set to run after each bitmap conversion; empty if none.
std::function<void(void*)> convertAction();

// Records a call of the module-load hook and gives what it returns: the
// result a test set (1 until then), or 0 when `failed`.
intptr_t moduleLoadCalled(const void* moduleExport, uintptr_t argument2, uintptr_t argument3,
                          uintptr_t argument4, bool failed);

}  // namespace kova::detail
