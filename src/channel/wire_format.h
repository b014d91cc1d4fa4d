// The authentifier packet, shared by the sender and the receiver.
//
// A packet is a 2-byte big-endian field count N followed by N fields, with no
// total length, terminator or padding. A field is a type byte, a 1-byte key
// length K and K bytes of UTF-8 key; a value field ('!') then carries a 4-byte
// big-endian value length V and V bytes of UTF-8 value, an asked field ('?')
// nothing more. A reader takes every type byte but '?' as a value field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace rizizuze::channel::wire {

inline constexpr std::uint8_t kValueField = 0x21;  // '!'
inline constexpr std::uint8_t kAskedField = 0x3F;  // '?'

inline constexpr std::size_t kCountWidth = 2;
inline constexpr std::size_t kTypeWidth = 1;
inline constexpr std::size_t kKeyLengthWidth = 1;
inline constexpr std::size_t kValueLengthWidth = 4;

inline constexpr std::size_t kMaxFields = 0xFFFF;
inline constexpr std::size_t kMaxKeyBytes = 0xFF;
inline constexpr std::uint64_t kMaxValueBytes = 0xFFFFFFFFu;

// One read from the proxy takes at most this many bytes.
inline constexpr std::size_t kMaxChunk = 65536;

inline void put_u16(char* out, std::uint16_t v) {
  out[0] = static_cast<char>(v >> 8);
  out[1] = static_cast<char>(v);
}

inline void put_u32(char* out, std::uint32_t v) {
  out[0] = static_cast<char>(v >> 24);
  out[1] = static_cast<char>(v >> 16);
  out[2] = static_cast<char>(v >> 8);
  out[3] = static_cast<char>(v);
}

inline std::uint16_t get_u16(const char* in) {
  auto b = reinterpret_cast<const unsigned char*>(in);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

inline std::uint32_t get_u32(const char* in) {
  auto b = reinterpret_cast<const unsigned char*>(in);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
         (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}

}  // namespace rizizuze::channel::wire
