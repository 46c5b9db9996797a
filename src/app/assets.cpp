/*
 * Answers page requests from the compressed table built into the program. A request path is
 * normalised by asset_key, looked up by exact match, and the entry found is decompressed into a
 * fresh string on each call. Unknown paths get the entry page and are marked as fallback, so the
 * caller can tell the two cases apart.
 */
#include "app/assets.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "telemetry/log.h"

namespace quorvane::app {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::app::assets";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const EmbeddedAsset* lookup(std::span<const EmbeddedAsset> table, std::string_view key) {
  auto it = std::find_if(table.begin(), table.end(),
                         [&](const EmbeddedAsset& entry) { return entry.path == key; });
  return it == table.end() ? nullptr : &*it;
}

Result<std::string> decompress(const EmbeddedAsset& entry) {
  std::string out(entry.uncompressed_size, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written. A stream
  // longer than the recorded size fails the decoder; a shorter one is caught by the size
  // comparison below.
  std::size_t decoded = out.size();
  const BrotliDecoderResult result = BrotliDecoderDecompress(
      entry.size, entry.data, &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS) {
    return err(fmt::format("embedded asset {} cannot be decompressed", entry.path));
  }
  if (decoded != entry.uncompressed_size) {
    return err(fmt::format("embedded asset {} decompressed to {} bytes instead of {}", entry.path,
                           decoded, entry.uncompressed_size));
  }
  return out;
}

}  // namespace

std::string asset_key(std::string_view request_path) {
  // Cut before decoding, so an escaped %3F stays in the key as a literal question mark. Without a
  // delimiter the position is npos and the whole path is kept.
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  std::string key;
  key.reserve(request_path.size() + 1);
  if (!request_path.starts_with('/')) key += '/';
  for (std::size_t i = 0; i < request_path.size(); ++i) {
    const char c = request_path[i];
    // Both digits must exist: a trailing "%4" is copied as it stands, as is an escape with non-hex
    // digits such as "%zz".
    if (c == '%' && i + 2 < request_path.size()) {
      const int hi = hex_value(request_path[i + 1]);
      const int lo = hex_value(request_path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%41" gives 4 * 16 + 1 = 65, the letter A. Decoded characters are not scanned again, so
        // "%2541" becomes "%41".
        key += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    key += c;
  }
  // An empty path, or one holding only a query, has become "/" by now and also gets the entry
  // page.
  if (key == "/") return std::string(kEntryPage);
  return key;
}

Result<Asset> find_asset(std::span<const EmbeddedAsset> table, std::string_view request_path) {
  const std::string key = asset_key(request_path);
  const EmbeddedAsset* entry = lookup(table, key);
  const bool fallback = entry == nullptr;
  if (fallback) {
    QV_WARN(kTarget, "Asset `{}` not found; fallback to index.html", key);
    entry = lookup(table, kEntryPage);
    if (entry == nullptr) return err(std::string("embedded assets hold no index.html"));
  }
  auto bytes = decompress(*entry);
  if (!bytes) return err(std::move(bytes).error());
  // The path is that of the entry served, so a fallback reports the entry page and not the
  // requested key.
  return Asset{std::string(entry->path), std::string(entry->content_type), std::move(bytes).value(),
               fallback};
}

Result<Asset> find_asset(std::string_view request_path) {
  return find_asset(embedded_assets(), request_path);
}

bool wants_content_security_policy(const Asset& asset) {
  return std::string_view(asset.content_type).starts_with("text/html");
}

}  // namespace quorvane::app
