// What keeps an idle session small: the child's own allocator.
//
// A child lives as long as its user's session, hundreds at once, and every
// page it writes that it shares with the server becomes its own. In a child,
// the interpreter's small blocks and the server's C++ allocations come from a
// dense region of the child's own instead of the free blocks spread over the
// server's heap.
#pragma once

#include <cstddef>

namespace rizizuze::backend {

// Makes the region and puts it under the interpreter's small-block domains.
// Called once, in a child, right after the interpreter's after-fork work.
// Without the region (no address space) the usual allocators serve.
void install_child_allocator();

// In a child, a block of n bytes from the region, or null (in the server, on
// another thread than the one that forked, or for a large or unserved
// request). child_release gives a block back and returns true when p came
// from the region; it may be called from any thread.
void* child_allocate(std::size_t n) noexcept;
bool child_release(void* p) noexcept;

}  // namespace rizizuze::backend
