# Sourced by ./run and ./test: installs the Debian packages the builds need,
# saying what it does. Only what is missing is installed, without the
# packages merely recommended (qemu-system-x86 recommends a prebuilt virtual
# machine firmware, which this project never uses: the q35 machine boots
# only our own build/host/qemu/firmware.fd).
FW_PACKAGES=(clang lld llvm libclang-rt-14-dev cmake ninja-build libgtest-dev libgmock-dev googletest
             libbenchmark-dev liblzma-dev xz-utils dpkg-dev debian-archive-keyring python3
             zlib1g-dev zbar-tools libzbar-dev libqrencode-dev unifont gdb
             qemu-system-x86)
# Real boot loaders under the emulator and on QEMU: a GRUB image made at test
# time with grub-mkstandalone.
FW_PACKAGES+=(grub-efi-amd64-bin grub-common)

fw_ensure_packages() {
  local missing=()
  for pkg in "${FW_PACKAGES[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    echo "setup: all build packages present"
    return 0
  fi
  echo "setup: installing missing packages: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: not root; install them with: sudo apt-get install ${missing[*]}" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q || { echo "setup: apt-get update failed; check the package sources" >&2; return 1; }
  apt-get install -y -q --no-install-recommends "${missing[@]}" ||
    { echo "setup: could not install ${missing[*]}" >&2; return 1; }
}

source "$(dirname "${BASH_SOURCE[0]}")/xz-source.sh"
source "$(dirname "${BASH_SOURCE[0]}")/kernel.sh"

# FW_JOBS=N bounds the parallel jobs on a shared machine.
fw_jobs() { echo "${FW_JOBS:-$(nproc 2>/dev/null || echo 2)}"; }
