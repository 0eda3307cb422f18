// The kernel's test control: a log of the calls a filter makes, fault
// injection, the live blocks and open handles. Files in memory are the
// kernel's own feature (kova_memory.h).
//
// Inert until used: the shipped kernel takes one relaxed atomic load per call
// to see that nothing is armed. The state is process-wide; tests that use it
// run one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kova.h"

#if defined(_WIN32)
#  if defined(KOVA_BUILDING_KERNEL)
#    define KOVA_TEST_API __declspec(dllexport)
#  else
#    define KOVA_TEST_API __declspec(dllimport)
#  endif
#else
#  define KOVA_TEST_API __attribute__((visibility("default")))
#endif

namespace kova::test {

enum class Op : int {
    Open,
    Close,
    Read,
    Write,
    Seek,
    Alloc,
    Free,
    SetPalette,
    DefaultPalette,
    ConvertBitmap,
    ModuleLoad,
};
constexpr int kOpCount = 11;

KOVA_TEST_API const char* opName(Op op);

// One kernel call. Fields that the operation does not take stay 0 or empty.
struct Call {
    Op op{};
    FileHandle handle = 0;
    uint64_t count = 0;      // read/write byte count, alloc count, seek offset
    uint64_t size = 0;       // alloc element size, convert structure size
    int64_t offset = 0;      // seek offset
    int32_t origin = 0;      // seek origin, convert layout
    uint32_t flags = 0;      // open access flags, palette parameter
    uint32_t permissions = 0;
    int32_t line = 0;        // alloc and free source line
    std::u16string path;     // open path, alloc/free source path
    const void* pointer = nullptr;  // freed block, bitmap, buffer
    int64_t result = 0;      // handle, bytes, position, or 1/0 for a pointer
};

// How an armed call misbehaves.
enum class Fault {
    Fail,   // open gives -1, read/write move nothing and give 0, seek gives -1,
            // alloc gives null, the palette and bitmap operations do nothing
    Short,  // read and write move one byte less than asked
    Throw,  // throws InjectedFault; close and free release first, then throw
    ZeroHandle,  // open only: the file opens under handle 0, which the kernel
                 // otherwise never hands out (a host's kernel may)
};

struct InjectedFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Forgets the log, the call counters, the armed faults, the convert action
// and the module-load settings.
KOVA_TEST_API void reset();

// Arms `fault` for the `nth` call (counted from 1 since reset) of `op`.
KOVA_TEST_API void injectFault(Op op, uint32_t nth, Fault fault);
// Calls of `op` since reset.
KOVA_TEST_API uint32_t callCount(Op op);

KOVA_TEST_API void startLog();
// The calls since startLog, in order; logging stops.
KOVA_TEST_API std::vector<Call> takeLog();

struct Block {
    const void* address = nullptr;
    uint64_t bytes = 0;
    int32_t line = 0;
    std::u16string path;
};
KOVA_TEST_API std::vector<Block> liveBlocks();
KOVA_TEST_API std::size_t openHandleCount();
// Memory folders that exist (kova_memory.h), for checking that a host
// removes those it made.
KOVA_TEST_API std::size_t memoryFolderCount();

// Runs after each conversion that kernelConvertBitmap makes, with the bitmap:
// a test stands in for a conversion that changes the record. Empty: none.
KOVA_TEST_API void setConvertAction(std::function<void(void* bitmap)> action);

// What kernelModuleLoad saw last, and what it returns (1 until set).
struct ModuleLoadCall {
    const void* moduleExport = nullptr;
    uintptr_t argument2 = 0;
    uintptr_t argument3 = 0;
    uintptr_t argument4 = 0;
    uint32_t calls = 0;
};
KOVA_TEST_API ModuleLoadCall lastModuleLoad();
KOVA_TEST_API void setModuleLoadResult(intptr_t result);

// The system calls the kernel's file layer made since reset, and the bytes
// they moved from or to the operating system: for measuring buffering.
struct IoCounters {
    uint64_t readCalls = 0;
    uint64_t bytesRead = 0;
    uint64_t writeCalls = 0;
    uint64_t bytesWritten = 0;
};
KOVA_TEST_API IoCounters ioCounters();

}  // namespace kova::test
