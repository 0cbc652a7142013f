# Sourced by tools/setup/packages.sh. The q35 Linux test boots a Debian
# kernel (package linux-image-amd64, a client of the firmware) from GRUB's
# memdisk. Only its vmlinuz is needed: the kernel package is downloaded
# once with `apt-get download` into build/kernel and unpacked there with
# dpkg-deb; nothing is installed on the machine and /boot is not touched.

fw_fetch_kernel() {
  local root="build/kernel"
  if [ -f "$root/vmlinuz" ]; then
    echo "setup: Debian kernel present ($(cat "$root/version" 2>/dev/null))"
    return 0
  fi
  # The meta package names the kernel package of the release.
  local package
  package="$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n 1)"
  if [ -z "$package" ]; then
    echo "setup: apt-cache does not know linux-image-amd64 (run apt-get update); no q35 Linux test image" >&2
    return 1
  fi
  echo "setup: downloading $package (for its vmlinuz only) into $root"
  mkdir -p "$root/download"
  if ! (cd "$root/download" && apt-get -q download "$package") >"$root/fetch.log" 2>&1; then
    tail -n 5 "$root/fetch.log" >&2
    echo "setup: could not download $package (log: $root/fetch.log); no q35 Linux test image" >&2
    return 1
  fi
  local deb
  deb="$(find "$root/download" -maxdepth 1 -name "${package}_*.deb" | sort | tail -n 1)"
  rm -rf "$root/unpacked"
  mkdir -p "$root/unpacked"
  if ! dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$root/unpacked" --wildcards './boot/vmlinuz-*'; then
    echo "setup: $deb holds no /boot/vmlinuz; no q35 Linux test image" >&2
    return 1
  fi
  cp "$(find "$root/unpacked/boot" -name 'vmlinuz-*' | head -n 1)" "$root/vmlinuz"
  echo "$package" >"$root/version"
  rm -rf "$root/unpacked" "$root/download"
  echo "setup: kernel $package in $root/vmlinuz"
}
