// The server's one path to the system log, and the process-wide debug flag.
//
// Every line is one syslog call at LOG_INFO with the text passed as data; the
// level is the prefix of the text ("[INFO]: ", "[DEBUG]: ", ...). Debug lines
// are guarded by the caller with `if (DEBUG)` before anything is formatted.
// This header depends on nothing of the project and may be included anywhere.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace rizizuze {

// True only when the setting IsRIZIzuzeAuthDebug equals 1; set once at
// start-up, before the server runs, and only read afterwards.
extern bool DEBUG;

namespace log {

// Opens the system log with the identity "rizizuze-auth", LOG_PID, facility user.
void open();

// Writes one line (which may hold line feeds) at LOG_INFO.
void line(std::string_view text);

// Tests capture lines here instead of the system log; an empty function
// restores the system log.
void set_sink(std::function<void(std::string_view)> sink);

}  // namespace log
}  // namespace rizizuze
