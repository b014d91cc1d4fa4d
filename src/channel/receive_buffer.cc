#include "channel/receive_buffer.h"

#include <Python.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/errors.h"
#include "base/py_error.h"
#include "channel/codec.h"
#include "channel/posix_io.h"
#include "channel/wire_format.h"
#include "log/log.h"

namespace rizizuze::channel {

std::size_t SocketReader::read_sck(char* dst, std::size_t cap) {
  std::size_t got = 0;
  try {
    got = io::recv_some(conn_, dst, std::min(cap, wire::kMaxChunk));
  } catch (const SocketError& e) {
    if (e.code() == EPIPE || e.code() == ESHUTDOWN) {
      log::line("Socket close due to a Broken Pipe");
    } else {
      log::line("[ERROR]:Failed to read data from authentifier socket " + e.report());
    }
    throw AuthentifierSocketClosed();
  }
  if (got == 0) {
    if (DEBUG) log::line("[DEBUG]: received_buffer (empty packet)");
    throw AuthentifierSocketClosed();
  }
  if (DEBUG) {
    log::line("[DEBUG]: AuthentifierSharedData::receive_data [" +
              masker_.shown_form(std::string_view(dst, got)) + "]");
  } else {
    masker_.follow(std::string_view(dst, got));
  }
  return got;
}

Buffer::Buffer(SocketReader& reader) : reader_(reader) { read_more(); }

void Buffer::read_more() {
  // Room for one whole chunk after the buffered bytes. The allocation at
  // least doubles, so a long value costs a linear number of copies; realloc
  // moves a large block by remapping its pages rather than copying them, so
  // old and new storage are not both resident.
  if (capacity_ - size_ < wire::kMaxChunk) {
    grow_storage(std::max(capacity_ * 2, size_ + wire::kMaxChunk));
  }
  size_ += reader_.read_sck(data_.get() + size_, wire::kMaxChunk);
}

void Buffer::grow_storage(std::size_t capacity) {
  void* grown = std::realloc(data_.get(), capacity);
  if (grown == nullptr) throw std::bad_alloc();
  (void)data_.release();
  data_.reset(static_cast<char*>(grown));
  capacity_ = capacity;
}

void Buffer::log_refill(std::size_t offset, std::size_t size, std::size_t required) {
  log::line("[DEBUG]: received_buffer (big packet) old = " + std::to_string(offset) + " / " +
            std::to_string(size) + " ; required = " + std::to_string(required));
}

void Buffer::reserve_data(std::size_t n) {
  while (size_ - offset_ < n) {
    if (DEBUG) log_refill(offset_, size_, n);
    // Only the unread bytes move, and only when some were consumed: while a
    // long value fills up, the offset stays 0 and nothing is copied again.
    if (offset_ > 0) {
      std::memmove(data_.get(), data_.get() + offset_, size_ - offset_);
      size_ -= offset_;
      offset_ = 0;
    }
    read_more();
  }
}

namespace {

// A value at least this long that is still arriving is read straight into
// its interpreter text.
constexpr std::size_t kDirectText = std::size_t{1} << 20;

bool is_ascii(const char* data, std::size_t n) {
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    high |= word;
  }
  for (; i < n; ++i) high |= static_cast<unsigned char>(data[i]);
  return (high & 0x8080808080808080ULL) == 0;
}

struct DropReference {
  void operator()(PyObject* object) const noexcept { Py_XDECREF(object); }
};
using OwnedObject = std::unique_ptr<PyObject, DropReference>;

// Makes text hold length characters; it may move.
void resize_text(OwnedObject& text, std::size_t length) {
  PyObject* object = text.release();
  int failed = PyUnicode_Resize(&object, static_cast<Py_ssize_t>(length));
  text.reset(object);  // whatever the interpreter left there, still ours
  if (failed != 0) py::throw_current();
}

}  // namespace

pybind11::str Buffer::extract_long_text(std::size_t n, bool secret) {
  // A value of hundreds of megabytes would otherwise be held twice at the
  // end: in the buffer and in its decoded text, each filled page by page.
  // Here the bytes land once, in an ASCII text that grows with what has
  // arrived (never with what was announced), and only a value that turns
  // out not to be ASCII is decoded into a second text.
  const std::size_t have = size_ - offset_;
  std::size_t capacity = have + wire::kMaxChunk;
  OwnedObject text(PyUnicode_New(static_cast<Py_ssize_t>(capacity), 127));
  if (!text) py::throw_current();
  std::memcpy(PyUnicode_DATA(text.get()), data_.get() + offset_, have);
  std::size_t got = have;
  // The lines a refilling buffer would write: the consumed bytes are dropped
  // at the first refill, so every later line starts at offset 0.
  std::size_t shown_offset = offset_;
  std::size_t shown_size = size_;
  while (got < n) {
    if (DEBUG) log_refill(shown_offset, shown_size, n);
    if (capacity - got < wire::kMaxChunk) {
      capacity = std::min(std::max(capacity * 2, got + wire::kMaxChunk), n + wire::kMaxChunk);
      resize_text(text, capacity);
    }
    got += reader_.read_sck(static_cast<char*>(PyUnicode_DATA(text.get())) + got,
                            wire::kMaxChunk);
    shown_offset = 0;
    shown_size = got;
  }
  // Bytes past the value begin the next field or packet: back to the buffer.
  const std::size_t extra = got - n;
  if (capacity_ < extra) grow_storage(extra);
  std::memcpy(data_.get(), static_cast<char*>(PyUnicode_DATA(text.get())) + n, extra);
  size_ = extra;
  offset_ = 0;
  resize_text(text, n);
  const char* chars = static_cast<const char*>(PyUnicode_DATA(text.get()));
  if (is_ascii(chars, n)) return pybind11::reinterpret_steal<pybind11::str>(text.release());
  return codec::decode_utf8(chars, n, secret);
}

pybind11::str Buffer::extract_name(std::size_t n, bool secret) {
  if (n >= kDirectText && size_ - offset_ < n) return extract_long_text(n, secret);
  reserve_data(n);
  pybind11::str text = codec::decode_utf8(data_.get() + offset_, n, secret);
  offset_ += n;
  return text;
}

Buffer::Unpacked Buffer::unpack(Layout fmt) {
  Unpacked fields;
  std::size_t width = 0;
  switch (fmt) {
    case Layout::kCount:
      width = wire::kCountWidth;
      reserve_data(width);
      fields.first = wire::get_u16(data_.get() + offset_);
      break;
    case Layout::kTypeAndKeyLength:
      width = wire::kTypeWidth + wire::kKeyLengthWidth;
      reserve_data(width);
      fields.first = static_cast<unsigned char>(data_.get()[offset_]);
      fields.second = static_cast<unsigned char>(data_.get()[offset_ + 1]);
      break;
    case Layout::kValueLength:
      width = wire::kValueLengthWidth;
      reserve_data(width);
      fields.first = wire::get_u32(data_.get() + offset_);
      break;
  }
  offset_ += width;
  return fields;
}

}  // namespace rizizuze::channel
