// The installer of a product whose file names two other bundles of its maker as seeds, as
// product.json's "seedBundles" would: one below the home folder, one by its name alone (looked
// for where the installer installs). The shipped product names none; only the tests build this
// program, so that a run in a temporary HOME can install beside such bundles.
#include <csignal>
#include <string>
#include <vector>

#include "app/run_app.h"
#include "core/settings.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  kestrel::Settings settings = kestrel::product_settings();
  settings.seed_bundles = {"{home}/Applications/Tamrisk Other.app", "Tamrisk Third.app"};
  return kestrel::run_app(std::vector<std::string>(argv, argv + argc), settings, nullptr);
}
