// Keeps the values of password keys out of log lines.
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

namespace rizizuze::channel {

// The one mask text, the same in every line.
inline constexpr std::string_view kMaskText = "********";

// True for the keys whose values are never logged: password, target_password.
bool is_secret_key(std::string_view key);

// Follows the packet framing over the successive chunks of one receive call
// and renders each chunk for the chunk line: a bytes literal (b'...') in which
// the bytes of every password value are replaced by kMaskText. Contiguous
// masked bytes of one value in one chunk become one mask text; an empty
// password value that ends in the chunk shows as one mask text too. The quote
// is chosen from the bytes shown, so a masked value cannot sway it.
class ChunkMasker {
 public:
  ChunkMasker() = default;
  ChunkMasker(const ChunkMasker&) = delete;
  ChunkMasker& operator=(const ChunkMasker&) = delete;

  // Requires: chunk holds the bytes that follow, in the stream, every chunk
  // given before to this object.
  std::string shown_form(std::string_view chunk);

 private:
  enum class State { kCount, kType, kKeyLength, kKey, kValueLength, kValue };

  // A run of the chunk, shown or masked.
  struct Run {
    std::size_t begin;
    std::size_t size;
    bool masked;
  };

  void end_key();
  void end_field();

  State state_ = State::kCount;
  std::uint64_t need_ = 2;  // bytes left in the current element
  std::uint32_t number_ = 0;  // the count or length being assembled
  std::uint32_t fields_left_ = 0;
  bool asked_ = false;
  bool secret_ = false;
  std::string key_;
};

}  // namespace rizizuze::channel
