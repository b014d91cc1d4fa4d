// The debug lines' renderings of mappings and key lists, made by the
// interpreter's own printer (pprint and repr), password values masked.
//
// The mask stands bare in these renderings: an object whose printed form is
// kMaskText, not a quoted text. Every call needs the interpreter.
#pragma once

#include <pybind11/pybind11.h>

#include <span>
#include <string>

#include "channel/codec.h"

namespace rizizuze::channel::pretty {

// Imports the printer and makes the mask object. Start-up calls it once when
// DEBUG is on, so that no connection pays for the import; the functions below
// call it themselves when it has not run. Calling it again does nothing.
void prepare();

// An update for the sender's debug line: pprint.pformat of a masked copy,
// entries sorted by key, width 80.
std::string update_listing(std::span<const codec::Entry> entries);

// The store's keys in its order: pprint.pformat of the list of keys, those
// in masked (a set; null for none) shown as the mask.
std::string key_list(const pybind11::dict& store, pybind11::handle masked = {});

// A mapping on one line in its own order: repr of a masked copy (a dict).
std::string one_line(pybind11::handle mapping);

}  // namespace rizizuze::channel::pretty
