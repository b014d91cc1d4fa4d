// The receiving side's lowest layer: the socket reader that takes one chunk
// from the proxy connection, and the buffer from which the receiver takes the
// fields and texts of the proxy's packets, reading more chunks as needed.
//
// A reader and a buffer live for one receive call. The buffer grows only as
// bytes arrive, never from a length that a packet announces.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "channel/masking.h"
#include "channel/unique_fd.h"

namespace rizizuze::channel {

class SocketReader {
 public:
  // conn must outlive the reader; it is never closed here. The reader follows
  // the framing of what it reads with its own masker, or with masker, which
  // then follows the connection's whole stream over every reader made for it.
  explicit SocketReader(const Descriptor& conn) : conn_(conn), masker_(own_masker_) {}
  SocketReader(const Descriptor& conn, ChunkMasker& masker) : conn_(conn), masker_(masker) {}
  SocketReader(const SocketReader&) = delete;
  SocketReader& operator=(const SocketReader&) = delete;

  // Reads one chunk of at most min(cap, 65536) bytes into dst, blocking until
  // at least one byte, the end of stream or a failure; returns its size (at
  // least 1). With DEBUG on, logs the chunk's shown form, passwords masked;
  // the masker follows every chunk, DEBUG on or off.
  // Throws AuthentifierSocketClosed at the end of stream (logged with DEBUG
  // on) and after any failed read (logged always). The interrupt error and
  // the exit request pass through unchanged.
  // Requires: cap >= 1.
  std::size_t read_sck(char* dst, std::size_t cap);

 private:
  const Descriptor& conn_;
  ChunkMasker own_masker_;
  ChunkMasker& masker_;
};

class Buffer {
 public:
  // The fixed-width layouts that the receiver takes, all big-endian unsigned.
  enum class Layout {
    kCount,             // one 2-byte field
    kTypeAndKeyLength,  // two 1-byte fields
    kValueLength,       // one 4-byte field
  };
  struct Unpacked {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
  };

  // Reads the first chunk. reader must outlive the buffer.
  // Throws as SocketReader::read_sck does.
  explicit Buffer(SocketReader& reader);
  ~Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Returns once at least n unread bytes are buffered, reading chunks as
  // needed; each refill first moves the unread bytes to the front. Throws as
  // read_sck does; the unread bytes are then still there (at offset 0 if
  // they moved).
  void reserve_data(std::size_t n);

  // The next n bytes as strict UTF-8 text. Throws DecodeError, leaving the
  // offset where it was, or as reserve_data does. secret: the bytes are a
  // password value, which the error's message must not show.
  pybind11::str extract_name(std::size_t n, bool secret = false);

  // The fields of fmt taken from the next bytes; a one-field layout leaves
  // second at 0.
  Unpacked unpack(Layout fmt);

  // True when every buffered byte has been consumed.
  bool is_empty() const { return offset_ == size_; }

  // For tests: the buffered bytes, the consumed count and the allocation.
  std::string_view data() const { return {data_.get(), size_}; }
  std::size_t offset() const { return offset_; }
  std::size_t capacity() const { return capacity_; }

 private:
  // Reads one more chunk at the end of the buffered bytes.
  void read_more();

  // Moves the buffered bytes to storage of the given capacity.
  void grow_storage(std::size_t capacity);

  // The debug line written before each refill.
  static void log_refill(std::size_t offset, std::size_t size, std::size_t required);

  // extract_name for a long value that has not fully arrived: the chunks are
  // read straight into the text that will hold the value.
  pybind11::str extract_long_text(std::size_t n, bool secret);

  struct Free {
    void operator()(char* p) const noexcept { std::free(p); }
  };

  SocketReader& reader_;
  // malloc'd, so that growing can use realloc. Owned from the start, so that
  // a constructor whose first read fails frees it too.
  std::unique_ptr<char, Free> data_;
  std::size_t size_ = 0;
  std::size_t offset_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace rizizuze::channel
