// The key/value store that one proxy connection shares with the proxy, and
// its two wire operations.
//
// The store is an interpreter dict: its keys keep the order in which they were
// first set, and its values are the proxy's texts, MAGICASK for asked keys, or
// whatever the session or the back end gave to send_data, unchanged. The same
// dict is what the back end sees as `shared` (see backend/bindings.cc).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "channel/connection.h"
#include "channel/masking.h"

namespace rizizuze {

// The sentinel that marks a key whose value is still to be asked. It never
// travels on the wire: asked keys travel as asked fields.
inline constexpr std::string_view MAGICASK =
    "UNLIKELYVALUEMAGICASPICONSTANTS3141592926ISUSEDTONOTIFYTHEVALUEMUSTBEASKED";

namespace channel {

// The result of a receive: always {true, ""}; failures are thrown instead.
struct StatusPair {
  bool ok = true;
  std::string error;
};

// True when value is a text equal to MAGICASK.
bool is_magicask(pybind11::handle value);

// MAGICASK as an interpreter text (one shared object per process).
pybind11::str magicask();

// Makes MAGICASK's text; the server calls it once before it forks, so that
// no session has to.
inline void prepare_magicask() { magicask(); }

// The session holds its store through a shared_ptr, and so does every
// interpreter object that shows it to the back end: the store lives as long
// as anyone holds it, also after the session has ended.
class AuthentifierSharedData {
 public:
  // Keeps conn (the same socket object as the session's; never closed here)
  // and fills the store with its 13 initial entries. Logs its debug line.
  explicit AuthentifierSharedData(Connection conn);
  AuthentifierSharedData(const AuthentifierSharedData&) = delete;
  AuthentifierSharedData& operator=(const AuthentifierSharedData&) = delete;

  // Stores every entry of data (a mapping with text keys), then sends them
  // as one packet: the 2-byte count, then the body, as two complete writes.
  // Throws SocketError on a failed write, Error for a key that is not text,
  // too long a key or value, more than 65535 entries, or text without a UTF-8
  // form; the store is updated in every case.
  void send_data(pybind11::handle data);

  // Takes in one packet, or several that arrived together, and merges their
  // fields into the store once, on success only. Throws
  // AuthentifierSocketClosed when the connection is gone, DecodeError for
  // invalid UTF-8. A call that begins inside a packet, after one that failed
  // there, logs none of the bytes it takes for keys and values, and its
  // errors name none of them.
  StatusPair receive_data();

  // The stored value, or def when the key is absent. An asked key yields
  // MAGICASK's text.
  pybind11::object get(std::string_view key, pybind11::object def = pybind11::none()) const;
  // The same for any key object, looked up as a dict looks it up (1 or
  // b"login" are simply absent); what hashing or comparing the key raises
  // passes through.
  pybind11::object get(pybind11::handle key, pybind11::object def) const;

  // True when the stored value equals MAGICASK.
  bool is_asked(std::string_view key) const;
  bool is_asked(pybind11::handle key) const;

  // The live store.
  pybind11::dict& shared() { return shared_; }
  const pybind11::dict& shared() const { return shared_; }

  const Connection& proxy_conx() const { return proxy_conx_; }

 private:
  const Connection proxy_conx_;
  pybind11::dict shared_;
  // Follows the framing of all that is read from the connection, across
  // receive calls.
  ChunkMasker masker_;
  // The keys stored by receive calls that began inside a packet (a set), null
  // until one does.
  pybind11::object unframed_keys_;
};

}  // namespace channel
}  // namespace rizizuze
