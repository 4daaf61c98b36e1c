// The maker's tool: makes a minisign key pair for signing updates.
//
//   make_signing_key SECRET_KEY_FILE PUBLIC_KEY_FILE
//
// The secret key is written without a password, readable by its owner only, and never over an
// existing file; give it a password with `minisign -C -s SECRET_KEY_FILE`. The public key's
// second line is the value of "update_key" in config/app.json.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>

#include "minisign_keys.h"

namespace {

bool write_new(const std::string& path, const std::string& text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_signing_key SECRET_KEY_FILE PUBLIC_KEY_FILE\n";
    return 2;
  }
  namespace ms = wobbin::tools::minisign;
  ms::SecretKey key = ms::generate();
  if (!write_new(argv[1], ms::secret_key_file(key), 0600)) {
    std::cerr << "make_signing_key: cannot create " << argv[1] << " (it must not exist yet)\n";
    return 1;
  }
  if (!write_new(argv[2], ms::public_key_file(key), 0644)) {
    std::cerr << "make_signing_key: cannot create " << argv[2] << "\n";
    return 1;
  }
  std::cout << ms::public_key_line(key) << "\n";
  return 0;
}
