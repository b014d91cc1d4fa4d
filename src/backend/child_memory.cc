#include "backend/child_memory.h"

#include <Python.h>
#include <sys/mman.h>

#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace rizizuze::backend {
namespace {

// The interpreter's small-object allocator of a child.
//
// Left alone, the interpreter would place every object a child makes into
// the free blocks of pools that the server filled before the fork. Those free
// blocks are spread over many pages, and the first write to each of them
// copies a whole page into the child: a session would own hundreds of
// kilobytes of the server's heap. In a child, small blocks come instead from
// a region of its own, handed out one after the other whatever their size
// and reused last-freed first within each size, so a session's objects share
// few pages. Blocks made before the fork, and large ones, stay with the
// interpreter's own allocator, which this one wraps. The server's own C++
// allocations of a child come from the same region (operator new below).
class ChildAllocator;
ChildAllocator* g_child_allocator = nullptr;
// True on the thread that forked the child: the only one whose C++
// allocations the region serves.
thread_local bool t_child_main_thread = false;

// The region saves about 195 kB of each idle session (540 kB without it,
// 344 kB with it, at 1,000 sessions).

class ChildAllocator {
 public:
  static void install() {
    // Trivially destructible (checked below): static objects that the
    // process's exit destroys after it may still give blocks back to it.
    static ChildAllocator allocator;
    if (!allocator.reserve()) return;  // without the region the usual allocator serves
    g_child_allocator = &allocator;
    t_child_main_thread = true;
    for (int d = 0; d < 2; ++d) {
      PyMemAllocatorDomain domain = d == 0 ? PYMEM_DOMAIN_MEM : PYMEM_DOMAIN_OBJ;
      Domain& own = allocator.domains_[d];
      own.owner = &allocator;
      PyMem_GetAllocator(domain, &own.wrapped);
      PyMemAllocatorEx hook{&own, &ChildAllocator::malloc_hook, &ChildAllocator::calloc_hook,
                            &ChildAllocator::realloc_hook, &ChildAllocator::free_hook};
      PyMem_SetAllocator(domain, &hook);
    }
  }

  // For the server's C++ allocations: a block of n bytes, or null when n is
  // too large or the region is used up.
  void* take_block(std::size_t n) { return n <= kLargest ? take(n) : nullptr; }
  bool give_back_block(void* p) {
    if (!owns(p)) return false;
    if (t_child_main_thread) {
      give_back(p);
    } else {
      give_back_from_other_thread(p);
    }
    return true;
  }

 private:
  static constexpr std::size_t kAlignment = 16;  // the interpreter's own block alignment
  static constexpr std::size_t kClasses = 256;   // blocks of 16 to 4096 bytes
  static constexpr std::size_t kLargest = kAlignment * kClasses;
  static constexpr std::size_t kRegionBytes = std::size_t{1} << 30;
  static constexpr std::size_t kStepBytes = std::size_t{1} << 20;

  struct Domain {
    ChildAllocator* owner = nullptr;
    PyMemAllocatorEx wrapped{};
  };
  struct FreeBlock {
    FreeBlock* next;
  };

  bool reserve() {
    // Address space only, inaccessible: it counts against no memory limit
    // (also with strict overcommit) until a step of it is opened for use.
    // The size class of each block is kept in a side table, one byte per
    // 16-byte granule, opened along with the blocks it describes.
    void* region = ::mmap(nullptr, kRegionBytes + kRegionBytes / kAlignment, PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) return false;
    base_ = static_cast<char*>(region);
    classes_ = reinterpret_cast<unsigned char*>(base_ + kRegionBytes);
    return true;
  }

  // Opens the next step of the region and of its side table for use.
  bool open_step() {
    if (opened_ + kStepBytes > kRegionBytes) return false;
    if (::mprotect(base_ + opened_, kStepBytes, PROT_READ | PROT_WRITE) != 0 ||
        ::mprotect(classes_ + opened_ / kAlignment, kStepBytes / kAlignment,
                   PROT_READ | PROT_WRITE) != 0) {
      return false;
    }
    opened_ += kStepBytes;
    return true;
  }

  bool owns(const void* p) const {
    auto* c = static_cast<const char*>(p);
    return c >= base_ && c < base_ + kRegionBytes;
  }
  static std::size_t class_size(std::size_t index) { return (index + 1) * kAlignment; }
  std::size_t class_of(const void* p) const {
    return classes_[static_cast<std::size_t>(static_cast<const char*>(p) - base_) / kAlignment];
  }

  // Every call into take and give_back is serialized by the interpreter's
  // lock. The interpreter's allocators are only called with it held, on any
  // thread. The main thread's C++ allocations come here too: it holds the
  // lock whenever server code runs and releases it only around a blocking
  // system call (channel/posix_io.cc), during which it allocates nothing.
  // C++ allocations of other threads (the back end's, or its libraries')
  // use the ordinary allocator, and their frees of blocks from here go to a
  // list the main thread takes back.
  void* take(std::size_t n) {
    assert(PyGILState_Check());
    if (remote_.load(std::memory_order_relaxed) != nullptr) take_back_remote_frees();
    std::size_t index = (n == 0 ? 0 : (n - 1) / kAlignment);
    if (FreeBlock* block = free_[index]) {
      free_[index] = block->next;
      return block;
    }
    std::size_t size = class_size(index);
    if (used_ + size > opened_ && !open_step()) return nullptr;
    void* block = base_ + used_;
    classes_[used_ / kAlignment] = static_cast<unsigned char>(index);
    used_ += size;
    return block;
  }
  void give_back_from_other_thread(void* p) {
    auto* block = static_cast<FreeBlock*>(p);
    block->next = remote_.load(std::memory_order_relaxed);
    while (!remote_.compare_exchange_weak(block->next, block, std::memory_order_release,
                                          std::memory_order_relaxed)) {
    }
  }
  void take_back_remote_frees() {
    FreeBlock* list = remote_.exchange(nullptr, std::memory_order_acquire);
    while (list != nullptr) {
      FreeBlock* next = list->next;
      give_back(list);
      list = next;
    }
  }
  void give_back(void* p) {
    assert(PyGILState_Check());
    std::size_t index = class_of(p);
    auto* block = static_cast<FreeBlock*>(p);
    block->next = free_[index];
    free_[index] = block;
  }

  static void* malloc_hook(void* ctx, std::size_t n) {
    auto* domain = static_cast<Domain*>(ctx);
    if (n <= kLargest) {
      if (void* p = domain->owner->take(n)) return p;
    }
    return domain->wrapped.malloc(domain->wrapped.ctx, n);
  }
  static void* calloc_hook(void* ctx, std::size_t count, std::size_t size) {
    auto* domain = static_cast<Domain*>(ctx);
    if (size != 0 && count <= kLargest / size) {
      std::size_t n = count * size;
      if (void* p = domain->owner->take(n)) {
        std::memset(p, 0, n);
        return p;
      }
    }
    return domain->wrapped.calloc(domain->wrapped.ctx, count, size);
  }
  static void* realloc_hook(void* ctx, void* p, std::size_t n) {
    auto* domain = static_cast<Domain*>(ctx);
    ChildAllocator* self = domain->owner;
    if (p == nullptr) return malloc_hook(ctx, n);
    if (!self->owns(p)) return domain->wrapped.realloc(domain->wrapped.ctx, p, n);
    std::size_t old_size = class_size(self->class_of(p));
    if (n <= old_size && n > old_size - kAlignment) return p;
    void* moved = malloc_hook(ctx, n);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, p, n < old_size ? n : old_size);
    self->give_back(p);
    return moved;
  }
  static void free_hook(void* ctx, void* p) {
    auto* domain = static_cast<Domain*>(ctx);
    if (p == nullptr) return;
    if (domain->owner->owns(p)) {
      domain->owner->give_back(p);
    } else {
      domain->wrapped.free(domain->wrapped.ctx, p);
    }
  }

  char* base_ = nullptr;
  std::atomic<FreeBlock*> remote_{nullptr};
  unsigned char* classes_ = nullptr;
  std::size_t used_ = 0;
  std::size_t opened_ = 0;
  FreeBlock* free_[kClasses] = {};
  Domain domains_[2];
};

static_assert(std::is_trivially_destructible_v<ChildAllocator>);

}  // namespace

void install_child_allocator() { ChildAllocator::install(); }

void* child_allocate(std::size_t n) noexcept {
  if (g_child_allocator == nullptr || !t_child_main_thread) return nullptr;
  return g_child_allocator->take_block(n);
}

bool child_release(void* p) noexcept {
  return g_child_allocator != nullptr && g_child_allocator->give_back_block(p);
}

}  // namespace rizizuze::backend

// Saves about 55 kB of each idle session (400 kB when only the interpreter's
// blocks come from the region).
//
// The server's C++ allocations. In a child, small blocks come from the
// child's own dense region, for the same reason as the interpreter's: blocks
// reused from the server's heap would copy a page of it into the session for
// almost every one. Sanitizer builds keep their own allocator.
#if !defined(__SANITIZE_ADDRESS__)
// Blocks that the region did not serve come from malloc, so free is right
// for them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (void* p = rizizuze::backend::child_allocate(n)) return p;
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (void* p = rizizuze::backend::child_allocate(n)) return p;
  return std::malloc(n != 0 ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept {
  return ::operator new(n, tag);
}
void operator delete(void* p) noexcept {
  if (!rizizuze::backend::child_release(p)) std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
#pragma GCC diagnostic pop
#endif
