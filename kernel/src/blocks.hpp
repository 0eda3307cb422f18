// Blocks: the kernel's tracked allocations (kernelAlloc, kernelFree), each
// known by its address with the caller's source line and path.
#pragma once

#include <cstdint>
#include <vector>

#include "kova.h"
#include "kova_test.h"

namespace kova::detail {

// count x size zeroed bytes, or null when the product overflows or memory
// runs out.
void* allocateBlock(uint32_t count, uint32_t size, int32_t sourceLine, const KovaChar* sourcePath);
// Releases a block of allocateBlock: 0, or -1 for memory not handed out
// here (never passed to the allocator). Null is ignored.
int32_t freeBlock(void* memory);
std::vector<test::Block> liveBlocks();

}  // namespace kova::detail
