// The test control of kova_test.h: the call log, the call counts and armed
// faults, the convert action, the module-load settings and the system-call
// counters; and the views of the live blocks, open handles and memory
// folders that tests check a host against.

#include "test_control.hpp"

#include <array>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "blocks.hpp"
#include "handles.hpp"
#include "memory_files.hpp"

namespace kova::detail {

using test::Call;
using test::Fault;
using test::Op;

constinit std::atomic<bool> testControlUsed{false};

namespace {

struct ArmedFault {
    Op op;
    uint32_t nth;
    Fault fault;
};

struct Control {
    std::mutex mutex;
    std::array<uint32_t, test::kOpCount> counts{};
    std::vector<ArmedFault> faults;
    bool logging = false;
    std::vector<Call> log;
    test::ModuleLoadCall lastModuleLoad;
    intptr_t moduleLoadResult = 1;
    std::function<void(void*)> convertAction;
};

// Never destroyed: a host may still call in while the process exits.
Control& control() {
    static auto* state = new Control;
    return *state;
}

// Apart from the rest, and lock-free: every system call counts here.
constinit std::atomic<uint64_t> readCalls{0};
constinit std::atomic<uint64_t> bytesRead{0};
constinit std::atomic<uint64_t> writeCalls{0};
constinit std::atomic<uint64_t> bytesWritten{0};

// The control's state under its lock, marked as in use.
std::unique_lock<std::mutex> takeControl(Control& state) {
    std::unique_lock lock(state.mutex);
    testControlUsed.store(true, std::memory_order_relaxed);
    return lock;
}

}  // namespace

CallFault countCallAndFindFault(Op op) {
    Control& state = control();
    std::lock_guard lock(state.mutex);
    const uint32_t nth = ++state.counts[static_cast<int>(op)];
    for (const ArmedFault& armed : state.faults) {
        if (armed.op == op && armed.nth == nth) {
            return {true, armed.fault};
        }
    }
    return {};
}

bool loggingNow() {
    Control& state = control();
    std::lock_guard lock(state.mutex);
    return state.logging;
}

void record(Call call) {
    Control& state = control();
    std::lock_guard lock(state.mutex);
    if (state.logging) {
        state.log.push_back(std::move(call));
    }
}

void throwFault(Op op) {
    throw test::InjectedFault(std::string("injected fault in ") + test::opName(op));
}

void countSystemRead(int64_t result) {
    readCalls.fetch_add(1, std::memory_order_relaxed);
    if (result > 0) {
        bytesRead.fetch_add(static_cast<uint64_t>(result), std::memory_order_relaxed);
    }
}

void countSystemWrite(int64_t result) {
    writeCalls.fetch_add(1, std::memory_order_relaxed);
    if (result > 0) {
        bytesWritten.fetch_add(static_cast<uint64_t>(result), std::memory_order_relaxed);
    }
}

std::function<void(void*)> convertAction() {
    if (!testControlUsed.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    Control& state = control();
    std::lock_guard lock(state.mutex);
    return state.convertAction;
}

intptr_t moduleLoadCalled(const void* moduleExport, uintptr_t argument2, uintptr_t argument3,
                          uintptr_t argument4, bool failed) {
    Control& state = control();
    std::lock_guard lock(state.mutex);
    const uint32_t calls = state.lastModuleLoad.calls + 1;
    state.lastModuleLoad = {moduleExport, argument2, argument3, argument4, calls};
    return failed ? 0 : state.moduleLoadResult;
}

}  // namespace kova::detail

namespace kova::test {

using detail::control;

const char* opName(Op op) {
    static constexpr const char* kNames[kOpCount] = {"kernelOpen",       "kernelClose",          "kernelRead",
                                                     "kernelWrite",      "kernelSeek",           "kernelAlloc",
                                                     "kernelFree",       "kernelSetPalette",     "kernelDefaultPalette",
                                                     "kernelConvertBitmap", "kernelModuleLoad"};
    const int index = static_cast<int>(op);
    return index >= 0 && index < kOpCount ? kNames[index] : "unknown";
}

void reset() {
    detail::Control& state = control();
    const auto lock = detail::takeControl(state);
    state.counts.fill(0);
    state.faults.clear();
    state.logging = false;
    state.log.clear();
    state.lastModuleLoad = {};
    state.moduleLoadResult = 1;
    state.convertAction = nullptr;
    detail::readCalls = 0;
    detail::bytesRead = 0;
    detail::writeCalls = 0;
    detail::bytesWritten = 0;
}

void setConvertAction(std::function<void(void* bitmap)> action) {
    detail::Control& state = control();
    const auto lock = detail::takeControl(state);
    state.convertAction = std::move(action);
}

void injectFault(Op op, uint32_t nth, Fault fault) {
    detail::Control& state = control();
    const auto lock = detail::takeControl(state);
    state.faults.push_back({op, nth, fault});
}

uint32_t callCount(Op op) {
    detail::Control& state = control();
    std::lock_guard lock(state.mutex);
    return state.counts[static_cast<int>(op)];
}

void startLog() {
    detail::Control& state = control();
    const auto lock = detail::takeControl(state);
    state.logging = true;
    state.log.clear();
}

std::vector<Call> takeLog() {
    detail::Control& state = control();
    std::lock_guard lock(state.mutex);
    state.logging = false;
    return std::exchange(state.log, {});
}

std::vector<Block> liveBlocks() {
    return detail::liveBlocks();
}

std::size_t openHandleCount() {
    return detail::openHandleCount();
}

std::size_t memoryFolderCount() {
    return detail::memoryFolderCount();
}

ModuleLoadCall lastModuleLoad() {
    detail::Control& state = control();
    std::lock_guard lock(state.mutex);
    return state.lastModuleLoad;
}

void setModuleLoadResult(intptr_t result) {
    detail::Control& state = control();
    const auto lock = detail::takeControl(state);
    state.moduleLoadResult = result;
}

IoCounters ioCounters() {
    return IoCounters{detail::readCalls.load(), detail::bytesRead.load(), detail::writeCalls.load(),
                      detail::bytesWritten.load()};
}

}  // namespace kova::test
