// The app protocol's lookup in the embedded asset table.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/embedded.h"
#include "common/result.h"

namespace wobbin::assets {

struct Asset {
  std::string bytes;
  std::string content_type;
};

// One table entry's bytes, decompressed; none when the key is missing or the data is damaged.
std::optional<std::string> lookup(std::span<const embedded::Entry> table, std::string_view key);

// Answers a request path: the path itself, then with ".html", then with "/index.html", and last
// "index.html". Fails with "asset not found: {path}" only when even the last lookup fails.
Result<Asset> serve(std::span<const embedded::Entry> table, std::string_view path);
Result<Asset> serve(std::string_view path);

// The content type from the bytes' signature where it identifies a known kind, else from the
// path's extension.
std::string content_type(std::string_view path, std::string_view bytes);

}  // namespace wobbin::assets
