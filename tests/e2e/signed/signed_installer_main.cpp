// The installer with the maker's feed keys taken from "$HOME/.kestrel-test-feed-keys" (one Base64
// key per line), and downgrades allowed when "$HOME/.kestrel-test-allow-downgrade" exists, so the
// end-to-end tests can choose them per run. Only the tests build this program; the shipped
// installer takes both from the product file and has no such seam.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/run_app.h"
#include "core/settings.h"

int main(int argc, char** argv) {
  kestrel::Settings settings = kestrel::product_settings();
  settings.feed_signing_keys.clear();
  if (const char* home = std::getenv("HOME")) {
    std::ifstream in(std::string(home) + "/.kestrel-test-feed-keys");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) {
        settings.feed_signing_keys.push_back(line);
      }
    }
  }
  if (const char* home = std::getenv("HOME")) {
    settings.allow_downgrade =
        std::ifstream(std::string(home) + "/.kestrel-test-allow-downgrade").good();
  }
  return kestrel::run_app(std::vector<std::string>(argv, argv + argc), settings, nullptr);
}
