// Starts one interpreter for the whole unit-test binary, with the fake
// back-end modules of tests/unit_py first on the module search path.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

namespace {

class InterpreterEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    interpreter_ = std::make_unique<pybind11::scoped_interpreter>(true, 0, nullptr, false);
    pybind11::module_::import("sys").attr("path").attr("insert")(0, "unit_py");
  }
  void TearDown() override { interpreter_.reset(); }

 private:
  std::unique_ptr<pybind11::scoped_interpreter> interpreter_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new InterpreterEnvironment);
  return RUN_ALL_TESTS();
}
