#include "channel/masking.h"

#include <algorithm>

#include "channel/wire_format.h"

namespace rizizuze::channel {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Works on unsigned values so that bytes from 0x80 up take the hex branch: 0xC3 becomes \xc3.
void append_escaped(std::string* out, std::string_view bytes, char quote) {
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (b == '\\' || b == static_cast<unsigned char>(quote)) {
      out->push_back('\\');
      out->push_back(c);
    } else if (b == '\t') {
      out->append("\\t");
    } else if (b == '\n') {
      out->append("\\n");
    } else if (b == '\r') {
      out->append("\\r");
    } else if (b >= 0x20 && b < 0x7F) {
      out->push_back(c);
    } else {
      out->append("\\x");
      out->push_back(kHex[b >> 4]);
      out->push_back(kHex[b & 0xF]);
    }
  }
}

std::string bytes_literal(std::string_view bytes) {
  const char quote = bytes.find('\'') != std::string_view::npos &&
                             bytes.find('"') == std::string_view::npos
                         ? '"'
                         : '\'';
  std::string out = "b";
  out.push_back(quote);
  append_escaped(&out, bytes, quote);
  out.push_back(quote);
  return out;
}

bool is_secret_key(std::string_view key) {
  return key == "password" || key == "target_password";
}

// An asked field has no value, so it ends with its key.
void ChunkMasker::end_key() {
  if (asked_) {
    end_field();
    return;
  }
  state_ = State::kValueLength;
  need_ = wire::kValueLengthWidth;
  number_ = 0;
}

// Requires fields_left_ to be at least 1. After the last field the next byte starts a new packet's
// count.
void ChunkMasker::end_field() {
  if (--fields_left_ == 0) {
    state_ = State::kCount;
    need_ = wire::kCountWidth;
  } else {
    state_ = State::kType;
    need_ = wire::kTypeWidth;
  }
  // A leftover value length would leak into the next number: after length 3, a count of 00 01
  // would read as 0x00030001.
  number_ = 0;
}

void ChunkMasker::follow(std::string_view chunk) { walk(chunk, nullptr); }

void ChunkMasker::walk(std::string_view chunk, std::vector<Run>* runs) {
  auto show = [runs](std::size_t begin, std::size_t size) {
    if (runs == nullptr) return;
    if (!runs->empty() && !runs->back().masked &&
        runs->back().begin + runs->back().size == begin) {
      runs->back().size += size;
    } else {
      runs->push_back(Run{begin, size, false});
    }
  };
  auto mask = [runs](std::size_t begin, std::size_t size) {
    if (runs != nullptr) runs->push_back(Run{begin, size, true});
  };
  std::size_t pos = 0;
  while (pos < chunk.size()) {
    const auto byte = static_cast<unsigned char>(chunk[pos]);
    switch (state_) {
      case State::kCount:
      case State::kValueLength:
        show(pos, 1);
        ++pos;
        number_ = (number_ << 8) | byte;
        if (--need_ > 0) break;
        if (state_ == State::kCount) {
          fields_left_ = number_;
          number_ = 0;
          if (fields_left_ == 0) {
            need_ = wire::kCountWidth;
          } else {
            state_ = State::kType;
            need_ = wire::kTypeWidth;
          }
        } else {
          secret_ = is_secret_key(key_);
          need_ = number_;
          if (need_ > 0) {
            state_ = State::kValue;
          } else {
            if (secret_) mask(pos, 0);
            end_field();
          }
        }
        break;
      case State::kType:
        show(pos, 1);
        ++pos;
        asked_ = byte == wire::kAskedField;
        state_ = State::kKeyLength;
        need_ = wire::kKeyLengthWidth;
        break;
      case State::kKeyLength:
        show(pos, 1);
        ++pos;
        key_.clear();
        need_ = byte;
        if (need_ == 0) {
          end_key();
        } else {
          state_ = State::kKey;
        }
        break;
      case State::kKey: {
        auto take = static_cast<std::size_t>(std::min<std::uint64_t>(need_, chunk.size() - pos));
        key_.append(chunk.substr(pos, take));
        show(pos, take);
        pos += take;
        need_ -= take;
        if (need_ == 0) end_key();
        break;
      }
      case State::kValue: {
        auto take = static_cast<std::size_t>(std::min<std::uint64_t>(need_, chunk.size() - pos));
        if (secret_) {
          mask(pos, take);
        } else {
          show(pos, take);
        }
        pos += take;
        need_ -= take;
        if (need_ == 0) end_field();
        break;
      }
    }
  }
}

std::string ChunkMasker::shown_form(std::string_view chunk) {
  std::vector<Run> runs;
  walk(chunk, &runs);

  // The quote follows the bytes that are shown, as a bytes literal would.
  bool single = false;
  bool dbl = false;
  for (const Run& run : runs) {
    if (run.masked) continue;
    std::string_view part = chunk.substr(run.begin, run.size);
    single = single || part.find('\'') != std::string_view::npos;
    dbl = dbl || part.find('"') != std::string_view::npos;
  }
  const char quote = single && !dbl ? '"' : '\'';

  std::string out;
  out.reserve(chunk.size() + 3);
  out.push_back('b');
  out.push_back(quote);
  for (const Run& run : runs) {
    if (run.masked) {
      out.append(kMaskText);
    } else {
      append_escaped(&out, chunk.substr(run.begin, run.size), quote);
    }
  }
  out.push_back(quote);
  return out;
}

}  // namespace rizizuze::channel
