# Sourced by tools/setup/packages.sh. The firmware images carry liblzma's
# LZMA1 decoder compiled from Debian's own xz-utils source package. It is
# fetched once with `apt-get source` into build/xz-source, through a private
# sources list and private apt state and cache directories, so the machine's
# apt configuration and package lists are never touched. The tree is never
# part of the repository. FW_XZ_SOURCE_DIR (a CMake cache variable) can
# point the firmware build at another unpacked xz-utils tree instead.

fw_fetch_xz_source() {
  local root="build/xz-source"
  if [ -d "$root/current/src/liblzma/lzma" ]; then
    echo "setup: xz-utils source present ($(readlink "$root/current"))"
    return 0
  fi
  if ! command -v dpkg-source >/dev/null; then
    echo "setup: dpkg-source missing (package dpkg-dev); the firmware images are built without LZMA" >&2
    return 1
  fi
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  if [ ! -r "$keyring" ]; then
    echo "setup: no Debian archive keyring at $keyring (package debian-archive-keyring);" \
         "the firmware images are built without LZMA" >&2
    return 1
  fi
  echo "setup: fetching Debian's xz-utils source for the firmware liblzma (private apt state in $root/apt)"
  local apt="$PWD/$root/apt"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources.list.d" "$root/fetch"
  echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main" >"$apt/sources.list"
  local options=(-o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
                 -o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/sources.list.d")
  if ! apt-get "${options[@]}" -q update >"$root/fetch.log" 2>&1 ||
     ! (cd "$root/fetch" && apt-get "${options[@]}" -q source xz-utils) >>"$root/fetch.log" 2>&1; then
    tail -n 5 "$root/fetch.log" >&2
    echo "setup: could not fetch the xz-utils source (log: $root/fetch.log); the firmware images are built" \
         "without LZMA. Set -DFW_XZ_SOURCE_DIR=<unpacked xz-utils> to use a tree you have." >&2
    return 1
  fi
  local tree
  tree="$(find "$root/fetch" -maxdepth 1 -type d -name 'xz-utils-*' | sort | tail -n 1)"
  if [ -z "$tree" ] || [ ! -d "$tree/src/liblzma/lzma" ]; then
    echo "setup: the fetched xz-utils source has no src/liblzma; the firmware images are built without LZMA" >&2
    return 1
  fi
  ln -sfn "fetch/$(basename "$tree")" "$root/current"
  echo "setup: xz-utils source in $tree"
}
