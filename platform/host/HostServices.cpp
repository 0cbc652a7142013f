/*
 * Gives firmware on the simulated machine its console, files, disks, clock, memory protection and
 * way out, by means of Linux calls. StartHostServices() opens what the run settings name and fills
 * the file-scope state; firmware then reaches the functions through Table, and StopHostServices()
 * closes the descriptors and restores the terminal. Files are passed as slot handles into a fixed
 * table, not as raw descriptors. Exit() records the result in RunEnd before it leaves through the
 * harness's handler, so HostRunResult() can report it afterwards. The state is shared by the whole
 * process, so one run is active at a time.
 */
#include "platform/host/HostServices.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/host/PngFile.h"

#include "support/cpu/host/SimMachine.h"
#include "uefi/protocol/SimpleFileSystem.h"

namespace hostglue {
namespace {

// Everything below is set before the foundation is entered and read by the
// services, which firmware calls at any task priority and from the timer
// tick: no service allocates, except under sim::TickMask.
HostRunSettings Settings;
HostRunEnd RunEnd;
// Exit() calls this with ExitContext to get back to the harness; when it is null, Exit() ends the
// process instead.
void (*ExitHandler)(void*) = nullptr;
void* ExitContext = nullptr;
// Half-open range: ProtectRange() changes pages only when the request lies wholly inside it.
uint64_t ArenaStart = 0, ArenaEnd = 0;
std::u16string AppName16, LoadOptions16;
// Next byte of Settings.Input to hand out; ReadTerminal() moves it and ScriptedInputIdle()
// compares it with the end.
size_t InputCursor = 0;
// SavedTerminal is restored only while this is true, that is, after the raw settings were really
// applied.
bool TerminalRaw = false;
termios SavedTerminal{};

// Open host files; a handle is the slot index + 1.
constexpr size_t kMaxFiles = 64;
// An Fd below zero marks a free slot, which is what Keep() looks for.
struct FileSlot {
  int Fd = -1;
};
FileSlot Files[kMaxFiles];
// The folders and files the emulator opened for the run (0: none); they
// stay open for the whole run.
HOST_FILE AppDirectory = 0;
HOST_FILE VariableFile = 0;
// The frames saved for --screens.
std::vector<std::string> Frames;
std::string FrameFailure;
// The disk images of the run, with their names.
std::vector<HOST_DISK> Disks;
// Owns the characters that HOST_DISK::Name points to, so it has to live as long as the entries in
// Disks.
std::vector<std::u16string> DiskNames;

std::u16string Utf16(const std::string& text) {
  // Bytes above 0x7F are taken as Latin-1: arguments here are ASCII in
  // practice, and UCS-2 cannot carry every UTF-8 sequence anyway.
  std::u16string out;
  // Going through unsigned char avoids sign extension: byte 0xE9 becomes U+00E9, not 0xFFE9.
  for (unsigned char c : text) out.push_back(static_cast<char16_t>(c));
  return out;
}

// Returns -1 for handle 0, a handle past the table and a closed slot alike, so callers need a
// single check.
int FileAt(HOST_FILE handle) {
  if (handle == 0 || handle > kMaxFiles) return -1;
  return Files[handle - 1].Fd;
}

// Takes the lowest free slot and returns its index + 1. A result of 0 means the table is full; the
// descriptor then still belongs to the caller, who has to close it.
HOST_FILE Keep(int fd) {
  for (size_t i = 0; i < kMaxFiles; ++i) {
    if (Files[i].Fd < 0) {
      Files[i].Fd = fd;
      return i + 1;
    }
  }
  return 0;
}

UINT64 EFIAPI MonotonicNanoseconds() { return sim::HostNanoseconds(); }

EFI_STATUS EFIAPI GetWallTime(EFI_TIME* time) {
  if (time == nullptr) return EFI_INVALID_PARAMETER;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm parts{};
  gmtime_r(&now.tv_sec, &parts);
  *time = {};
  // The C library counts years from 1900 and months from 0, while EFI_TIME holds the full year and
  // months 1 to 12, so January goes from 0 to 1.
  time->Year = static_cast<UINT16>(parts.tm_year + 1900);
  time->Month = static_cast<UINT8>(parts.tm_mon + 1);
  time->Day = static_cast<UINT8>(parts.tm_mday);
  time->Hour = static_cast<UINT8>(parts.tm_hour);
  time->Minute = static_cast<UINT8>(parts.tm_min);
  time->Second = static_cast<UINT8>(parts.tm_sec);
  time->Nanosecond = static_cast<UINT32>(now.tv_nsec);
  time->TimeZone = 0;  // UTC
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI WriteTerminal(const VOID* bytes, UINTN count) {
  if (bytes == nullptr && count != 0) return EFI_INVALID_PARAMETER;
  if (Settings.Terminal) {
    // The callback is ordinary host code that may allocate, so the tick is held off until it
    // returns.
    sim::TickMask mask;
    Settings.Terminal(static_cast<const char*>(bytes), count);
    return EFI_SUCCESS;
  }
  const char* cursor = static_cast<const char*>(bytes);
  // write() may accept only part of the bytes; the loop carries on from the first unwritten one.
  // An interruption before anything was written is simply retried.
  while (count > 0) {
    const ssize_t written = write(STDOUT_FILENO, cursor, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return EFI_DEVICE_ERROR;
    cursor += written;
    count -= static_cast<size_t>(written);
  }
  return EFI_SUCCESS;
}

// Runs on each unscripted read but acts once: it returns early when the terminal is already raw or
// stdin is not a terminal. Without ICANON keys arrive one by one instead of by line, and without
// ICRNL the Enter key stays a carriage return. ISIG is left alone, so Ctrl-C keeps its usual
// effect.
void MakeTerminalRaw() {
  if (TerminalRaw || !isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &SavedTerminal) != 0) return;
  termios raw = SavedTerminal;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
  // With both at zero a read returns at once even when no key is waiting.
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) TerminalRaw = true;
}

// Never waits: firmware polls for keys, and EFI_NOT_READY means none is there now. Scripted input
// comes from Settings.Input alone and leaves the real terminal untouched.
EFI_STATUS EFIAPI ReadTerminal(UINT8* byte) {
  if (byte == nullptr) return EFI_INVALID_PARAMETER;
  if (Settings.ScriptedInput) {
    if (InputCursor >= Settings.Input.size()) return EFI_NOT_READY;
    *byte = static_cast<UINT8>(Settings.Input[InputCursor++]);
    return EFI_SUCCESS;
  }
  MakeTerminalRaw();
  pollfd poll1{STDIN_FILENO, POLLIN, 0};
  // A zero timeout makes this a pure test. An error or an interrupted poll also counts as no key,
  // and the caller's next poll tries again.
  if (poll(&poll1, 1, 0) <= 0 || (poll1.revents & POLLIN) == 0) return EFI_NOT_READY;
  const ssize_t got = read(STDIN_FILENO, byte, 1);
  return got == 1 ? EFI_SUCCESS : EFI_NOT_READY;
}

// A UCS-2 path below a directory as a relative host path: '\' becomes '/',
// leading separators and "." components go, ".." is refused so the path
// cannot leave the directory (openat2 checks again where it exists).
bool HostRelativePath(const CHAR16* path, char* out, size_t room) {
  // Example: "\EFI\.\Boot\a.efi" loses its leading separator and the "." part and becomes
  // "EFI/Boot/a.efi". A ".." part is refused wherever it stands, even in "a\..\b", which would
  // stay inside the directory.
  size_t length = 0;
  const CHAR16* p = path;
  while (*p == u'\\' || *p == u'/') ++p;
  while (*p != 0) {
    const CHAR16* start = p;
    while (*p != 0 && *p != u'\\' && *p != u'/') ++p;
    const size_t part = static_cast<size_t>(p - start);
    while (*p == u'\\' || *p == u'/') ++p;
    if (part == 0 || (part == 1 && start[0] == u'.')) continue;
    if (part == 2 && start[0] == u'.' && start[1] == u'.') return false;
    if (length != 0) {
      // The + 1 keeps one byte free for the terminating NUL written at the end.
      if (length + 1 >= room) return false;
      out[length++] = '/';
    }
    for (size_t i = 0; i < part; ++i) {
      // Host names are bytes; a character beyond ASCII or a NUL cannot be
      // named here.
      if (start[i] >= 0x80 || length + 1 >= room) return false;
      out[length++] = static_cast<char>(start[i]);
    }
  }
  // An empty path, or one of separators and dots only, names the directory itself.
  if (length == 0) out[length++] = '.';
  out[length] = 0;
  return true;
}

// Lets the kernel enforce that resolution stays below the directory, symbolic links included. Only
// ENOSYS, a kernel without openat2, leads to plain openat; any other error is returned as it is,
// so a refused path is not tried again by the second way.
int OpenBeneath(int directory, const char* path, int flags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = syscall(SYS_openat2, directory, path, &how, sizeof(how));
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  return openat(directory, path, flags | O_CLOEXEC | O_NOFOLLOW);
}

EFI_STATUS EFIAPI OpenFile(HOST_FILE directory, const CHAR16* path, UINT64 mode, HOST_FILE* file,
                           BOOLEAN* isDirectory) {
  if (path == nullptr || file == nullptr) return EFI_INVALID_PARAMETER;
  const int base = FileAt(directory);
  // The directory has to be an open handle: there is no default root, so handle 0 is refused.
  if (base < 0) return EFI_INVALID_PARAMETER;
  // The application's folder is read-only to firmware.
  if (directory == AppDirectory && (mode & (EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE)) != 0) {
    return EFI_WRITE_PROTECTED;
  }
  char relative[4096];
  if (!HostRelativePath(path, relative, sizeof(relative))) return EFI_NOT_FOUND;
  // O_CREAT is not among the flags, so a file that does not exist gives EFI_NOT_FOUND whatever the
  // mode says.
  const int flags = (mode & EFI_FILE_MODE_WRITE) != 0 ? O_RDWR : O_RDONLY;
  const int fd = OpenBeneath(base, relative, flags);
  // A path refused by openat2 for leaving the directory also ends up as EFI_NOT_FOUND.
  if (fd < 0) return errno == EACCES || errno == EPERM ? EFI_ACCESS_DENIED : EFI_NOT_FOUND;
  struct stat info {};
  fstat(fd, &info);
  const HOST_FILE handle = Keep(fd);
  if (handle == 0) {
    // Keep() did not take the descriptor, so it would leak if it were not closed here.
    close(fd);
    return EFI_OUT_OF_RESOURCES;
  }
  *file = handle;
  if (isDirectory != nullptr) *isDirectory = S_ISDIR(info.st_mode) ? TRUE : FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CloseFile(HOST_FILE file) {
  if (FileAt(file) < 0) return EFI_INVALID_PARAMETER;
  // The run's own files report success but stay open, because later GetBootRequest() calls hand
  // out the same handles.
  if (file == AppDirectory || file == VariableFile) return EFI_SUCCESS;
  for (const HOST_DISK& disk : Disks) {
    if (disk.File == file) return EFI_SUCCESS;  // open for the whole run
  }
  close(Files[file - 1].Fd);
  Files[file - 1].Fd = -1;
  return EFI_SUCCESS;
}

// On success *size is the number of bytes read, which is smaller than asked at the end of the
// file: reading 20 bytes at offset 90 of a 100-byte file gives 10. On a device error *size keeps
// the requested value.
EFI_STATUS EFIAPI ReadFile(HOST_FILE file, UINT64 offset, UINTN* size, VOID* buffer) {
  const int fd = FileAt(file);
  if (fd < 0 || size == nullptr || (buffer == nullptr && *size != 0)) return EFI_INVALID_PARAMETER;
  size_t done = 0;
  while (done < *size) {
    const ssize_t got = pread(fd, static_cast<char*>(buffer) + done, *size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return EFI_DEVICE_ERROR;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  *size = done;
  return EFI_SUCCESS;
}

// Loops until the whole request is written, so on success *size equals what was asked. The offset
// is explicit, and the descriptor's own position is neither used nor moved.
EFI_STATUS EFIAPI WriteFile(HOST_FILE file, UINT64 offset, UINTN* size, const VOID* buffer) {
  const int fd = FileAt(file);
  if (fd < 0 || size == nullptr || (buffer == nullptr && *size != 0)) return EFI_INVALID_PARAMETER;
  size_t done = 0;
  while (done < *size) {
    const ssize_t put =
        pwrite(fd, static_cast<const char*>(buffer) + done, *size - done, static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) continue;
    // The handle was checked above, so EBADF here means the file was opened without write access.
    if (put < 0) return errno == EBADF ? EFI_WRITE_PROTECTED : EFI_DEVICE_ERROR;
    done += static_cast<size_t>(put);
  }
  *size = done;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileSize(HOST_FILE file, UINT64* size) {
  const int fd = FileAt(file);
  if (fd < 0 || size == nullptr) return EFI_INVALID_PARAMETER;
  struct stat info {};
  if (fstat(fd, &info) != 0) return EFI_DEVICE_ERROR;
  *size = static_cast<UINT64>(info.st_size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FlushFile(HOST_FILE file) {
  const int fd = FileAt(file);
  if (fd < 0) return EFI_INVALID_PARAMETER;
  // fsync() gives EINVAL for descriptors that do not support syncing; there is nothing to flush
  // then, so this counts as success.
  return fsync(fd) == 0 || errno == EINVAL ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI SaveFrame(const VOID* pixels, UINT32 width, UINT32 height, UINT32 pixelsPerLine) {
  // An empty folder setting means the run saves no frames, which the caller can tell from a failed
  // save by the status.
  if (Settings.ScreensDir.empty()) return EFI_UNSUPPORTED;
  if (pixels == nullptr || width == 0 || height == 0 || pixelsPerLine < width || width > 16384 || height > 16384) {
    return EFI_INVALID_PARAMETER;
  }
  // Allocates and writes a file: the tick waits meanwhile.
  sim::TickMask mask;
  // A BLT pixel (blue, green, red, reserved) read as a little-endian
  // 32-bit word is 0xXXRRGGBB, the PNG writer's order; its top byte is
  // ignored.
  std::vector<uint32_t> image(static_cast<size_t>(width) * height);
  const auto* rows = static_cast<const uint32_t*>(pixels);
  for (UINT32 y = 0; y < height; ++y) {
    // Copies row by row to drop the padding at the end of each line. With width 800 and 1024
    // pixels per line, row 1 is read from pixel 1024 and stored at pixel 800.
    std::memcpy(&image[static_cast<size_t>(y) * width], rows + static_cast<size_t>(y) * pixelsPerLine,
                width * sizeof(uint32_t));
  }
  char name[32];
  // Numbers start at 1, so the first file is frame-0001.png. A failed save adds nothing to Frames,
  // and the next attempt uses the same number.
  std::snprintf(name, sizeof(name), "frame-%04zu.png", Frames.size() + 1);
  std::string path = Settings.ScreensDir + "/" + name;
  std::string error;
  if (!SavePng(path, image.data(), width, height, 1, &error)) {
    FrameFailure = error;
    return EFI_DEVICE_ERROR;
  }
  Frames.push_back(std::move(path));
  return EFI_SUCCESS;
}

VOID EFIAPI Exit(UINT32 exitCode, const CHAR8* reason) {
  // Stopped first, so that no new tick is started while the run is being left.
  StopIntervalTimer();
  // Exit may come from inside the timer tick; the harness runs on with the
  // signal deliverable again.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  RunEnd.Ended = true;
  RunEnd.ExitCode = exitCode;
  size_t i = 0;
  // Copies into the fixed buffer without allocating. A long reason is cut to leave room for the
  // NUL, and a null one gives an empty string.
  for (; reason != nullptr && reason[i] != 0 && i + 1 < sizeof(RunEnd.Reason); ++i) RunEnd.Reason[i] = reason[i];
  RunEnd.Reason[i] = 0;
  // RunEnd has to be complete by now, as the handler may not return. If it does return, the
  // process ends below.
  if (ExitHandler != nullptr) ExitHandler(ExitContext);
  // No harness to return to.
  _exit(static_cast<int>(exitCode));
}

EFI_STATUS EFIAPI ProtectRange(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes) {
  if (length == 0) return EFI_SUCCESS;
  const uint64_t page = 4096;
  // Whole pages only, since mprotect() works on pages; the last test catches a range that wraps
  // past the top of the address space.
  if ((base & (page - 1)) != 0 || (length & (page - 1)) != 0 || base + length < base) return EFI_INVALID_PARAMETER;
  // Outside the arena lies the host's own memory, which firmware does not
  // own: caching and protection requests there change nothing.
  if (base < ArenaStart || base + length > ArenaEnd) return EFI_SUCCESS;
  // Starts from full access and takes rights away, so each call replaces the earlier protection:
  // attributes of 0 make the pages readable, writable and executable again.
  int protection = PROT_READ | PROT_WRITE | PROT_EXEC;
  if ((attributes & kHostProtectReadOnly) != 0) protection &= ~PROT_WRITE;
  if ((attributes & kHostProtectNoExecute) != 0) protection &= ~PROT_EXEC;
  // Comes last because it overrides the other two: a read-protected page allows no access.
  if ((attributes & kHostProtectReadProtect) != 0) protection = PROT_NONE;
  return mprotect(reinterpret_cast<void*>(base), length, protection) == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// Chooses what to boot: set-up goes before an application, and with neither the summary is asked
// for. The variable store and disks are filled in before that choice, so each kind gets them. The
// pointers refer to file-scope storage and hold until the services are stopped or started again.
EFI_STATUS EFIAPI GetBootRequest(HOST_BOOT_REQUEST* request) {
  if (request == nullptr) return EFI_INVALID_PARAMETER;
  *request = {};
  request->VariableStore = VariableFile;
  request->DiskCount = Disks.size();
  request->Disks = Disks.empty() ? nullptr : Disks.data();
  if (Settings.Setup) {
    request->Kind = HostBootSetup;
    return EFI_SUCCESS;
  }
  if (Settings.AppPath.empty()) {
    request->Kind = HostBootSummary;
    return EFI_SUCCESS;
  }
  request->Kind = HostBootApplication;
  request->AppDirectory = AppDirectory;
  request->AppFileName = reinterpret_cast<const CHAR16*>(AppName16.c_str());
  request->LoadOptions = Settings.AppArgs.empty() ? nullptr : reinterpret_cast<const CHAR16*>(LoadOptions16.c_str());
  return EFI_SUCCESS;
}

// The entries are matched to the protocol's fields by position. Some share a signature, such as
// CloseFile and FlushFile, so swapping those would still compile.
HOST_SERVICES_PROTOCOL Table = {
    kHostServicesRevision, &MonotonicNanoseconds,   &GetWallTime,  &WriteTerminal,   &ReadTerminal,
    &OpenFile,             &CloseFile,              &ReadFile,     &WriteFile,       &FileSize,
    &Exit,                 &ProtectRange,           &HostSetInterruptState,          &HostGetInterruptState,
    &HostSetInterruptDispatch,                      &HostSetIntervalTimer,           &HostWaitForInterrupt,
    &GetBootRequest,       &FlushFile,              &SaveFrame,
};

}  // namespace

// Returns an empty string on success and otherwise a message for the user. Descriptors opened
// before a failure stay in Files until StopHostServices() or the next start closes them.
std::string StartHostServices(const HostRunSettings& settings, uint64_t arenaStart, uint64_t arenaEnd,
                              void (*onExit)(void*), void* context) {
  // Has to come before the state is replaced: it closes the files of an earlier run and gives the
  // terminal back its settings.
  StopHostServices();
  Settings = settings;
  RunEnd = {};
  ExitHandler = onExit;
  ExitContext = context;
  ArenaStart = arenaStart;
  ArenaEnd = arenaEnd;
  InputCursor = 0;
  // Also clears the dispatch function, the tick counters and a mask depth left over from a run
  // that ended inside a masked section.
  ResetHostInterrupts();
  AppDirectory = VariableFile = 0;
  if (!Settings.VarsPath.empty()) {
    // Created when missing, readable and writable by its owner only; O_NOFOLLOW refuses a symbolic
    // link as the last part of the path.
    const int fd = open(Settings.VarsPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      return "cannot open the variable file " + Settings.VarsPath + ": " + std::strerror(errno) +
             "; give a file you may write";
    }
    VariableFile = Keep(fd);
  }
  Frames.clear();
  FrameFailure.clear();
  if (!Settings.ScreensDir.empty()) {
    // EEXIST is accepted so a folder can be used again, but it is also reported for a plain file
    // of that name, hence the stat below.
    if (mkdir(Settings.ScreensDir.c_str(), 0755) != 0 && errno != EEXIST) {
      return "cannot make the frame folder " + Settings.ScreensDir + ": " + std::strerror(errno);
    }
    struct stat folder {};
    if (stat(Settings.ScreensDir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
      return Settings.ScreensDir + " is not a folder; give a folder for the frames";
    }
  }
  Disks.clear();
  DiskNames.clear();
  // Reserving up front keeps the strings from moving. Short strings hold their characters inside
  // the object, so a reallocation would invalidate the Name pointers already stored in Disks.
  DiskNames.reserve(Settings.Disks.size());
  for (const std::string& path : Settings.Disks) {
    // O_NOFOLLOW refuses a symbolic link; O_NONBLOCK keeps a FIFO from
    // blocking the open before fstat refuses it.
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      return "cannot open the disk image " + path + ": " + std::strerror(errno) +
             (errno == ELOOP ? " (a symbolic link; give the image file itself)" : "");
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      close(fd);
      return "the disk image " + path + " is not a regular file";
    }
    // Example: 1024 bytes make two blocks and pass, while 1000 bytes leave a rest of 488 and are
    // refused.
    if (info.st_size < 512 || info.st_size % 512 != 0) {
      close(fd);
      // A tail beyond the last whole block would be left out of an erase.
      return "the disk image " + path + " (" + std::to_string(info.st_size) +
             " bytes) is not a whole number of 512-byte blocks; grow it with truncate -s";
    }
    // O_NONBLOCK was needed for the open alone; it is removed now that the file is known to be
    // regular.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const HOST_FILE handle = Keep(fd);
    if (handle == 0) {
      close(fd);
      return "too many open host files for the disk image " + path;
    }
    const size_t slash = path.rfind('/');
    DiskNames.push_back(Utf16(slash == std::string::npos ? path : path.substr(slash + 1)));
    HOST_DISK disk{};
    disk.File = handle;
    disk.Size = static_cast<UINT64>(info.st_size);
    disk.BlockSize = 512;
    disk.Name = reinterpret_cast<const CHAR16*>(DiskNames.back().c_str());
    Disks.push_back(disk);
  }
  // Without an application there is no folder to open, and AppDirectory stays 0.
  if (Settings.AppPath.empty()) return {};
  const std::string& path = Settings.AppPath;
  const size_t slash = path.rfind('/');
  // "app.efi" gives ".", "/app.efi" gives "/" and "out/app.efi" gives "out".
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return "cannot open the folder " + folder + " of " + path + ": " + std::strerror(errno);
  AppDirectory = Keep(fd);
  struct stat info {};
  // Looked up relative to the opened folder, the same way firmware will open it later.
  if (fstatat(fd, name.c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode)) {
    return path + " is not a file; give the path of a UEFI application (.efi)";
  }
  AppName16 = Utf16(name);
  LoadOptions16.clear();
  // Arguments are joined by single spaces without quoting: "-v" and "x" become "-v x".
  for (size_t i = 0; i < Settings.AppArgs.size(); ++i) {
    if (i != 0) LoadOptions16.push_back(u' ');
    LoadOptions16 += Utf16(Settings.AppArgs[i]);
  }
  return {};
}

// Can be called repeatedly, or before any start, since freed slots and cleared flags make a second
// pass do nothing. Frames and RunEnd are left alone, so SavedFrames() and HostRunResult() still
// answer after the run.
void StopHostServices() {
  StopIntervalTimer();
  for (FileSlot& slot : Files) {
    if (slot.Fd >= 0) close(slot.Fd);
    slot.Fd = -1;
  }
  if (TerminalRaw) {
    // The shell would otherwise be left without echo and line editing.
    tcsetattr(STDIN_FILENO, TCSANOW, &SavedTerminal);
    TerminalRaw = false;
  }
  ExitHandler = nullptr;
  ExitContext = nullptr;
  AppDirectory = VariableFile = 0;
  Disks.clear();
}

const std::vector<std::string>& SavedFrames() { return Frames; }

// True once every scripted key was read and the run is meant to end there. HostWaitForInterrupt()
// then calls Exit() with code 1 rather than wait for a key that cannot come.
bool ScriptedInputIdle() {
  return Settings.ScriptedInput && Settings.EndWhenInputIdle && InputCursor >= Settings.Input.size();
}

HOST_SERVICES_PROTOCOL* HostServicesTable() { return &Table; }
const HostRunEnd& HostRunResult() { return RunEnd; }

}  // namespace hostglue
