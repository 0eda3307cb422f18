// The kernel's exports, and the only C definitions in the kernel: the
// operations of kova.h (at their ordinals on Windows, kova.def) and the
// memory files of kova_memory.h. Each operation passes through one wrapper
// that counts it, meets the fault a test armed for it and logs it; the work
// itself is done in the kernel's rooms.

#include <cstdint>
#include <string>
#include <utility>

#include "blocks.hpp"
#include "handles.hpp"
#include "kova.h"
#include "kova_memory.h"
#include "kova_test.h"
#include "memory_files.hpp"
#include "palettes.hpp"
#include "test_control.hpp"

namespace {

using kova::detail::CallFault;
using kova::detail::enter;
using kova::test::Call;
using kova::test::Fault;
using kova::test::Op;

// Gives an empty string for a null path. Otherwise the text up to the terminating zero is copied,
// so a log entry holds its own characters and does not depend on the caller's buffer after the
// call.
std::u16string copyPath(const KovaChar* path) {
    return path == nullptr ? std::u16string() : std::u16string(path);
}

// One operation as the test control sees it. `work(fault)` does it, given the
// fault armed for this call, if any; `describe(result)` gives the call as the
// log keeps it, and is only run while a log is kept. An armed throw comes
// before the work, except for close and free, which release first and then
// throw.
template <typename Work, typename Describe>
auto operation(Op op, Work&& work, Describe&& describe) {
    // Runs before any argument is checked, so a call that then fails on a null path or an unknown
    // handle has passed through it too.
    const CallFault fault = enter(op);
    // Throwing before the work here would leave the caller's handle or block still held after the
    // call that was meant to give it up.
    const bool releasesFirst = op == Op::Close || op == Op::Free;
    // Leaves before both the work and the log, so an operation stopped here has no effect and no
    // log entry.
    if (fault == Fault::Throw && !releasesFirst) {
        kova::detail::throwFault(op);
    }
    const auto result = work(fault);
    if (kova::detail::logging()) {
        // The result is passed in after the work is done, so the entry shows what the caller gets.
        // The operation is filled in here, which is why no `describe` below sets it.
        Call call = describe(result);
        call.op = op;
        kova::detail::record(std::move(call));
    }
    // Only close and free get this far with an armed throw. By now the work is done and, while
    // logging, the call is recorded with its real result.
    if (fault == Fault::Throw) {
        kova::detail::throwFault(op);
    }
    return result;
}

// What a read or write armed to fall short asks for: one byte less.
uint32_t shortened(CallFault fault, uint32_t byteCount) {
    // The check for zero keeps the unsigned subtraction from wrapping to 4,294,967,295. A request
    // for 10 becomes 9, 1 becomes 0, and 0 stays 0.
    return fault == Fault::Short && byteCount > 0 ? byteCount - 1 : byteCount;
}

}  // namespace

extern "C" {

FileHandle kernelOpen(const KovaChar* path, uint32_t accessFlags, uint32_t permissionFlags) {
    return operation(
        Op::Open,
        [&](CallFault fault) {
            const bool zeroHandle = fault == Fault::ZeroHandle;
            // A zero-handle fault still opens the file and only changes the number it gets. Any
            // other fault that reaches this line refuses the open before the file system is
            // touched.
            return fault && !zeroHandle ? KOVA_NO_FILE
                                        : kova::detail::openFile(path, accessFlags, permissionFlags, zeroHandle);
        },
        [&](FileHandle handle) {
            return Call{.flags = accessFlags, .permissions = permissionFlags, .path = copyPath(path),
                        .result = handle};
        });
}

// The armed fault is ignored by the work, so the handle is released whatever a test armed. The
// result is -1 when the table holds no such handle.
int32_t kernelClose(FileHandle handle) {
    return operation(
        Op::Close, [&](CallFault) { return kova::detail::closeFile(handle) ? int32_t{0} : int32_t{-1}; },
        [&](int32_t result) { return Call{.handle = handle, .result = result}; });
}

uint32_t kernelRead(FileHandle handle, void* buffer, uint32_t byteCount) {
    return operation(
        Op::Read,
        [&](CallFault fault) -> uint32_t {
            if (fault == Fault::Fail || buffer == nullptr) {
                return 0;
            }
            // The shared pointer keeps the file alive until the read is over, even if another
            // thread closes the handle meanwhile.
            const auto file = kova::detail::findFile(handle);
            return file ? kova::detail::readFile(*file, static_cast<uint8_t*>(buffer), shortened(fault, byteCount))
                        : 0;
        },
        [&](uint32_t delivered) {
            // The log keeps the count the caller asked for, not the shortened one. A read of 100
            // bytes armed to fall short is logged with count 100 and a result of at most 99.
            return Call{.handle = handle, .count = byteCount, .pointer = buffer, .result = delivered};
        });
}

uint32_t kernelWrite(FileHandle handle, const void* buffer, uint32_t byteCount) {
    return operation(
        Op::Write,
        [&](CallFault fault) -> uint32_t {
            // A null buffer is refused only when bytes are to be written. With a count of zero it
            // passes here, and the test on `wanted` below returns 0 without using the buffer.
            if (fault == Fault::Fail || (buffer == nullptr && byteCount != 0)) {
                return 0;
            }
            const uint32_t wanted = shortened(fault, byteCount);
            const auto file = kova::detail::findFile(handle);
            // Nothing is passed on for an empty write. That includes a one-byte write armed to
            // fall short, whose wanted count has become 0.
            return file && wanted > 0
                       ? kova::detail::writeFile(*file, static_cast<const uint8_t*>(buffer), wanted)
                       : 0;
        },
        [&](uint32_t stored) {
            return Call{.handle = handle, .count = byteCount, .pointer = buffer, .result = stored};
        });
}

int64_t kernelSeek(FileHandle handle, int64_t offset, int32_t origin) {
    return operation(
        Op::Seek,
        [&](CallFault fault) -> int64_t {
            // Every fault that gets here gives the same -1 as an unknown handle, and the position
            // stays where it was.
            if (fault) {
                return -1;
            }
            const auto file = kova::detail::findFile(handle);
            return file ? kova::detail::seekFile(*file, offset, origin) : -1;
        },
        [&](int64_t position) {
            return Call{.handle = handle, .offset = offset, .origin = origin, .result = position};
        });
}

void* kernelAlloc(uint32_t count, uint32_t size, int32_t sourceLine, const KovaChar* sourcePath) {
    return operation(
        Op::Alloc,
        [&](CallFault fault) -> void* {
            // An armed fault looks to the caller like memory running out: null, with no block
            // allocated.
            return fault ? nullptr : kova::detail::allocateBlock(count, size, sourceLine, sourcePath);
        },
        [&](void* memory) {
            // The address goes into `pointer`, while `result` only says whether there is one: 1
            // for a block, 0 for null.
            return Call{.count = count, .size = size, .line = sourceLine, .path = copyPath(sourcePath),
                        .pointer = memory, .result = memory != nullptr};
        });
}

int32_t kernelFree(void* memory, int32_t sourceLine, const KovaChar* sourcePath) {
    // As in close, the fault does not reach the work, so an armed free still hands the block to
    // `freeBlock`.
    return operation(
        Op::Free, [&](CallFault) { return kova::detail::freeBlock(memory); },
        [&](int32_t result) {
            // This runs after `freeBlock`, so the logged pointer serves only as a value to match
            // with an earlier allocation and must not be followed.
            return Call{.line = sourceLine, .path = copyPath(sourcePath), .pointer = memory, .result = result};
        });
}

int32_t kernelSetPalette(void* bitmap, const PaletteQuad* quads, uint32_t paletteParameter) {
    // `paletteParameter` has no part in the work: it goes only to the log, as the call's flags.
    return operation(
        Op::SetPalette,
        [&](CallFault fault) { return fault ? 0 : kova::detail::setPalette(bitmap, quads); },
        [&](int32_t result) { return Call{.flags = paletteParameter, .pointer = bitmap, .result = result}; });
}

int32_t kernelDefaultPalette(void* bitmap) {
    return operation(
        Op::DefaultPalette,
        [&](CallFault fault) { return fault ? 0 : kova::detail::setDefaultPalette(bitmap); },
        [&](int32_t result) { return Call{.pointer = bitmap, .result = result}; });
}

int32_t kernelConvertBitmap(void* reserved, void* bitmap, uint32_t structureSize, int32_t layout) {
    return operation(
        Op::ConvertBitmap,
        [&](CallFault fault) {
            // A `reserved` that is not null fails the call with 0, just as a fault does, and the
            // bitmap is left untouched.
            return fault || reserved != nullptr ? 0 : kova::detail::convertBitmap(bitmap, structureSize, layout);
        },
        [&](int32_t result) {
            // The log entry is shared by all operations, so the layout is kept in `origin`, the
            // field a seek uses for its own origin.
            return Call{.size = structureSize, .origin = layout, .pointer = bitmap, .result = result};
        });
}

intptr_t kernelModuleLoad(const void* moduleExport, uintptr_t argument2, uintptr_t argument3,
                          uintptr_t argument4) {
    return operation(
        Op::ModuleLoad,
        [&](CallFault fault) {
            // The fault does not end the call here but goes along as a yes or no, so
            // `moduleLoadCalled` decides the result and cannot tell which fault was armed.
            return kova::detail::moduleLoadCalled(moduleExport, argument2, argument3, argument4, static_cast<bool>(fault));
        },
        [&](intptr_t result) { return Call{.pointer = moduleExport, .result = result}; });
}

// The memory file functions from here on bypass `operation`: they do not call `enter`, meet no
// armed fault here and add no log entry of their own.
uint32_t kovaMemoryFolderCreate(void) {
    return kova::detail::createMemoryFolder();
}

int32_t kovaMemoryFolderRemove(uint32_t folder) {
    return kova::detail::removeMemoryFolder(folder);
}

int32_t kovaMemoryFolderClear(uint32_t folder) {
    return kova::detail::clearMemoryFolder(folder);
}

int32_t kovaMemoryPut(const KovaChar* path, const void* bytes, size_t size) {
    return kova::detail::putMemoryCopy(path, bytes, size);
}

int32_t kovaMemoryPutBorrowed(const KovaChar* path, const void* bytes, size_t size) {
    return kova::detail::putMemoryBorrowed(path, bytes, size);
}

int32_t kovaMemoryPutSystemFile(const KovaChar* path, intptr_t systemFile, const void* head, size_t headSize) {
    return kova::detail::putMemorySystemFile(path, systemFile, head, headSize);
}

int64_t kovaMemoryGet(const KovaChar* path, void* buffer, size_t capacity) {
    return kova::detail::getMemoryFile(path, buffer, capacity);
}

int32_t kovaMemoryRemove(const KovaChar* path) {
    return kova::detail::removeMemoryFile(path);
}

}  // extern "C"
