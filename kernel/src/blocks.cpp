#include "blocks.hpp"

#include <array>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#if __has_include(<memory_resource>)
#include <memory_resource>
#define KOVA_BLOCK_POOL 1
#endif

namespace kova::detail {
namespace {

struct BlockInfo {
    uint64_t bytes;
    int32_t line;
    const std::u16string* path;  // in its BlockShard::paths
};

// One shard of the block table: the blocks whose addresses fall to it. A
// cache line of its own, so that neighbouring shards' locks never share one.
struct alignas(64) BlockShard {
    std::mutex mutex;
    // Blocks come and go once per row; their entries come from a pool of
    // their own rather than the general heap, under the shard's mutex. The
    // WebAssembly build's C++ library has no memory resources: there they
    // come from the heap.
#if defined(KOVA_BLOCK_POOL)
    std::pmr::unsynchronized_pool_resource entries;
    std::pmr::unordered_map<void*, BlockInfo> live{&entries};
#else
    std::unordered_map<void*, BlockInfo> live;
#endif
    // Each caller's source path once: a filter allocates once per row from
    // the same few places, and a copy of the path per block would cost more
    // than the block.
    std::set<std::u16string, std::less<>> paths;

    const std::u16string* lastPath = nullptr;

    // The path as stored once; called with the mutex held.
    const std::u16string* internPath(const KovaChar* path) {
        if (path == nullptr) {
            path = u"";
        }
        // Most calls repeat the last path: compare in place, one pass, never
        // reading past the caller's terminator.
        if (lastPath != nullptr) {
            std::size_t i = 0;
            while (i < lastPath->size() && path[i] == (*lastPath)[i]) {
                ++i;
            }
            if (i == lastPath->size() && path[i] == 0) {
                return lastPath;
            }
        }
        const std::u16string_view name(path);
        auto found = paths.find(name);
        if (found == paths.end()) {
            found = paths.emplace(name).first;
        }
        lastPath = &*found;
        return lastPath;
    }
};

// The live blocks, split by address into shards that lock apart: a host
// loads many files at once, each allocating and freeing a row buffer per row,
// and one lock for them all would queue every load behind the others. A block
// is found again by its address alone, so its free (or a second free) always
// meets the shard that holds it.
struct BlockTable {
    static constexpr std::size_t kShardBits = 6;
    std::array<BlockShard, std::size_t{1} << kShardBits> shards;

    BlockShard& shardOf(const void* memory) {
        // Fibonacci hashing: the allocator hands out addresses on a few
        // strides, and the product's top bits spread every one of them.
        const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(memory));
        return shards[(address * 0x9E3779B97F4A7C15ull) >> (64 - kShardBits)];
    }
};

// Never destroyed: a host may still call in while the process exits.
BlockTable& blockTable() {
    static auto* table = new BlockTable;
    return *table;
}

}  // namespace

void* allocateBlock(uint32_t count, uint32_t size, int32_t sourceLine, const KovaChar* sourcePath) {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(std::size_t{count}, std::size_t{size}, &bytes)) {
        return nullptr;
    }
    // Zeroed, so that no stale heap bytes can ever reach a host; a block of
    // 0 bytes is still a block of its own.
    void* memory = std::calloc(bytes == 0 ? 1 : bytes, 1);
    if (memory != nullptr) {
        BlockShard& shard = blockTable().shardOf(memory);
        std::lock_guard lock(shard.mutex);
        shard.live.emplace(memory, BlockInfo{bytes, sourceLine, shard.internPath(sourcePath)});
    }
    return memory;
}

int32_t freeBlock(void* memory) {
    if (memory == nullptr) {
        return 0;
    }
    BlockShard& shard = blockTable().shardOf(memory);
    std::unique_lock lock(shard.mutex);
    const auto found = shard.live.find(memory);
    if (found == shard.live.end()) {
        return -1;  // not ours: never hand it to the allocator
    }
    shard.live.erase(found);
    lock.unlock();
    std::free(memory);
    return 0;
}

std::vector<test::Block> liveBlocks() {
    // Shard by shard: a block allocated or freed meanwhile may or may not
    // show, as it might have with one lock taken a moment earlier or later.
    std::vector<test::Block> blocks;
    for (BlockShard& shard : blockTable().shards) {
        std::lock_guard lock(shard.mutex);
        for (const auto& [address, info] : shard.live) {
            blocks.push_back(test::Block{address, info.bytes, info.line, *info.path});
        }
    }
    return blocks;
}

}  // namespace kova::detail
