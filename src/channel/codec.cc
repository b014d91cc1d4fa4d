#include "channel/codec.h"

#include <Python.h>

#include <algorithm>

#include "base/errors.h"
#include "base/log_text.h"
#include "base/py_error.h"
#include "channel/masking.h"
#include "channel/shared_data.h"
#include "channel/wire_format.h"

namespace rizizuze::channel::codec {
namespace pyb = pybind11;

namespace {

// The interpreter's message for the codec error (a UnicodeDecodeError or
// UnicodeEncodeError) that error holds. For a secret value it names no byte
// or character of the value: where the interpreter shows the one that failed,
// kMaskText stands, in the interpreter's own wording. An error about a run
// ("bytes in position 2-3") names none and keeps its message. Never throws:
// a message that cannot be made is empty.
std::string codec_message(pyb::handle error, bool secret) {
  try {
    if (!secret) return py::log_text(error);
    PyObject* e = error.ptr();
    const bool decoding = PyErr_GivenExceptionMatches(e, PyExc_UnicodeDecodeError) != 0;
    Py_ssize_t start = 0;
    Py_ssize_t end = 0;
    if (decoding ? PyUnicodeDecodeError_GetStart(e, &start) < 0 ||
                       PyUnicodeDecodeError_GetEnd(e, &end) < 0
                 : PyUnicodeEncodeError_GetStart(e, &start) < 0 ||
                       PyUnicodeEncodeError_GetEnd(e, &end) < 0) {
      py::throw_current();
    }
    if (end - start != 1) return py::log_text(error);
    auto text_of = [](PyObject* made) {
      if (made == nullptr) py::throw_current();
      return py::log_text(pyb::reinterpret_steal<pyb::object>(made));
    };
    const std::string encoding = text_of(decoding ? PyUnicodeDecodeError_GetEncoding(e)
                                                  : PyUnicodeEncodeError_GetEncoding(e));
    const std::string reason = text_of(decoding ? PyUnicodeDecodeError_GetReason(e)
                                                : PyUnicodeEncodeError_GetReason(e));
    const std::string mask(kMaskText);
    return "'" + encoding + "' codec can't " +
           (decoding ? "decode byte " + mask : "encode character '" + mask + "'") +
           " in position " + std::to_string(start) + ": " + reason;
  } catch (const Error&) {
    return {};
  }
}

// The UTF-8 bytes of a text object, kept alive by *holder. A compact ASCII
// text is its own UTF-8 form; any other text is encoded into a temporary
// bytes object, so that no UTF-8 copy stays cached in a text that the store
// keeps for the life of the connection. A text without a UTF-8 form is an
// error; for a secret value, one that names no character of it.
std::string_view utf8_view(pyb::handle text, pyb::object* holder, bool secret = false) {
  if (PyUnicode_IS_COMPACT_ASCII(text.ptr())) {
    *holder = pyb::reinterpret_borrow<pyb::object>(text);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) py::throw_current();
    return {data, static_cast<std::size_t>(size)};
  }
  PyObject* bytes = PyUnicode_AsUTF8String(text.ptr());
  if (bytes == nullptr) {
    if (!secret || !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) py::throw_current();
    pyb::error_already_set error;
    throw BackendError("UnicodeEncodeError", codec_message(error.value(), true), {});
  }
  *holder = pyb::reinterpret_steal<pyb::object>(bytes);
  return {PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))};
}

std::string_view key_bytes(pyb::handle key, pyb::object* holder) {
  if (!PyUnicode_Check(key.ptr())) {
    throw Error(std::string("send_data: a key of type ") + Py_TYPE(key.ptr())->tp_name +
                " is not text");
  }
  std::string_view bytes = utf8_view(key, holder);
  // The limit counts bytes, not characters, because the length travels in one byte: 128 letters of
  // two bytes each make 256 and are refused.
  if (bytes.size() > wire::kMaxKeyBytes) {
    throw Error("send_data: a key is longer than 255 bytes in UTF-8");
  }
  return bytes;
}

}  // namespace

std::vector<Entry> entries_of(pyb::handle mapping) {
  std::vector<Entry> entries;
  // Only an exact dict is walked directly; a subclass may override items(), so it takes the slower
  // path below.
  if (PyDict_CheckExact(mapping.ptr())) {
    entries.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(mapping.ptr())));
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(mapping.ptr(), &pos, &key, &value)) {
      // PyDict_Next lends its references. The entries take their own, so Python code run later by
      // str(value) can change the mapping without freeing them.
      entries.emplace_back(pyb::reinterpret_borrow<pyb::object>(key),
                           pyb::reinterpret_borrow<pyb::object>(value));
    }
    return entries;
  }
  py::guarded([&] {
    for (pyb::handle item : mapping.attr("items")()) {
      pyb::sequence pair = pyb::reinterpret_borrow<pyb::sequence>(item);
      if (pair.size() != 2) throw Error("send_data: an item is not a key and a value");
      entries.emplace_back(pair[0], pair[1]);
    }
  });
  return entries;
}

// Must agree byte for byte with what join_body writes. Key "user" with value "bob" takes 1 + 1 + 4
// + 4 + 3 = 13 bytes; asked for, it takes 6.
std::size_t Field::wire_size() const {
  std::size_t size = wire::kTypeWidth + wire::kKeyLengthWidth + key.size();
  if (valued) size += wire::kValueLengthWidth + value.size();
  return size;
}

Field toask(pyb::handle key) {
  Field field;
  field.key = key_bytes(key, &field.key_holder);
  return field;
}

Field toval(pyb::handle key, pyb::handle value) {
  Field field;
  field.valued = true;
  field.key = key_bytes(key, &field.key_holder);
  const bool secret = is_secret_key(key);
  if (PyUnicode_Check(value.ptr())) {
    field.value = utf8_view(value, &field.value_holder, secret);
  } else {
    PyObject* text = PyObject_Str(value.ptr());
    if (text == nullptr) py::throw_current();
    pyb::object text_form = pyb::reinterpret_steal<pyb::object>(text);
    field.value = utf8_view(text_form, &field.value_holder, secret);
  }
  if (field.value.size() > wire::kMaxValueBytes) {
    throw Error("send_data: a value is longer than 4294967295 bytes in UTF-8");
  }
  return field;
}

std::vector<Field> encode_fields(std::span<const Entry> entries) {
  std::vector<Field> fields;
  fields.reserve(entries.size());
  for (const Entry& entry : entries) {
    if (is_magicask(entry.second)) {
      fields.push_back(toask(entry.first));
    } else {
      fields.push_back(toval(entry.first, entry.second));
    }
  }
  // The sort moves small keys, not Fields: the kind, the key's first 8 bytes
  // as a big-endian number (padded with zeros) and the index. Two keys whose
  // first 8 bytes differ compare as those numbers do; the rest compare as
  // string_views, byte by byte as unsigned char, a prefix first.
  struct SortKey {
    bool valued;
    std::uint64_t prefix;
    std::uint32_t index;
  };
  std::vector<SortKey> order(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::uint64_t prefix = 0;
    const std::string_view key = fields[i].key;
    for (std::size_t b = 0; b < 8; ++b) {
      // Key "ab" gives 0x6162000000000000. "ab" followed by a zero byte gives the same number, so
      // such a tie is settled on the full keys.
      prefix = (prefix << 8) | (b < key.size() ? static_cast<unsigned char>(key[b]) : 0u);
    }
    order[i] = SortKey{fields[i].valued, prefix, static_cast<std::uint32_t>(i)};
  }
  // Equal keys of one kind, which items() may yield, keep the order of their entries; none is
  // dropped.
  std::stable_sort(order.begin(), order.end(), [&fields](const SortKey& a, const SortKey& b) {
    if (a.valued != b.valued) return !a.valued;
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return fields[a.index].key < fields[b.index].key;
  });
  std::vector<Field> sorted;
  sorted.reserve(fields.size());
  // Moving starts only after the sort, whose comparison reads the keys in fields. The views stay
  // valid because the Python objects they point into do not move.
  for (const SortKey& k : order) sorted.push_back(std::move(fields[k.index]));
  return sorted;
}

std::string join_body(std::span<const Field> fields) {
  std::size_t size = 0;
  for (const Field& field : fields) size += field.wire_size();
  // Sized once in advance, since the loop below writes through a raw pointer with no bounds check.
  std::string body(size, '\0');
  char* out = body.data();
  for (const Field& field : fields) {
    *out++ = static_cast<char>(field.valued ? wire::kValueField : wire::kAskedField);
    *out++ = static_cast<char>(field.key.size());
    out = std::copy(field.key.begin(), field.key.end(), out);
    if (field.valued) {
      wire::put_u32(out, static_cast<std::uint32_t>(field.value.size()));
      out += wire::kValueLengthWidth;
      out = std::copy(field.value.begin(), field.value.end(), out);
    }
  }
  return body;
}

// 258 fields give the bytes 1 and 2; no fields give two zero bytes.
std::string encode_count(std::size_t fields) {
  if (fields > wire::kMaxFields) {
    throw Error("send_data: more than 65535 fields in one packet");
  }
  std::string count(wire::kCountWidth, '\0');
  wire::put_u16(count.data(), static_cast<std::uint16_t>(fields));
  return count;
}

bool is_secret_key(pyb::handle key) {
  if (!PyUnicode_Check(key.ptr())) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
  if (data == nullptr) {
    // A text without a UTF-8 form names no secret key.
    PyErr_Clear();
    return false;
  }
  return channel::is_secret_key(std::string_view(data, static_cast<std::size_t>(size)));
}

pyb::str decode_utf8(const char* data, std::size_t n, bool secret) {
  PyObject* text = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(n), "strict");
  if (text != nullptr) return pyb::reinterpret_steal<pyb::str>(text);
  if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) py::throw_current();
  // The interpreter's error holds the bytes and names the one that failed;
  // only its message, masked for a secret value, goes on.
  pyb::error_already_set error;
  throw DecodeError(codec_message(error.value(), secret));
}

}  // namespace rizizuze::channel::codec
