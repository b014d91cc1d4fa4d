#include "channel/shared_data.h"

#include <Python.h>

#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/log_text.h"
#include "base/py_error.h"
#include "channel/codec.h"
#include "channel/masking.h"
#include "channel/posix_io.h"
#include "channel/pretty.h"
#include "channel/receive_buffer.h"
#include "channel/wire_format.h"
#include "log/log.h"

namespace rizizuze::channel {
namespace pyb = pybind11;

namespace {

void set_item(pyb::dict& store, pyb::handle key, pyb::handle value) {
  if (PyDict_SetItem(store.ptr(), key.ptr(), value.ptr()) < 0) py::throw_current();
}

}  // namespace

bool is_magicask(pyb::handle value) {
  if (!PyUnicode_Check(value.ptr())) return false;
  if (value.ptr() == magicask().ptr()) return true;
  Py_ssize_t size = 0;
  // Only a text of the sentinel's length can match; its UTF-8 form is then
  // the text itself when it is ASCII.
  if (PyUnicode_GET_LENGTH(value.ptr()) != static_cast<Py_ssize_t>(MAGICASK.size())) {
    return false;
  }
  if (!PyUnicode_IS_ASCII(value.ptr())) return false;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (data == nullptr) py::throw_current();
  return std::string_view(data, static_cast<std::size_t>(size)) == MAGICASK;
}

pyb::str magicask() {
  // Made once per process and never released, like the sentinel itself.
  static PyObject* text = [] {
    PyObject* made = PyUnicode_FromStringAndSize(MAGICASK.data(),
                                                 static_cast<Py_ssize_t>(MAGICASK.size()));
    if (made == nullptr) py::throw_current();
    return made;
  }();
  return pyb::reinterpret_borrow<pyb::str>(text);
}

namespace {

void fill_initial_entries(pyb::dict& shared_) {
  py::guarded([&] {
    pyb::str ask = magicask();
    shared_["module"] = "login";
    shared_["selector_group_filter"] = "";
    shared_["selector_device_filter"] = "";
    shared_["selector_proto_filter"] = "";
    shared_["selector"] = "False";
    shared_["selector_current_page"] = "1";
    shared_["selector_lines_per_page"] = "0";
    shared_["target_login"] = ask;
    shared_["target_device"] = ask;
    shared_["target_host"] = ask;
    shared_["login"] = "admin";
    shared_["ip_client"] = ask;
    shared_["proto_dest"] = ask;
  });
}

}  // namespace

// Fresh texts rather than a copy of a prepared store: in a child, new objects
// share a few pages of the child's own, while taking references to the
// server's objects would write to every page that holds one.
AuthentifierSharedData::AuthentifierSharedData(Connection conn) : proxy_conx_(std::move(conn)) {
  fill_initial_entries(shared_);
  if (DEBUG) log::line("[DEBUG]: AuthentifierSharedData initialize..");
}

void AuthentifierSharedData::send_data(pyb::handle data) {
  // The entries are taken once, so a mapping whose items() is computed
  // afresh gives the same update to every step.
  std::vector<codec::Entry> entries = codec::entries_of(data);
  if (DEBUG) {
    log::line("[DEBUG]: AuthentifierSharedData::send_data (update) =\n" +
              pretty::update_listing(entries));
  }
  // The store takes the update before anything is encoded, so it holds the
  // update also when encoding or writing fails.
  for (const codec::Entry& entry : entries) set_item(shared_, entry.first, entry.second);

  std::vector<codec::Field> fields = codec::encode_fields(entries);
  if (DEBUG) {
    log::line("[DEBUG]: AuthentifierSharedData::send_data (on the wire) length = " +
              std::to_string(fields.size()));
  }
  std::string body = codec::join_body(fields);
  std::string count = codec::encode_count(fields.size());
  // The count is held back until the body follows, so that over TCP both go
  // in one segment; a packet without fields has no body to push it out, so
  // its count goes at once.
  io::send_all(proxy_conx_, count.data(), count.size(), !body.empty());
  io::send_all(proxy_conx_, body.data(), body.size());
}

StatusPair AuthentifierSharedData::receive_data() {
  // A call after one that failed inside a packet begins inside it and takes
  // whatever bytes come next for keys and values, a password's among them:
  // such a call shows none of them, and the keys it stores stay masked in the
  // key list.
  const bool framed = masker_.at_packet_start();
  SocketReader reader(proxy_conx_, masker_);
  Buffer buffer(reader);
  // The call's own result, merged into the store only once the whole call
  // has succeeded. A key that comes again replaces its value in place.
  pyb::dict data;
  for (;;) {
    const std::uint32_t nfield = buffer.unpack(Buffer::Layout::kCount).first;
    if (DEBUG) log::line("[DEBUG]: received_buffer (nfield) = " + std::to_string(nfield));
    for (std::uint32_t i = 0; i < nfield; ++i) {
      const Buffer::Unpacked head = buffer.unpack(Buffer::Layout::kTypeAndKeyLength);
      const bool asked = head.first == wire::kAskedField;
      pyb::str key = buffer.extract_name(head.second, !framed);
      if (DEBUG) {
        log::line("[DEBUG]: received_buffer (key)   = " + std::string(asked ? "?" : "!") +
                  (framed ? py::log_text(key) : std::string(kMaskText)));
      }
      if (asked) {
        set_item(data, key, magicask());
        continue;
      }
      // A password value is masked in the value line and in the message of
      // its decoding error, which may reach a log line.
      const bool secret = !framed || codec::is_secret_key(key);
      const std::uint32_t n = buffer.unpack(Buffer::Layout::kValueLength).first;
      pyb::str value = buffer.extract_name(n, secret);
      set_item(data, key, value);
      if (DEBUG) {
        std::string shown = secret ? std::string(kMaskText) : py::log_text(value);
        log::line("[DEBUG]: received_buffer (value) = " + shown);
      }
    }
    if (buffer.is_empty()) break;
    if (DEBUG) log::line("[DEBUG]: received_buffer (several packet)");
  }
  if (!framed) {
    py::guarded([&] {
      if (!unframed_keys_) unframed_keys_ = pyb::set();
      for (auto item : data) {
        if (PySet_Add(unframed_keys_.ptr(), item.first.ptr()) < 0) py::throw_current();
      }
    });
  }
  if (PyDict_Update(shared_.ptr(), data.ptr()) < 0) py::throw_current();
  if (DEBUG) {
    log::line("[DEBUG]: receive_data (is asked): =\n" +
              pretty::key_list(shared_, unframed_keys_));
  }
  return StatusPair{};
}

pyb::object AuthentifierSharedData::get(std::string_view key, pyb::object def) const {
  pyb::object name = py::guarded([&] { return pyb::str(key.data(), key.size()); });
  return get(name, std::move(def));
}

pyb::object AuthentifierSharedData::get(pyb::handle key, pyb::object def) const {
  PyObject* value = PyDict_GetItemWithError(shared_.ptr(), key.ptr());
  if (value == nullptr) {
    if (PyErr_Occurred()) py::throw_current();
    return def;
  }
  return pyb::reinterpret_borrow<pyb::object>(value);
}

bool AuthentifierSharedData::is_asked(std::string_view key) const {
  return is_magicask(get(key, pyb::none()));
}

bool AuthentifierSharedData::is_asked(pyb::handle key) const {
  return is_magicask(get(key, pyb::none()));
}

}  // namespace rizizuze::channel
