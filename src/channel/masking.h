// Keeps the values of password keys out of log lines, and shows raw bytes in
// them as the interpreter's bytes literals.
//
// Every line that shows packet contents goes through here: the value lines
// and listings replace such a value by kMaskText, and the chunk line follows
// the packet framing across the chunks of one receive call so that every byte
// of such a value is masked, wherever the chunk boundaries fall.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "channel/wire_format.h"

namespace rizizuze::channel {

// The one mask text, the same in every line.
inline constexpr std::string_view kMaskText = "********";

// True for the keys whose values are never logged: password, target_password.
bool is_secret_key(std::string_view key);

// Appends bytes as the inside of a bytes literal quoted with quote, escaped as
// the interpreter escapes them in the repr of bytes.
void append_escaped(std::string* out, std::string_view bytes, char quote);

// The interpreter's repr of bytes: b'...', or b"..." when the bytes hold a
// single quote and no double one.
std::string bytes_literal(std::string_view bytes);

// Follows the packet framing over the successive chunks of a connection's
// stream and renders each chunk for the chunk line: a bytes literal (b'...')
// in which the bytes of every password value are replaced by kMaskText.
// Contiguous masked bytes of one value in one chunk become one mask text; an
// empty password value that ends in the chunk shows as one mask text too. The
// quote is chosen from the bytes shown, so a masked value cannot sway it.
//
// The framing is that of the bytes as they arrive, whatever a receiver makes
// of them: a receive call that fails inside a packet drops the rest of what it
// read, and the next call then starts inside that packet, while this object
// still knows where each field lies.
class ChunkMasker {
 public:
  ChunkMasker() = default;
  ChunkMasker(const ChunkMasker&) = delete;
  ChunkMasker& operator=(const ChunkMasker&) = delete;

  // Requires (both): chunk holds the bytes that follow, in the stream, every
  // chunk given before to this object.
  std::string shown_form(std::string_view chunk);
  // Follows chunk's framing without rendering it.
  void follow(std::string_view chunk);

  // True when the next byte of the stream begins a packet.
  bool at_packet_start() const {
    return state_ == State::kCount && need_ == wire::kCountWidth;
  }

 private:
  enum class State { kCount, kType, kKeyLength, kKey, kValueLength, kValue };

  // A run of the chunk, shown or masked.
  struct Run {
    std::size_t begin;
    std::size_t size;
    bool masked;
  };

  // Walks chunk's framing; with runs, cuts it into shown and masked runs.
  void walk(std::string_view chunk, std::vector<Run>* runs);
  void end_key();
  void end_field();

  State state_ = State::kCount;
  std::uint64_t need_ = wire::kCountWidth;  // bytes left in the current element
  std::uint32_t number_ = 0;  // the count or length being assembled
  std::uint32_t fields_left_ = 0;
  bool asked_ = false;
  bool secret_ = false;
  std::string key_;
};

}  // namespace rizizuze::channel
