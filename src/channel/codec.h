// Encoding of updates into packet fields, and strict UTF-8 decoding of the
// proxy's texts, both through the interpreter.
//
// The interpreter is needed for every call here. A Field's views point into
// the Python objects that it holds, so they stay valid as long as the Field.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rizizuze::channel::codec {

// One entry of an update: key and value, as the mapping gave them.
using Entry = std::pair<pybind11::object, pybind11::object>;

// The entries of mapping, in its own order: a dict is walked directly, any
// other mapping through one call of its items(). The mapping is not changed.
std::vector<Entry> entries_of(pybind11::handle mapping);

// One field of a packet before it is joined into the body.
struct Field {
  bool valued = false;     // false: asked field, true: value field
  std::string_view key;    // the key's UTF-8 bytes
  std::string_view value;  // the value's UTF-8 bytes (value fields only)
  pybind11::object key_holder;    // keeps the bytes that key views
  pybind11::object value_holder;  // keeps the bytes that value views

  // The field's size on the wire.
  std::size_t wire_size() const;
};

// An asked field for key. Throws Error for a key that is not text or whose
// UTF-8 form is longer than 255 bytes, BackendError when it has no UTF-8 form.
Field toask(pybind11::handle key);

// A value field: a text value as its UTF-8 form, any other value as the UTF-8
// form of its text form, str(value). Throws as toask does, Error for a value
// longer than 2^32 - 1 bytes, and whatever str(value) raises. For a secret
// key, the error of a value without a UTF-8 form shows kMaskText where the
// interpreter shows the character.
Field toval(pybind11::handle key, pybind11::handle value);

// The fields of entries (MAGICASK values become asked fields), sorted with
// asked fields first and then by the key's bytes as unsigned numbers.
std::vector<Field> encode_fields(std::span<const Entry> entries);

// The body: the fields joined in their order.
std::string join_body(std::span<const Field> fields);

// The 2-byte big-endian count. Throws Error above 65535.
std::string encode_count(std::size_t fields);

// True for a text key whose values are never logged: password,
// target_password.
bool is_secret_key(pybind11::handle key);

// Decodes n bytes as strict UTF-8. Throws DecodeError whose report is
// "UnicodeDecodeError: <the interpreter's message>". For a secret value the
// message shows kMaskText where the interpreter shows the byte that failed;
// the position and the reason stay.
pybind11::str decode_utf8(const char* data, std::size_t n, bool secret = false);

}  // namespace rizizuze::channel::codec
