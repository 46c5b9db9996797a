// The typed remote-control calls: one rclone endpoint each.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <nlohmann/json.hpp>
#include <set>

#include "sidecar/json_strict.h"
#include "sidecar/list_reader.h"
#include "sidecar/rc_client.h"
#include "telemetry/log.h"

namespace quorvane::sidecar {
namespace {

using nlohmann::json;

constexpr std::string_view kTarget = "quorvane_lib::sidecar::rc_client";

// Content hashes both sides may offer, best first.
constexpr std::string_view kHashPreference[] = {"quickxor", "sha256", "sha1", "md5",
                                                "blake3",   "xxh128", "xxh3", "crc32"};

// Folds hash names so that spellings such as "SHA1" and "sha1" compare equal. The lambda takes an
// unsigned char because std::tolower is undefined for negative values, which non-ASCII bytes
// become where char is signed.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Sets _config, rclone's per-call override of its global options, only when a value is given;
// otherwise the key stays absent and the worker's own settings apply. The JSON goes out as it is,
// with no check that it is an object, unlike in sync_files_async and move_folder_async.
void add_config(json& params, const RcClient::Config& config) {
  if (config.has_value()) params["_config"] = *config;
}

json fs_remote(const std::string& fs, const std::string& remote, const RcClient::Config& config) {
  // nlohmann turns a list of two-element lists that start with strings into an object, so this is
  // {"fs": ..., "remote": ...} and not an array. An empty remote stands for the root of fs, which
  // list_files_from relies on.
  json p = {{"fs", fs}, {"remote", remote}};
  add_config(p, config);
  return p;
}

// Wraps a record decoder so call_with can fill `out`.
template <class T, class F>
RcClient::Decode into(T& out, F decoder) {
  // `out` is held by reference, so the decoder may run only while the caller's variable lives; the
  // callers here pass a local and read it after the call has returned. When decoding fails, `out`
  // is not assigned.
  return [&out, decoder](const json& j) -> Result<void, std::string> {
    auto r = decoder(j);
    if (!r) return err(std::move(r).error());
    out = std::move(r).value();
    return ok();
  };
}

// _async makes rclone answer at once with a jobid instead of holding the request open until the
// transfer ends, and start_job needs that answer. _group names the statistics group the job is
// counted in, the same name core_stats takes to read it back.
json transfer_params(const std::string& src_fs, const std::string& src_remote,
                     const std::string& dst_fs, const std::string& dst_remote,
                     const std::optional<std::string>& group, const RcClient::Config& config) {
  json p = {{"srcFs", src_fs},
            {"srcRemote", src_remote},
            {"dstFs", dst_fs},
            {"dstRemote", dst_remote},
            {"_async", true}};
  if (group) p["_group"] = *group;
  add_config(p, config);
  return p;
}

// Shorter parameter values ("true", "1") are not secrets, and replacing them
// would garble the message.
constexpr std::size_t kMinScrubbedLength = 4;

// Replaces every occurrence of `secret` in `text`.
void scrub(std::string& text, std::string_view secret) {
  // find matches an empty string at each position, so without this return the loop below would
  // insert markers without end.
  if (secret.empty()) return;
  // 10 is the length of "<redacted>". The search resumes behind the marker just written, so a
  // secret that occurs inside the marker, such as "redacted", is not found there again and
  // replaced forever.
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 10)) {
    text.replace(pos, secret.size(), "<redacted>");
  }
}

}  // namespace

Result<void, RcError> RcClient::noop() const { return call_void("rc/noop", json::object()); }

// With a group the counters are that group's alone; without one rclone answers with the totals
// over its groups.
Result<RcStats, RcError> RcClient::core_stats(const std::optional<std::string>& group) const {
  json p = json::object();
  if (group) p["group"] = *group;
  RcStats out;
  auto r = call_with("core/stats", p, into(out, decode_rc_stats));
  if (!r) return err(std::move(r).error());
  return out;
}

// Compares the generation stored in the job with that of the worker now running. Job 7 from
// generation 3 is refused once generation 4 runs, even if the new worker has a job 7 of its own.
// It sends no request.
Result<void, RcError> RcClient::check_generation(JobId job) const {
  const std::uint64_t current = link_->generation();
  if (job.generation == current) return ok();
  return err(RcError::stale_job(
      fmt::format("job {} was started by rclone worker generation {}, but generation {} is running",
                  job.id, job.generation, current)));
}

Result<JobInfo, RcError> RcClient::job_status(JobId job) const {
  if (auto g = check_generation(job); !g) return err(std::move(g).error());
  JobInfo out;
  auto r = call_with("job/status", json{{"jobid", job.id}}, into(out, decode_job_info));
  // A restart while the request was out means the answer may be another job's.
  if (auto g = check_generation(job); !g) return err(std::move(g).error());
  // Looked at only after the second check, so a request that failed because the worker was
  // restarted is reported as StaleJob and not as a Connection error.
  if (!r) return err(std::move(r).error());
  return out;
}

// The check comes before the request because the bare number, sent to a newer worker, could stop
// an unrelated job.
Result<void, RcError> RcClient::job_stop(JobId job) const {
  if (auto g = check_generation(job); !g) return err(std::move(g).error());
  return call_void("job/stop", json{{"jobid", job.id}});
}

// An object that does not exist is a success holding nullopt, since rclone answers with a null
// item for it; an error means that the call itself failed or its answer could not be decoded.
Result<std::optional<ListItem>, RcError> RcClient::stat(const std::string& fs,
                                                        const std::string& remote,
                                                        const Config& config) const {
  std::optional<ListItem> out;
  auto r = call_with("operations/stat", fs_remote(fs, remote, config), into(out, resp::item));
  if (!r) return err(std::move(r).error());
  return out;
}

Result<std::optional<ListItem>, RcError> RcClient::stat_with_hashes(
    const std::string& fs, const std::string& remote, const Config& config,
    const std::optional<std::string>& hash_type) const {
  json p = fs_remote(fs, remote, config);
  p["opt"] = {{"showHash", true}};
  // Without a type rclone reads the whole file once per algorithm it knows.
  if (hash_type) p["opt"]["hashTypes"] = json::array({*hash_type});
  std::optional<ListItem> out;
  auto r = call_with("operations/stat", p, into(out, resp::item));
  if (!r) return err(std::move(r).error());
  return out;
}

Result<std::vector<ListItem>, RcError> RcClient::list_dir(const std::string& fs,
                                                          const std::string& remote,
                                                          const Config& config) const {
  std::vector<ListItem> out;
  auto r = call_with("operations/list", fs_remote(fs, remote, config), into(out, resp::list));
  if (!r) return err(std::move(r).error());
  return out;
}

// Shared by list_recursive and list_files_from. Entries are put into `items` through the callbacks
// in `streamed` while post_and_decode handles the answer, so a large listing need not exist as a
// full JSON tree beside the finished records. The final decoder then checks the rest of the answer
// and decides whether `items` may be returned. The callbacks refer to locals of this method and
// must not outlive the call.
Result<std::vector<ListItem>, RcError> RcClient::list_in_one_request(const json& params) const {
  static constexpr std::string_view kListPath[] = {"list"};
  // About the shortest entry rclone writes:
  // {"Path":"a","Name":"a","Size":0,"ModTime":"2006-01-02T15:04:05Z","IsDir":false},
  static constexpr std::size_t kShortestListEntry = 80;
  // Entries are decoded as the parser completes each one; a bad one is
  // reported as a listing decoded after the whole answer would report it.
  std::vector<ListItem> items;
  std::optional<std::string> entry_error;
  Streamed streamed{kListPath,
                    [&](json& element, std::size_t index) {
                      // The first bad entry decides the error, so those after it are skipped. If
                      // entries 3 and 9 are both malformed, the message names list[3], as decoding
                      // the array in order would.
                      if (entry_error) return;
                      auto item = decode_list_item_at(element, fmt::format("list[{}]", index));
                      if (!item) {
                        entry_error = std::move(item).error();
                        // A listing is returned whole or not at all; the entries decoded so far
                        // are dropped at once, since the call will fail.
                        items.clear();
                        return;
                      }
                      items.push_back(std::move(item).value());
                    },
                    [&](std::size_t body_bytes) {
                      // Room for as many entries as the answer can hold, so
                      // the records are placed once instead of moved at every
                      // growth of the list; room never used is never touched.
                      // Room that cannot be had is grown into as before.
                      try {
                        // A body of 8,000,000 bytes reserves room for 100,000 records. This
                        // affects speed only: if the entries are shorter than assumed, push_back
                        // still grows the vector.
                        items.reserve(body_bytes / kShortestListEntry);
                      } catch (const std::exception&) {
                      }
                    },
                    [&](std::string_view body) { return list_reader::read_listing(body, items); }};
  auto r = post_and_decode(
      "operations/list", params, &streamed,
      [&](const json& j) -> Result<void, std::string> {
        // What is left of the answer: its shape is still checked.
        auto shape = resp::list(j);
        // A fault in the outer shape, such as a missing "list", is reported ahead of a bad entry.
        // The list returned by resp::list is not used, because the records are already in `items`.
        if (!shape) return err(std::move(shape).error());
        if (entry_error) return err(*entry_error);
        return ok();
      },
      options_.listing_timeout);
  if (!r) return err(std::move(r).error());
  return items;
}

// Without a hash type the listing carries no hashes at all, unlike stat_with_hashes, which then
// asks for all of them. Hashing a whole tree can mean reading each file in it, so it happens only
// for a named algorithm.
Result<std::vector<ListItem>, RcError> RcClient::list_recursive(
    const std::string& fs, const std::string& remote, const Config& config,
    const std::optional<std::string>& hash_type) const {
  json p = fs_remote(fs, remote, config);
  p["opt"] = {{"recurse", true}, {"noMimeType", true}};
  if (hash_type) {
    p["opt"]["showHash"] = true;
    p["opt"]["hashTypes"] = json::array({*hash_type});
  }
  return list_in_one_request(p);
}

// Returns the names as rclone spells them, in its order; a remote that reports no "Hashes" key
// gives an empty list and not an error. negotiate_hash_type folds the case before comparing.
Result<std::vector<std::string>, RcError> RcClient::fsinfo_hashes(const std::string& fs,
                                                                  const Config& config) const {
  json p = {{"fs", fs}};
  add_config(p, config);
  std::vector<std::string> out;
  auto r = call_with("operations/fsinfo", p, into(out, resp::fsinfo_hashes));
  if (!r) return err(std::move(r).error());
  return out;
}

// Finds the best hash both remotes can supply. If one offers md5 and sha1 and the other SHA1, MD5
// and crc32, the result is "sha1", because it stands before md5 in kHashPreference. No common name
// is a success holding nullopt; an error means that one of the two remotes could not be asked.
Result<std::optional<std::string>, RcError> RcClient::negotiate_hash_type(
    const std::string& fs_a, const Config& config_a, const std::string& fs_b,
    const Config& config_b) const {
  auto a = fsinfo_hashes(fs_a, config_a);
  if (!a) return err(std::move(a).error());
  auto b = fsinfo_hashes(fs_b, config_b);
  if (!b) return err(std::move(b).error());
  std::set<std::string> set_a, set_b;
  for (const auto& h : *a) set_a.insert(ascii_lower(h));
  for (const auto& h : *b) set_b.insert(ascii_lower(h));
  for (std::string_view name : kHashPreference) {
    const std::string n(name);
    // The name returned is the lower-case one from kHashPreference, whatever spelling the remotes
    // used.
    if (set_a.count(n) != 0 && set_b.count(n) != 0) return std::optional<std::string>(n);
  }
  return std::optional<std::string>();
}

// hashsumfile_ holds 0 for not yet known, 1 for supported and 2 for not supported. The first
// successful rc/list settles it and later calls send nothing. Threads that arrive together while
// it is 0 may each send the query, which costs a request but needs no lock.
bool RcClient::hashsumfile_supported() const {
  const int known = hashsumfile_.load(std::memory_order_acquire);
  if (known != 0) return known == 1;
  auto listed = call("rc/list", json::object());
  // The failure is not stored, so one lost request does not tie this client to the slower path;
  // this caller simply gets the fallback.
  if (!listed) return false;  // ask again next time
  bool found = false;
  if (auto it = listed->find("commands"); it != listed->end() && it->is_array()) {
    for (const auto& c : *it) {
      // is_object must come first, because json::value throws when called on anything but an
      // object. An entry without a Path compares as an empty string and is passed over.
      if (c.is_object() && c.value("Path", std::string()) == "operations/hashsumfile") {
        found = true;
        break;
      }
    }
  }
  hashsumfile_.store(found ? 1 : 2, std::memory_order_release);
  return found;
}

// Gets one hash of one file, through operations/hashsumfile where the worker has it and otherwise
// through operations/stat limited to that algorithm. Callers see the same result type either way
// and need not know which path was taken.
Result<std::string, RcError> RcClient::hashsum_file(const std::string& fs,
                                                    const std::string& remote,
                                                    const std::string& hash_type,
                                                    const Config& config) const {
  if (hashsumfile_supported()) {
    json p = fs_remote(fs, remote, config);
    p["hashType"] = hash_type;
    std::string out;
    auto r = call_with("operations/hashsumfile", p, into(out, resp::hash));
    if (!r) return err(std::move(r).error());
    return out;
  }
  // Workers without that endpoint compute the one hash through stat.
  json p = fs_remote(fs, remote, config);
  p["opt"] = {{"showHash", true}, {"hashTypes", json::array({hash_type})}};
  // The decoder below has three outcomes: `missing` is set, `hash` is filled, or an error is
  // returned. A null item is kept apart from a decode error so that an absent file becomes an Api
  // error and not a Parse error.
  std::optional<std::string> hash;
  bool missing = false;
  auto r = call_with("operations/stat", p, [&](const json& j) -> Result<void, std::string> {
    auto item = resp::item(j);
    if (!item) return err(std::move(item).error());
    if (!item->has_value()) {
      missing = true;
      return ok();
    }
    // rclone may spell the key in Hashes differently from the requested name, so both sides are
    // folded before they are compared.
    const std::string wanted = ascii_lower(hash_type);
    for (const auto& [name, value] : (*item)->hashes) {
      if (ascii_lower(name) == wanted) {
        hash = value;
        return ok();
      }
    }
    return err(fmt::format("no `{}` hash in ListItem at item.Hashes", hash_type));
  });
  if (!r) return err(std::move(r).error());
  if (missing) return err(RcError::api(fmt::format("object not found: {}", remote)));
  // Dereferencing is valid here: the decoder succeeds without `missing` only after it has filled
  // `hash`.
  return *hash;
}

// Starts an asynchronous call and ties its id to the worker that issued it. The params must carry
// _async, or the answer has no jobid to decode.
Result<JobId, RcError> RcClient::start_job(std::string_view endpoint, const json& params) const {
  // Read before the request is sent. Read afterwards, a restart in between would label the old
  // worker's id with the new generation, and check_generation would then accept it.
  const std::uint64_t generation = link_->generation();
  std::uint64_t id = 0;
  auto r = call_with(endpoint, params, into(id, resp::jobid));
  if (!r) return err(std::move(r).error());
  // With generation 3 before and 4 after, it is unclear which worker gave out the id, so the job
  // is refused instead of being returned with a guess.
  if (link_->generation() != generation) {
    return err(RcError::stale_job(
        fmt::format("the rclone worker was restarted while job {} was being started", id)));
  }
  return JobId{id, generation};
}

Result<JobId, RcError> RcClient::copy_file_async(const std::string& src_fs,
                                                 const std::string& src_remote,
                                                 const std::string& dst_fs,
                                                 const std::string& dst_remote,
                                                 const std::optional<std::string>& group,
                                                 const Config& config) const {
  return start_job("operations/copyfile",
                   transfer_params(src_fs, src_remote, dst_fs, dst_remote, group, config));
}

Result<JobId, RcError> RcClient::move_file_async(const std::string& src_fs,
                                                 const std::string& src_remote,
                                                 const std::string& dst_fs,
                                                 const std::string& dst_remote,
                                                 const std::optional<std::string>& group,
                                                 const Config& config) const {
  return start_job("operations/movefile",
                   transfer_params(src_fs, src_remote, dst_fs, dst_remote, group, config));
}

namespace {

// A file list read as written: "FilesFrom" would drop names that start with
// "#" or ";" and trim spaces around them.
json files_from_filter(const std::string& files_from) {
  // The array holds the path of the list file, not the names to transfer; rclone opens that file
  // itself, so it must be readable by the worker.
  return json{{"FilesFromRaw", json::array({files_from})}};
}

}  // namespace

// The endpoint picks the operation, while the file list limits it to the named files. The rest
// matches the other asynchronous calls: the result is a job to be followed with job_status.
Result<JobId, RcError> RcClient::sync_files_async(std::string_view endpoint,
                                                  const std::string& src_fs,
                                                  const std::string& dst_fs,
                                                  const std::string& files_from,
                                                  const std::optional<std::string>& group,
                                                  const Config& config) const {
  json p = {{"srcFs", src_fs}, {"dstFs", dst_fs}, {"_async", true}};
  if (group) p["_group"] = *group;
  p["_filter"] = files_from_filter(files_from);
  // Starts from a copy of the caller's options, or from an empty object if there are none or they
  // are not an object, since the key below can only be set on an object. NoTraverse is written
  // last and overrides the caller's own value.
  json c = config && config->is_object() ? *config : json::object();
  // Listing the whole destination to find a few files costs more than
  // looking each one up.
  c["NoTraverse"] = true;
  p["_config"] = std::move(c);
  return start_job(endpoint, p);
}

// Moves everything under src_fs, with no filter and no NoTraverse, so rclone can compare the two
// trees by listing them. A config that is not an object is left out.
Result<JobId, RcError> RcClient::move_folder_async(const std::string& src_fs,
                                                   const std::string& dst_fs,
                                                   const std::optional<std::string>& group,
                                                   const Config& config) const {
  json p = {{"srcFs", src_fs}, {"dstFs", dst_fs}, {"_async", true}};
  if (group) p["_group"] = *group;
  if (config && config->is_object()) p["_config"] = *config;
  return start_job("sync/move", p);
}

// Lists only the files named in files_from, relative to the root of fs. `lookup` changes how
// rclone finds them, not which ones are asked for.
Result<std::vector<ListItem>, RcError> RcClient::list_files_from(
    const std::string& fs, const std::string& files_from,
    const std::optional<std::string>& hash_type, const Config& config, NamedLookup lookup) const {
  json p = fs_remote(fs, "", config);
  p["opt"] = {{"recurse", true}, {"filesOnly", true}, {"noMimeType", true}};
  if (hash_type) {
    p["opt"]["showHash"] = true;
    p["opt"]["hashTypes"] = json::array({*hash_type});
  }
  p["_filter"] = files_from_filter(files_from);
  if (lookup == NamedLookup::EachFile) {
    // Keeps the options that fs_remote already placed in _config and adds NoTraverse, so each name
    // is looked up by itself. In the other mode _config stays as the caller gave it, and rclone
    // may walk the tree, which can be cheaper for a long list.
    json c = p.contains("_config") && p["_config"].is_object() ? p["_config"] : json::object();
    c["NoTraverse"] = true;
    p["_config"] = std::move(c);
  }
  return list_in_one_request(p);
}

// Goes to post_and_decode directly because the caller sets the time-out. Without _async the answer
// comes only after the deletion is done, and its content is ignored.
Result<void, RcError> RcClient::delete_file(const std::string& fs, const std::string& remote,
                                            const Config& config,
                                            const std::optional<std::string>& group,
                                            std::chrono::milliseconds timeout) const {
  json p = fs_remote(fs, remote, config);
  if (group) p["_group"] = *group;
  return post_and_decode(
      "operations/deletefile", p, nullptr,
      [](const json&) -> Result<void, std::string> { return ok(); }, timeout);
}

Result<std::vector<std::string>, RcError> RcClient::list_remotes() const {
  std::vector<std::string> out;
  auto r = call_with("config/listremotes", json::object(), into(out, resp::remotes));
  if (!r) return err(std::move(r).error());
  return out;
}

// On failure the kind of the error is kept and only its text is rewritten, with parameter values
// of at least kMinScrubbedLength bytes replaced. A four-character value is scrubbed, while "yes"
// stays readable.
Result<void, RcError> RcClient::create_remote(
    const std::string& name, const std::string& type,
    const std::map<std::string, std::string>& parameters) const {
  json params = json::object();
  for (const auto& [k, v] : parameters) params[k] = v;
  auto r = call("config/create", json{{"name", name}, {"type", type}, {"parameters", params}});
  if (r) return ok();
  // rclone may quote a rejected value in its message; none of them may reach
  // a log line or the page.
  RcError e = std::move(r).error();
  std::string text = e.text();
  for (const auto& [k, v] : parameters) {
    if (v.size() >= kMinScrubbedLength) scrub(text, v);
  }
  return err(RcError(e.kind(), std::move(text)));
}

Result<void, RcError> RcClient::clear_fs_cache() const {
  QV_INFO(kTarget, "Clearing rclone fs cache");
  return call_void("fscache/clear", json::object());
}

Result<void, RcError> RcClient::delete_remote(const std::string& name) const {
  return call_void("config/delete", json{{"name", name}});
}

// `rate` goes through unparsed in rclone's own notation, for example "10M" or "off", so a
// malformed rate shows up as an error from rclone.
Result<void, RcError> RcClient::set_bwlimit(const std::string& rate) const {
  return call_void("core/bwlimit", json{{"rate", rate}});
}

}  // namespace quorvane::sidecar
