#include "backend/child_memory.h"

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "backend/interpreter.h"

namespace rizizuze::backend {
namespace {

// Runs body in a forked child, with its allocator as the server's children
// have it, and returns the child's exit status.
template <typename Body>
int in_forked_child(Body body) {
  before_fork();
  int pid = ::fork();
  if (pid != 0) after_fork_parent();
  if (pid == 0) {
    after_fork_child();
    install_child_allocator();
    int status = 1;
    try {
      status = body() ? 0 : 2;
    } catch (...) {
      status = 3;
    }
    ::_exit(status);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(ChildAllocator, ServesOnlyInAChild) {
  EXPECT_EQ(child_allocate(64), nullptr);
  EXPECT_FALSE(child_release(nullptr));
  EXPECT_EQ(in_forked_child([] {
              void* block = child_allocate(64);
              bool served = block != nullptr && child_release(block);
              // Too large for the region: left to the ordinary allocator.
              return served && child_allocate(8192) == nullptr;
            }),
            0);
}

TEST(ChildAllocator, OtherThreadsUseTheOrdinaryAllocatorAndGiveBlocksBack) {
  EXPECT_EQ(in_forked_child([] {
              void* block = child_allocate(64);
              void* theirs = &block;
              bool released = false;
              std::thread other([&] {
                theirs = child_allocate(64);
                released = child_release(block);
              });
              other.join();
              // The block freed by the other thread is the next one handed out.
              return block != nullptr && theirs == nullptr && released &&
                     child_allocate(64) == block;
            }),
            0);
}

TEST(ChildAllocator, InterpreterObjectsSurviveGrowthReuseAndObjectsOfTheServer) {
  namespace pyb = pybind11;
  pyb::list before = pyb::eval("[str(i) * (i % 40) for i in range(2000)]");
  EXPECT_EQ(in_forked_child([&] {
              // Blocks of every small size, grown one step at a time (realloc),
              // freed and made again, next to the server's own objects.
              pyb::dict globals;
              pyb::exec(R"(
items = []
for round in range(3):
    grown = []
    for i in range(3000):
        grown.append("x" * (i % 700))
    items.append({i: grown[i] for i in range(0, 3000, 7)})
    del grown
joined = "".join(d[21] for d in items)
ok = joined == "x" * 63 and len(items) == 3 and all(len(d) == 429 for d in items)
)",
                        globals);
              bool ours = globals["ok"].cast<bool>();
              // The server's objects read the same, and freeing them is sound.
              std::string expected;
              for (int i = 0; i < 39; ++i) expected += "39";
              bool theirs = before[39].cast<std::string>() == expected;
              before = pyb::list();
              return ours && theirs;
            }),
            0);
  EXPECT_EQ(pyb::len(before), 2000u);
}

}  // namespace
}  // namespace rizizuze::backend
