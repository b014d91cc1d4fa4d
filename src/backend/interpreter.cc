#include "backend/interpreter.h"

#include <Python.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "channel/errors.h"
#include "channel/posix_io.h"
#include "channel/py_error.h"

namespace rizizuze::backend {
namespace pyb = pybind11;

namespace {

int g_wakeup_read = -1;
int g_wakeup_write = -1;

// Functions the children call, looked up once in the server: an import or a
// module attribute lookup in a child runs the import machinery and copies
// the pages it touches into every session.
struct Prefetched {
  PyObject* set_wakeup_fd = nullptr;
  PyObject* signal = nullptr;
};
Prefetched g_prefetched;

PyObject* prefetch(const char* module, const char* name) {
  return py::guarded([&] {
    pyb::object function = pyb::module_::import(module).attr(name);
    return function.release().ptr();
  });
}

void prefetch_all() {
  if (g_prefetched.signal != nullptr) return;
  g_prefetched.set_wakeup_fd = prefetch("_signal", "set_wakeup_fd");
  g_prefetched.signal = prefetch("_signal", "signal");
}

// The interpreter's lock around a blocking call, as its own socket calls
// take it: released before the call, taken back after.
void* release_lock() { return PyEval_SaveThread(); }
void reacquire_lock(void* state) { PyEval_RestoreThread(static_cast<PyThreadState*>(state)); }

// Runs the interpreter's pending signal handlers: SIGINT's default handler
// raises KeyboardInterrupt, the session's SIGUSR1 handler runs its kill.
void run_interpreter_signals() {
  if (PyErr_CheckSignals() < 0) py::throw_current();
}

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
// interpreter's own allocator, which this one wraps. The server's own C++ allocations of a
// child come from the same region (see main.cc).
class ChildAllocator;
ChildAllocator* g_child_allocator = nullptr;
// True on the thread that forked the child: the only one whose C++
// allocations the region serves.
thread_local bool t_child_main_thread = false;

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

void* child_allocate(std::size_t n) noexcept {
  if (g_child_allocator == nullptr || !t_child_main_thread) return nullptr;
  return g_child_allocator->take_block(n);
}

bool child_release(void* p) noexcept {
  return g_child_allocator != nullptr && g_child_allocator->give_back_block(p);
}

void install_signal_wakeup() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) < 0) throw posix_error("pipe2", errno);
  if (g_wakeup_read >= 0) {
    // A child must not share the server's pipe: a signal to one process
    // would wake all of them. The new pipe takes the inherited numbers, so
    // the interpreter, which knows the write end by its number, needs no
    // call (and no page of its heap is touched for it).
    if (::dup3(fds[0], g_wakeup_read, O_CLOEXEC) < 0 ||
        ::dup3(fds[1], g_wakeup_write, O_CLOEXEC) < 0) {
      int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      throw posix_error("dup3", err);
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  g_wakeup_read = fds[0];
  g_wakeup_write = fds[1];
  prefetch_all();
  // The interpreter's signal handler writes one byte per signal there; a
  // full pipe only means a wake-up is already pending.
  py::guarded([] {
    pyb::handle(g_prefetched.set_wakeup_fd)(g_wakeup_write,
                                            pyb::arg("warn_on_full_buffer") = false);
  });
  io::set_wakeup_fd(g_wakeup_read);
  io::set_signal_hook(&run_interpreter_signals);
  io::set_lock_hooks({&release_lock, &reacquire_lock});
}

void install_sigusr1(pyb::object handler) {
  prefetch_all();
  py::guarded([&] { pyb::handle(g_prefetched.signal)(SIGUSR1, handler); });
}

void freeze_heap() {
  py::guarded([] {
    pyb::module_ gc = pyb::module_::import("gc");
    gc.attr("collect")();
    gc.attr("freeze")();
  });
}

int fork_process() {
  PyOS_BeforeFork();
  pid_t pid = ::fork();
  int saved = errno;
  if (pid == 0) {
    PyOS_AfterFork_Child();
    ChildAllocator::install();
  } else {
    PyOS_AfterFork_Parent();
  }
  errno = saved;
  return pid;
}

namespace {

int g_child_status = 0;

// The finalization raises this event once for the main interpreter, when it
// begins to clear the interpreter's own state; everything the back end can
// see of the shutdown has happened before. The hook is added just before the
// finalization starts, so the main interpreter's event can only be that one.
int end_child_hook(const char* event, PyObject* /*args*/, void* /*data*/) {
  if (std::strcmp(event, "cpython.PyInterpreterState_Clear") == 0 &&
      PyInterpreterState_Get() == PyInterpreterState_Main()) {
    // exit, not _exit: the C streams are flushed and the C library's own
    // exit work runs (LeakSanitizer's check in a sanitizer build).
    std::exit(g_child_status);
  }
  return 0;
}

}  // namespace

void end_child_in_shutdown(int status) {
  g_child_status = status;
  // Every module stays alive until the shutdown wipes its globals. A module
  // that only sys.modules holds would otherwise die first, and its globals
  // stay behind unreleased when something else holds them: the server's
  // back-end object that the child keeps (through its class's functions), or
  // a cycle in the heap the server froze, which no collection visits.
  PyObject* kept = PyDict_Values(PyImport_GetModuleDict());  // never released
  if (kept == nullptr) PyErr_Clear();
  // A back-end audit hook may refuse new hooks; the full finalization then
  // runs instead, with the same status.
  if (PySys_AddAuditHook(&end_child_hook, nullptr) < 0) PyErr_Clear();
}

}  // namespace rizizuze::backend
