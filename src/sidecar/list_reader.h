#pragma once
// A direct reader for the answers of operations/list. Internal to the sidecar
// module.
//
// A listing of 100,000 files is about 15 MB of JSON. Building a document node
// for every value and then copying the values out of it cost the no-change
// preview a third of a second after the worker had answered; this reader
// goes from the text straight to the records.

#include <string_view>
#include <vector>

#include "sidecar/rc_records.h"

namespace quorvane::sidecar::list_reader {

// Reads an answer of the shape rclone writes, {"list": [entry, ...]}, into
// `out`, with what the strict decoder would give for it. Anything it does not
// take for certain (a value of an unknown key that is an object or array, an
// escaped key, a number beyond 18 digits, any error) makes it return false,
// with `out` cleared: the caller then reads the answer with the strict parser,
// which names the fault exactly.
[[nodiscard]] bool read_listing(std::string_view body, std::vector<ListItem>& out);

}  // namespace quorvane::sidecar::list_reader
