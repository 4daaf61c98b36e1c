#include <cstdio>

#include "app/config.h"

int main() {
  auto config = wobbin::config::build_context();
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().message.c_str());
    return 1;
  }
  std::printf("%s %s\n", config->product_name.c_str(), config->version.c_str());
  return 0;
}
