#include "core/reused_storage.hpp"

#include <new>
#include <utility>

namespace korvane {

namespace detail {

namespace {

class BlockCache {
public:
    BlockCache() = default;
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;
    ~BlockCache() {
        for (const Block& b : blocks_) ::operator delete(b.data);
    }

    // A kept block of exactly `bytes`, the most recently freed first; null
    // when there is none.
    void* take(std::size_t bytes) {
        for (std::size_t i = blocks_.size(); i-- > 0;) {
            if (blocks_[i].bytes != bytes) continue;
            void* data = blocks_[i].data;
            blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i));
            held_ -= bytes;
            return data;
        }
        return nullptr;
    }

    // Keeps the block unless it alone exceeds the cache; older blocks make
    // room. False when the caller must free it.
    bool keep(void* data, std::size_t bytes) noexcept {
        if (bytes > kKeptPerThread) return false;
        while (held_ + bytes > kKeptPerThread) {
            ::operator delete(blocks_.front().data);
            held_ -= blocks_.front().bytes;
            blocks_.erase(blocks_.begin());
        }
        try {
            blocks_.push_back(Block{data, bytes});
        } catch (...) {
            return false;
        }
        held_ += bytes;
        return true;
    }

private:
    struct Block {
        void* data;
        std::size_t bytes;
    };
    std::vector<Block> blocks_;
    std::size_t held_ = 0;
};

// Set once the thread's cache is destroyed (at thread exit): blocks freed
// after that go straight to the heap.
thread_local bool cache_gone = false;

struct CacheHolder {
    BlockCache cache;
    ~CacheHolder() { cache_gone = true; }
};

BlockCache* thread_cache() {
    if (cache_gone) return nullptr;
    static thread_local CacheHolder holder;
    return &holder.cache;
}

}  // namespace

std::size_t reused_block_bytes(std::size_t bytes) {
    if (bytes < kSmallestKept) return bytes;
    std::size_t top = kSmallestKept;
    while (top <= bytes / 2) top *= 2;  // top <= bytes < 2 top
    const std::size_t step = top / 8;
    const std::size_t steps = (bytes - top + step - 1) / step;
    return top + steps * step;  // at most 2 top, which cannot overflow
}

void* allocate_reused(std::size_t bytes) {
    const std::size_t block = reused_block_bytes(bytes);
    if (block >= kSmallestKept) {
        if (BlockCache* cache = thread_cache())
            if (void* data = cache->take(block)) return data;
    }
    return ::operator new(block);
}

void free_reused(void* data, std::size_t bytes) noexcept {
    if (data == nullptr) return;
    const std::size_t block = reused_block_bytes(bytes);
    if (block >= kSmallestKept) {
        BlockCache* cache = thread_cache();
        if (cache != nullptr && cache->keep(data, block)) return;
    }
    ::operator delete(data);
}

}  // namespace detail

}  // namespace korvane
