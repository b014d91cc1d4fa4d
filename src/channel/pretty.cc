#include "channel/pretty.h"

#include <Python.h>

#include <memory>

#include <pybind11/eval.h>

#include "base/log_text.h"
#include "base/py_error.h"
#include "channel/masking.h"

namespace rizizuze::channel::pretty {
namespace pyb = pybind11;

namespace {

struct Printer {
  pyb::object pformat;
  pyb::object mask;
};

// Made once and kept for the life of the process (its references are never
// released, so nothing runs against an interpreter that has already ended).
Printer* g_printer = nullptr;

const Printer& printer() {
  prepare();
  return *g_printer;
}

pyb::dict masked_copy(std::span<const codec::Entry> entries) {
  const Printer& p = printer();
  pyb::dict copy;
  for (const codec::Entry& entry : entries) {
    copy[entry.first] = codec::is_secret_key(entry.first) ? p.mask : entry.second;
  }
  return copy;
}

std::string text_of(const pyb::object& text) { return py::log_text(text); }

}  // namespace

void prepare() {
  if (g_printer != nullptr) return;
  py::guarded([] {
    // g_printer is set last: if an import or the class fails, the half-built Printer is freed and
    // the next call starts again.
    auto made = std::make_unique<Printer>();
    made->pformat = pyb::module_::import("pprint").attr("pformat");
    pyb::dict scope;
    scope["__builtins__"] = pyb::module_::import("builtins");
    // __repr__ looks MASK up when it is called, long after exec; the function keeps scope alive as
    // its globals.
    scope["MASK"] = pyb::str(kMaskText.data(), kMaskText.size());
    pyb::exec(R"(
class Masked:
    """Stands for a password value in debug listings."""
    __slots__ = ()
    def __repr__(self):
        return MASK
    __str__ = __repr__
)",
              scope);
    made->mask = scope["Masked"]();
    g_printer = made.release();
  });
}

std::string update_listing(std::span<const codec::Entry> entries) {
  return py::guarded([&] {
    pyb::dict copy = masked_copy(entries);
    return text_of(printer().pformat(copy, pyb::arg("width") = 80));
  });
}

std::string key_list(const pyb::dict& store, pyb::handle masked) {
  return py::guarded([&] {
    pyb::list keys(store);
    if (masked) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        int found = PySet_Contains(masked.ptr(), keys[i].ptr());
        if (found < 0) py::throw_current();
        if (found == 1) keys[i] = printer().mask;
      }
    }
    return text_of(printer().pformat(keys, pyb::arg("width") = 80));
  });
}

std::string one_line(pyb::handle mapping) {
  std::vector<codec::Entry> entries = codec::entries_of(mapping);
  return py::guarded([&] { return py::log_repr(masked_copy(entries)); });
}

}  // namespace rizizuze::channel::pretty
