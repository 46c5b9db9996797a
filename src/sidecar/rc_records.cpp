/*
 * Turns rclone's JSON answers into typed records and back into JSON for list items. The read
 * functions walk an object through an ObjectReader and leave by a DecodeFailure at the first value
 * that does not fit; `guarded` turns that into an error result, so callers of the public decoders
 * get a message and not that exception. A path such as "list[3]" is handed down through nested
 * reads so that the message can say where the bad value is. The functions in `resp` unwrap the
 * outer object of an answer before reading what it holds.
 */
#include "sidecar/rc_records.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "sidecar/json_strict.h"

namespace quorvane::sidecar {
namespace {

using json_strict::DecodeFailure;
using json_strict::ObjectReader;
using nlohmann::json;

// `path` is where the object sits in the answer, used only for error messages; it is empty when
// the object is the whole document.
ListItem read_list_item(const json& j, std::string path) {
  ObjectReader r(j, "ListItem", std::move(path));
  ListItem item;
  item.path = r.string("Path");
  item.name = r.string("Name");
  // rclone writes "ID"; some backends' answers have been seen with "Id".
  for (std::string_view key : {"ID", "Id"}) {
    // A null counts as absent here, so {"ID": null, "Id": "x"} yields "x". The first key with a
    // real value wins, and with neither the id stays unset.
    if (const json* v = r.find(key); v != nullptr && !v->is_null()) {
      item.id = r.string_at(*v, key);
      break;
    }
  }
  // Signed, because rclone writes -1 for a size it does not know.
  item.size = r.i64("Size");
  // Listings ask the worker to leave MIME types out (nothing here reads them,
  // and working them out costs it a look at every name).
  if (const json* v = r.find("MimeType"); v != nullptr)
    item.mime_type = r.string_at(*v, "MimeType");
  item.mod_time = r.string("ModTime");
  item.is_dir = r.boolean("IsDir");
  // A missing "Hashes" leaves the map empty, but if the key is present it must hold an object;
  // null is refused too.
  if (const json* h = r.find("Hashes"); h != nullptr) {
    if (!h->is_object()) {
      r.fail(fmt::format("invalid type: {}, expected a map", json_strict::describe(*h)), "Hashes");
    }
    for (const auto& [name, value] : h->items()) {
      item.hashes.emplace(name, r.string_at(value, fmt::format("Hashes.{}", name)));
    }
  }
  return item;
}

RcTransfer read_transfer(const json& j, std::string path) {
  ObjectReader r(j, "RcTransfer", std::move(path));
  RcTransfer t;
  t.name = r.string("name");
  t.size = r.i64("size");
  t.bytes = r.u64("bytes");
  t.speed = r.f64("speed");
  const std::uint64_t pct = r.u64("percentage");
  // Checked before the narrowing below, where 256 would silently become 0. The limit is what the
  // field can hold, not 100: 255 passes and 256 fails.
  if (pct > 255) r.fail(fmt::format("invalid value: integer `{}`, expected u8", pct), "percentage");
  t.percentage = static_cast<std::uint8_t>(pct);
  return t;
}

RcStats read_stats(const json& j) {
  ObjectReader r(j, "RcStats", "");
  RcStats s;
  s.speed = r.f64("speed");
  s.bytes = r.u64("bytes");
  s.errors = r.u64("errors");
  s.transfers = r.u64("transfers");
  // Both a missing key and a null leave `transferring` at its default, since rclone omits the list
  // when nothing is being transferred.
  if (const json* list = r.find("transferring"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) {
      r.fail(fmt::format("invalid type: {}, expected a sequence", json_strict::describe(*list)),
             "transferring");
    }
    std::vector<RcTransfer> out;
    out.reserve(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
      out.push_back(read_transfer((*list)[i], fmt::format("transferring[{}]", i)));
    }
    s.transferring = std::move(out);
  }
  return s;
}

JobInfo read_job(const json& j) {
  ObjectReader r(j, "JobInfo", "");
  JobInfo info;
  info.id = r.u64("id");
  info.finished = r.boolean("finished");
  info.success = r.boolean("success");
  // Unlike "group" below, a null "error" is not treated as absent but handed to string_at.
  if (const json* e = r.find("error"); e != nullptr) info.error = r.string_at(*e, "error");
  info.duration = r.f64("duration");
  if (const json* g = r.find("group"); g != nullptr && !g->is_null()) {
    info.group = r.string_at(*g, "group");
  }
  return info;
}

// The index goes into the path, so a fault in the third element is reported under list[2] when the
// key is "list". One bad element fails the whole array.
std::vector<ListItem> read_list_array(const ObjectReader& r, const json& v, std::string_view key) {
  if (!v.is_array()) {
    r.fail(fmt::format("invalid type: {}, expected a sequence", json_strict::describe(v)), key);
  }
  std::vector<ListItem> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    out.push_back(read_list_item(v[i], fmt::format("{}[{}]", key, i)));
  }
  return out;
}

std::vector<std::string> read_string_array(const ObjectReader& r, const json& v,
                                           std::string_view key) {
  if (!v.is_array()) {
    r.fail(fmt::format("invalid type: {}, expected a sequence", json_strict::describe(v)), key);
  }
  std::vector<std::string> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    out.push_back(r.string_at(v[i], fmt::format("{}[{}]", key, i)));
  }
  return out;
}

// Catches DecodeFailure and nothing else, so an exception such as std::bad_alloc passes through to
// the caller. The value type of the Result is whatever `f` returns.
template <class F>
auto guarded(F&& f) -> Result<decltype(f()), std::string> {
  try {
    return f();
  } catch (const DecodeFailure& e) {
    return err(std::string(e.what()));
  }
}

}  // namespace

Result<ListItem, std::string> decode_list_item(const json& j) {
  return guarded([&] { return read_list_item(j, ""); });
}
// For an element decoded apart from its array, as the streamed listing does; given "list[5]", its
// messages match those of resp::list.
Result<ListItem, std::string> decode_list_item_at(const json& j, std::string path) {
  return guarded([&] { return read_list_item(j, std::move(path)); });
}
Result<RcTransfer, std::string> decode_rc_transfer(const json& j) {
  return guarded([&] { return read_transfer(j, ""); });
}
Result<RcStats, std::string> decode_rc_stats(const json& j) {
  return guarded([&] { return read_stats(j); });
}
Result<JobInfo, std::string> decode_job_info(const json& j) {
  return guarded([&] { return read_job(j); });
}

namespace resp {

Result<std::optional<ListItem>, DecodeError> item(const json& j) {
  // The return type is spelled out because one branch returns nullopt and the other a ListItem,
  // from which the lambda could not deduce a common type.
  return guarded([&]() -> std::optional<ListItem> {
    ObjectReader r(j, "Resp", "");
    const json* v = r.find("item");
    if (v == nullptr || v->is_null()) return std::nullopt;
    return read_list_item(*v, "item");
  });
}

// `list` itself is required: an answer without it is an error, while an empty array is a valid
// empty listing.
Result<std::vector<ListItem>, DecodeError> list(const json& j) {
  return guarded([&] {
    ObjectReader r(j, "Resp", "");
    return read_list_array(r, r.required("list"), "list");
  });
}

Result<std::vector<std::string>, DecodeError> remotes(const json& j) {
  return guarded([&] {
    ObjectReader r(j, "Resp", "");
    return read_string_array(r, r.required("remotes"), "remotes");
  });
}

Result<std::string, DecodeError> hash(const json& j) {
  return guarded([&] {
    ObjectReader r(j, "Resp", "");
    return r.string("hash");
  });
}

Result<std::uint64_t, DecodeError> jobid(const json& j) {
  return guarded([&] {
    ObjectReader r(j, "Resp", "");
    return r.u64("jobid");
  });
}

Result<std::vector<std::string>, DecodeError> fsinfo_hashes(const json& j) {
  return guarded([&]() -> std::vector<std::string> {
    ObjectReader r(j, "Resp", "");
    const json* v = r.find("Hashes");
    // Only a missing key means no hashes. A null goes on to read_string_array and is refused as
    // not being a sequence.
    if (v == nullptr) return {};
    return read_string_array(r, *v, "Hashes");
  });
}

}  // namespace resp

// nlohmann finds this by its name and signature when a ListItem is converted. ordered_json keeps
// the keys in the order they are set below, so reordering these lines changes the text written.
void to_json(nlohmann::ordered_json& j, const ListItem& item) {
  nlohmann::ordered_json hashes = nlohmann::ordered_json::object();
  for (const auto& [k, v] : item.hashes) hashes[k] = v;
  j = nlohmann::ordered_json::object();
  j["Path"] = item.path;
  j["Name"] = item.name;
  // An unset id is written as null instead of being left out, so the key is present in the output
  // either way.
  j["ID"] = item.id ? nlohmann::ordered_json(*item.id) : nlohmann::ordered_json(nullptr);
  j["Size"] = item.size;
  j["MimeType"] = item.mime_type;
  j["ModTime"] = item.mod_time;
  j["IsDir"] = item.is_dir;
  j["Hashes"] = std::move(hashes);
}

}  // namespace quorvane::sidecar
