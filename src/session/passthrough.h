// The session of one proxy connection: credentials, the login that names a
// computer, the login screen, the rules and the target selector, the target's
// connection data, then the keep-alive loop until the connection ends.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <string_view>

#include "backend/backend.h"
#include "channel/shared_data.h"
#include "channel/unique_fd.h"
#include "session/peer_address.h"

namespace rizizuze::session {

class ACLPassthrough {
 public:
  // How start() ended: the user refused, or the session served to its end.
  enum class Outcome { kRefused, kDone };

  // The points of start() that refuse a user, each with its fixed error
  // identifier. kNoRuleLogged and kNoRule are the two points of one refusal:
  // its log line and its text.
  enum class RefusalPoint {
    kComputerLoginWithoutPassword = 302,
    kComputerLoginFailed = 313,
    kComputerLoginNotAuthorized = 317,
    kComputerUnresolved = 323,
    kConnectionMatchFailed = 331,
    kNoConnectionMatched = 336,
    kScreenNotAllowed = 341,
    kUnknownUser = 353,
    kNoPasswordTyped = 373,
    kNoRuleLogged = 380,
    kNoRule = 381,
    kRulesFailed = 384,
  };

  // Takes ownership of conn, the accepted connection, and keeps addr, the peer
  // address of the same accept. Makes the connection's store on conn, then
  // the session's own back-end object, then reads the settings
  // AllowAuthenticateScreen and RDPRejectErrors, and logs the connection line
  // for a UNIX peer bound to a path longer than 2. Sends and receives nothing.
  // Throws the error of the first step that fails.
  ACLPassthrough(UniqueFd conn, PeerAddress addr);
  // Closes the proxy connection. The SIGUSR1 handler, once armed, stays
  // installed; after the session is gone it only logs its line.
  ~ACLPassthrough();
  ACLPassthrough(const ACLPassthrough&) = delete;
  ACLPassthrough& operator=(const ACLPassthrough&) = delete;

  // Has the proxy run its interactive target screen: sets data_to_send's
  // "module" to "interactive_target" (the caller's mapping keeps it), sends
  // the mapping as one packet and waits, without a time limit, for the answer.
  // Returns {false, "Connection closed by client"} unless the answer left
  // display_message equal to the text "True", else the receive's pair.
  channel::StatusPair interactive_target(pybind11::dict& data_to_send);

  // Waits for the proxy's next answer. Throws Error with the status text when
  // the receive reports failure, and whatever the receive throws.
  void receive_data();

  // Refuses the user with text (complete with its identifier): when
  // RDPRejectErrors equals 0, first has the proxy show the text and waits for
  // its answer; then sends the order to close. Logs nothing of its own.
  void send_error_user(std::string_view text);

  // One round of the target selector: the selector request and its answer,
  // then data_to_send and its answer. When proto_dest is still asked, the
  // stored login "device:account" becomes the target keys of the store,
  // without sending them. Throws Error when that login holds no ':'.
  void selector_target(pybind11::handle data_to_send);

  // A byte string decoded with encoding, undecodable bytes dropped; any other
  // value unchanged.
  static pybind11::object ensureUtf(pybind11::handle s, const char* encoding = "utf8");

  // The error identifier of a refusal point.
  static int get_linenumber(RefusalPoint point) { return static_cast<int>(point); }

  // The whole dialogue with the proxy, once per connection. Returns kRefused
  // after a refusal that ends it, kDone when the session has run to its close.
  // Errors that the dialogue does not handle leave it for the server's
  // handlers: SocketError, AuthentifierSocketClosed, any other Error, and
  // Interrupted or ExitRequest raised anywhere outside the guarded back-end
  // calls.
  Outcome start();

  // The SIGUSR1 handler from the second send of the connection data on:
  // calls kill() for SIGUSR1. frame is unused.
  void kill_handler(int signum, pybind11::handle frame);

  // Makes the interpreter object of the SIGUSR1 handler; the server calls it
  // once before it forks, so that no session has to.
  static void prepare_signal_handler();

  // Logs "[INFO]: Closing a connection" and closes the proxy connection; the
  // session's next wait, receive or send on it then fails. Never fails.
  void kill();

 private:
  // The three phases of start(), sharing its working values. The first two
  // return kRefused when a refusal ends the dialogue there.
  struct WorkingValues;
  Outcome check_credentials(WorkingValues& c);
  Outcome select_target(WorkingValues& c);
  void watch_session(WorkingValues& c);

  // The proxy connection and the store that refers to it, in one block: the
  // store object handed to the back end shares it (Backend::session_check),
  // so a store the back end keeps stays valid after the session, its
  // connection closed.
  struct Connection {
    explicit Connection(UniqueFd conn) : conx(std::move(conn)), shared(conx) {}
    UniqueFd conx;
    channel::AuthentifierSharedData shared;
  };
  std::shared_ptr<Connection> connection_;
  UniqueFd& proxy_conx_;
  const PeerAddress addr_;
  channel::AuthentifierSharedData& shared_;
  backend::Backend VorlixAuth_;
  const pybind11::object AllowAuthenticateScreen_;
  const pybind11::object RDPRejectErrors_;
};

}  // namespace rizizuze::session
