/*
 * Serves the embedded, Brotli-compressed asset table. lookup finds an entry by exact key and
 * decompresses it, content_type picks a MIME type, and serve tries up to four keys for a request
 * path and returns the first one that decodes.
 */
#include "app/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace wobbin::assets {

std::optional<std::string> lookup(std::span<const embedded::Entry> table, std::string_view key) {
  auto it = std::find_if(table.begin(), table.end(), [&](const embedded::Entry& e) { return e.key == key; });
  if (it == table.end()) return std::nullopt;
  // The buffer is sized to the entry's declared decompressed size, and a result of any other
  // length is refused.
  std::string out(it->size, '\0');
  size_t size = out.size();
  if (BrotliDecoderDecompress(it->stored_size, it->data, &size, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != out.size()) {
    return std::nullopt;
  }
  return out;
}

std::string content_type(std::string_view path, std::string_view bytes) {
  static constexpr std::string_view png_signature = "\x89PNG\r\n\x1a\n";
  // The PNG signature is checked before the extension, so PNG bytes stored under a .js key are
  // still typed image/png.
  if (bytes.substr(0, png_signature.size()) == png_signature) return "image/png";
  auto ends_with = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends_with(".html")) return "text/html";
  if (ends_with(".js")) return "text/javascript";
  if (ends_with(".css")) return "text/css";
  if (ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

Result<Asset> serve(std::span<const embedded::Entry> table, std::string_view path) {
  std::string p(path.starts_with('/') ? path.substr(1) : path);
  if (p.empty()) p = "index.html";
  // For "/shimeji" the keys tried are "/shimeji", "/shimeji.html", "/shimeji/index.html" and
  // "/index.html". An unknown path therefore gets the pet document, and a key whose data fails to
  // decode is passed over as well.
  const std::string candidates[] = {"/" + p, "/" + p + ".html", "/" + p + "/index.html", "/index.html"};
  for (const std::string& key : candidates) {
    if (auto bytes = lookup(table, key)) {
      // The type comes from the matched key, not from the request, so a fallback to index.html is
      // served as text/html.
      std::string type = content_type(key, *bytes);
      return Asset{std::move(*bytes), std::move(type)};
    }
  }
  return Error{"asset not found: " + p};
}

Result<Asset> serve(std::string_view path) { return serve(embedded::assets(), path); }

}  // namespace wobbin::assets
