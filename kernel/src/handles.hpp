// The handle table: the kernel's open files by handle, and what an open
// decides (a memory file, a system file a host gave, or a file on disk).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "buffered_file.hpp"
#include "kova.h"

namespace kova::detail {

// Opens `path` as kernelOpen does; `zeroHandle`: under handle 0, which the
// kernel otherwise never hands out. KOVA_NO_FILE when it does not open.
FileHandle openFile(const KovaChar* path, uint32_t access, uint32_t permissions, bool zeroHandle);
// Takes the handle out of the table and releases its file; false when it
// was not open.
bool closeFile(FileHandle handle);
// The open file, shared for the call that uses it; null when not open.
std::shared_ptr<OpenFile> findFile(FileHandle handle);
std::size_t openHandleCount();

}  // namespace kova::detail
