#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demo and the benchmarks need.
# Idempotent: packages already present are left alone, and apt-get update runs only when
# something is missing. Uses sudo only when not already root.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev
  # libFuzzer builds (tests/fuzz): clang 16 is the first that compiles libstdc++'s <expected>
  clang-16 libclang-rt-16-dev
  # static analysis (scripts/tidy.sh): the same clang 16, for the same reason
  clang-tidy-16
  # libraries
  libcurl4-openssl-dev libidn2-dev libssl-dev libyaml-cpp-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  zlib1g-dev libbrotli-dev brotli libzstd-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  libgtest-dev libgmock-dev
  # archive tool shipped beside the executable
  p7zip-full
  # the desktop's proxy settings: GIO's resolvers, the GNOME settings schema, and PAC scripts
  # (without the webkit plugin libproxy answers every PAC with DIRECT); dbus-run-session gives the
  # tests a session bus for glib-pacrunner
  glib-networking gsettings-desktop-schemas libproxy1-plugin-webkit dbus
  # asks GSS-API whether a Kerberos ticket exists before offering a proxy Negotiate
  libkrb5-dev
  # test servers and tools
  nginx-light python3 openssl ca-certificates tinyproxy curl wget aria2 util-linux iproute2
  # the real window, the page build and its browser tests
  xvfb xauth x11-utils imagemagick chromium fonts-dejavu-core
  # the window read over AT-SPI, as a screen reader reads it (tests/e2e/window/atspi_window.py)
  at-spi2-core python3-pyatspi dbus-daemon
  # the page's Japanese screens and their test (the shipped font has no CJK glyphs)
  fonts-ipafont-gothic
  # renders the page's SVG pictures to PNG (page/scripts/render-assets.sh)
  librsvg2-bin
  # benchmarks
  hyperfine time
)

# The machine image ships Node.js with its own npm; Debian's npm would conflict with it.
if ! command -v npm >/dev/null 2>&1; then packages+=(nodejs npm); fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages present"
else
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# nginx-light starts a system service on install; the tests run their own instances.
if command -v systemctl >/dev/null 2>&1; then
  "${sudo_cmd[@]}" systemctl disable --now nginx >/dev/null 2>&1 || true
fi
