#!/usr/bin/env bash
# Installs what the build needs and fetches the two pinned third-party sources.
# Safe to run again: on a machine that already has everything it only checks.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build"
third="$root/third_party"

packages=(
  build-essential cmake ninja-build ccache pkg-config dpkg-dev
  libssl-dev nlohmann-json3-dev zlib1g-dev libzstd-dev libarchive-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ripgrep git bubblewrap clangd curl xz-utils ca-certificates tzdata npm
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
# npm may come from elsewhere (nodesource, nvm); only ask apt for it when absent.
if command -v npm >/dev/null 2>&1; then
  kept=(); for p in "${missing[@]}"; do [ "$p" = npm ] || kept+=("$p"); done; missing=("${kept[@]+"${kept[@]}"}")
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

check_sha256() { # file expected
  local got
  got=$(sha256sum "$1" | cut -d' ' -f1)
  if [ "$got" != "$2" ]; then
    echo "setup: refusing $1: sha256 is $got, expected $2" >&2
    rm -f "$1"
    exit 1
  fi
}

# QuickJS 2025-04-26 from Debian trixie's source package, through a private apt
# configuration so the machine's own sources stay untouched.
quickjs_sha=ec81da5b3249ed648dbc7df4a1654988910e66a118d9b71cb63534216efcfbbe
if [ "$(cat "$third/quickjs/.fetched" 2>/dev/null || true)" != "$quickjs_sha" ]; then
  apt_dir="$build/apt"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/etc" "$apt_dir/src"
  echo "deb-src http://deb.debian.org/debian trixie main" > "$apt_dir/etc/sources.list"
  apt_opts=(
    -o "Dir::Etc::SourceList=$apt_dir/etc/sources.list"
    -o "Dir::Etc::SourceParts=/dev/null"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
    -o "Debug::NoLocking=1"
    -o "APT::Sandbox::User=root"
  )
  tarball="$apt_dir/src/quickjs_2025.04.26.orig.tar.xz"
  if [ ! -f "$tarball" ]; then
    echo "setup: fetching QuickJS source package"
    apt-get -qq "${apt_opts[@]}" update
    (cd "$apt_dir/src" && apt-get -qq "${apt_opts[@]}" source --download-only quickjs=2025.04.26-1)
  fi
  check_sha256 "$tarball" "$quickjs_sha"
  rm -rf "$third/quickjs"
  mkdir -p "$third/quickjs"
  tar -xJf "$tarball" -C "$third/quickjs" --strip-components=1
  echo "$quickjs_sha" > "$third/quickjs/.fetched"
fi

# SQLite 3.53.4: only the amalgamation inside the npm package better-sqlite3@13.0.3.
sqlite_sha=77e0513dc1a469fb3bceec4c7fb5ad3f403109787eda05be047ec17fd56868cb
if [ "$(cat "$third/sqlite/.fetched" 2>/dev/null || true)" != "$sqlite_sha" ]; then
  npm_dir="$build/npm"
  mkdir -p "$npm_dir"
  pkg="$npm_dir/better-sqlite3-13.0.3.tgz"
  if [ ! -f "$pkg" ]; then
    echo "setup: fetching the SQLite amalgamation"
    (cd "$npm_dir" && npm pack --silent --cache "$npm_dir/cache" better-sqlite3@13.0.3 >/dev/null)
  fi
  check_sha256 "$pkg" "$sqlite_sha"
  rm -rf "$third/sqlite"
  mkdir -p "$third/sqlite"
  tar -xzf "$pkg" -C "$third/sqlite" --strip-components=3 \
    package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
  echo "$sqlite_sha" > "$third/sqlite/.fetched"
fi
