// media-sanitize: Clear and Purge of a disk-image file through the driver's
// own overwrite engine and a Block I/O that writes the file, against
// `dd if=/dev/zero bs=64M conv=fsync` onto a file of the same kind in the
// same run. The disk is the limit, so times are wall-clock (the engine's
// writes and dd's are both flushed before the clock stops).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "RunTimes.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/media-sanitize/Driver.h"
#include "foundation/start/Globals.h"
#include "platform/host/HostBoot.h"
#include "uefi/Guids.h"
#include "uefi/protocol/BlockIo.h"

namespace {

// main settles this before anything else uses it. The images, LastBlock, the dd command and the
// byte rate are all derived from it, so a later change would put them out of step.
UINT64 FileBytes = 1ull << 30;  // 1 GiB; a few MiB when the run is a smoke test
std::string OursPath, PeerPath;

// Protocol must stay the first member: the callbacks receive a pointer to it and cast that back to
// the whole FileBlockIo to reach Fd and Media.
struct FileBlockIo {
  EFI_BLOCK_IO_PROTOCOL Protocol;
  EFI_BLOCK_IO_MEDIA Media;
  int Fd;
};
FileBlockIo Disk;

EFI_STATUS EFIAPI WriteFile(EFI_BLOCK_IO_PROTOCOL* This, UINT32, EFI_LBA lba, UINTN size, VOID* buffer) {
  auto* io = reinterpret_cast<FileBlockIo*>(This);
  // The block number becomes a byte offset, so block 2048 lands at 1,048,576. pwrite does not use
  // the file position, and a short write counts as a device error.
  ssize_t n = pwrite(io->Fd, buffer, size, static_cast<off_t>(lba * io->Media.BlockSize));
  return n == static_cast<ssize_t>(size) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}
EFI_STATUS EFIAPI ReadFile(EFI_BLOCK_IO_PROTOCOL*, UINT32, EFI_LBA, UINTN, VOID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Flush(EFI_BLOCK_IO_PROTOCOL* This) {
  return fsync(reinterpret_cast<FileBlockIo*>(This)->Fd) == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}
EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }

// Pop-ups that answer at once: the window and messages cost nothing here.
EFI_STATUS EFIAPI Message(CHAR16*, CHAR16*, UINT8, UINT8* answer) {
  if (answer) *answer = 0;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ProgressWindow(UINT8 action, CHAR16*, CHAR16*, VOID*, UINTN, UINTN* window, UINTN*) {
  // Only action 1 writes through window, so it must come with a valid pointer; the other actions
  // leave it alone.
  if (action == 1) *window = 1;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI Password(EFI_HII_HANDLE, UINT16, POPUP_PASSWORD_ENTRY*, UINTN, VOID*) { return EFI_UNSUPPORTED; }

// The driver keeps pointers to these objects, so they are globals that outlive every benchmark
// run.
POPUP_SERVICES_PROTOCOL Popups;
STORAGE_DEVICE_LIST_PROTOCOL DeviceList;
SanitizeDeviceRecord Record;

// Writes real bytes rather than leaving a sparse file, so the timed runs overwrite data that
// already exists. A size that is no multiple of 64 MiB ends in a shorter piece: 100 MiB is written
// as 64 and then 36.
void CreateImage(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  std::vector<char> piece(64 << 20, 0x6B);
  for (UINT64 done = 0; done < FileBytes; done += piece.size()) {
    size_t n = static_cast<size_t>(std::min<UINT64>(piece.size(), FileBytes - done));
    if (write(fd, piece.data(), n) != static_cast<ssize_t>(n)) std::abort();
  }
  // Flushed now so that this preparation is not still being written out while a benchmark is
  // timed.
  fsync(fd);
  close(fd);
}

bool PrepareEngine() {
  EFI_BOOT_SERVICES* bs = SystemTableCopy->BootServices;
  sanitize::Driver.BootServices = bs;
  sanitize::Driver.RuntimeServices = SystemTableCopy->RuntimeServices;
  Popups.MessageBox = Message;
  Popups.ProgressBox = ProgressWindow;
  Popups.PasswordPrompt = Password;
  sanitize::Driver.Popup = &Popups;
  // Opened without O_CREAT or O_TRUNC: CreateImage must have run first, and its contents stay in
  // place to be overwritten.
  Disk.Fd = open(OursPath.c_str(), O_RDWR);
  if (Disk.Fd < 0) return false;
  Disk.Media = {};
  Disk.Media.MediaId = 1;
  Disk.Media.MediaPresent = TRUE;
  Disk.Media.BlockSize = 512;
  // LastBlock is the number of the last block, not the count: 1 GiB has 2,097,152 blocks of 512
  // bytes, so this is 2,097,151.
  Disk.Media.LastBlock = FileBytes / 512 - 1;
  // The order of the initialisers matters: ReadFile and WriteFile have the same signature, so
  // swapping them would still compile.
  Disk.Protocol = {EFI_BLOCK_IO_PROTOCOL_REVISION, &Disk.Media, Reset, ReadFile, WriteFile, Flush};
  // A null handle asks InstallProtocolInterface to create a new one, which then identifies the
  // disk in Record.
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(bs->InstallProtocolInterface(&handle, const_cast<EFI_GUID*>(&EFI_BLOCK_IO_PROTOCOL_GUID),
                                             EFI_NATIVE_INTERFACE, &Disk.Protocol))) {
    return false;
  }
  // Clearing has to come before the record is linked below, or it would wipe the list pointers.
  std::memset(&Record, 0, sizeof(Record));
  Record.Handle = handle;
  std::memcpy(Record.Name, u"bench image", sizeof(u"bench image"));
  InitializeList(&DeviceList.DeviceList);
  InsertTailList(&DeviceList.DeviceList, &Record.Link);
  DeviceList.DeviceCount = 1;
  sanitize::Driver.DeviceList = &DeviceList;
  return true;
}

// The work must include its own flush, since the clock stops as soon as it returns. A failed run
// is marked as an error, which WallTimesReporter leaves out of its samples.
template <typename Work>
void TimeWall(benchmark::State& state, Work work) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!work()) {
      state.SkipWithError("the operation failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  // Counts the image size once per iteration, so Purge's rate is for the image and not for the
  // total of its three passes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileBytes));
}

void BM_Clear_Engine(benchmark::State& state) {
  TimeWall(state, [] {
    return !EFI_ERROR(sanitize::ClearByBlockIo(&Record)) && !EFI_ERROR(Disk.Protocol.FlushBlocks(&Disk.Protocol));
  });
}
void BM_Purge_Engine(benchmark::State& state) {
  TimeWall(state, [] {
    return !EFI_ERROR(sanitize::PurgeByBlockIo(&Record)) && !EFI_ERROR(Disk.Protocol.FlushBlocks(&Disk.Protocol));
  });
}
void BM_Dd_Zero(benchmark::State& state) {
  // notrunc makes dd overwrite the existing file, as the engine does. For 1 GiB the shift gives a
  // count of 16 blocks of 64 MiB.
  std::string command = "dd if=/dev/zero of='" + PeerPath + "' bs=64M count=" + std::to_string(FileBytes >> 26) +
                        " conv=fsync,notrunc status=none";
  // Below 64 MiB the shift would give a count of 0, so the whole image is written as one block: 8
  // MiB becomes bs=8388608 count=1.
  if (FileBytes < (64ull << 20)) {
    command = "dd if=/dev/zero of='" + PeerPath + "' bs=" + std::to_string(FileBytes) +
              " count=1 conv=fsync,notrunc status=none";
  }
  TimeWall(state, [&] { return std::system(command.c_str()) == 0; });
}

// Manual time is needed because dd runs in a child process, whose work this process's CPU time
// would not show.
BENCHMARK(BM_Clear_Engine)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dd_Zero)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Purge_Engine)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The shared reporter's rows, fed with wall-clock (manual) times.
class WallTimesReporter : public RunTimesReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      std::string name = run.benchmark_name();
      // Cuts the suffixes the library adds for fixed iterations and manual time, so the name
      // matches the one in kRows. No benchmark here takes an argument, so samples go under 0.
      name = name.substr(0, name.find('/'));
      // The adjusted time is in the run's own unit; dividing by the multiplier gives seconds, so
      // 850 ms becomes 0.85.
      Samples[name][0].push_back(run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit));
    }
  }
};

const std::vector<RunTimesReporter::RatioRow> kRows = {
    {"sanitize_clear_1gib", "Clear of a 1 GiB image file through Block I/O, 64 MiB chunks", {"BM_Clear_Engine"},
     {"BM_Dd_Zero"}, "dd if=/dev/zero bs=64M conv=fsync", 1.1},
    {"sanitize_purge_1gib", "Purge (pattern, complement, zeros) of a 1 GiB image file", {"BM_Purge_Engine"},
     {"BM_Dd_Zero"}, "dd if=/dev/zero bs=64M conv=fsync", 3.3},
};

}  // namespace

int main(int argc, char** argv) {
  // A very short minimum time is ./test's smoke run: a small image then.
  for (int i = 1; i < argc; ++i) {
    // This must run before Initialize, which removes the flags it recognises from argv. The prefix
    // is 21 characters long, and atof stops at a unit letter, so "0.01s" reads as 0.01.
    if (std::strncmp(argv[i], "--benchmark_min_time=", 21) == 0 && std::atof(argv[i] + 21) < 0.05) {
      FileBytes = 8ull << 20;
    }
  }
  // Read after the flag, so the variable wins over the smoke-run size. The value is in MiB, and
  // base 0 also accepts hexadecimal.
  if (const char* mib = std::getenv("FW_SANITIZE_BENCH_MIB")) FileBytes = std::strtoull(mib, nullptr, 0) << 20;
  benchmark::Initialize(&argc, argv);
  const char* dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  OursPath = std::string(dir) + "/sanitize-bench-ours-" + std::to_string(getpid()) + ".img";
  PeerPath = std::string(dir) + "/sanitize-bench-dd-" + std::to_string(getpid()) + ".img";
  CreateImage(OursPath);
  CreateImage(PeerPath);
  HostBootOptions options;
  options.ArenaBytes = 192ull << 20;
  HostBoot boot(options);
  // The order counts: PrepareEngine installs a protocol through the boot services, so it runs only
  // if Boot succeeded.
  if (!boot.Boot() || !PrepareEngine()) {
    std::fprintf(stderr, "bench_sanitize: the foundation did not boot or the image could not be opened\n");
    return 1;
  }
  WallTimesReporter reporter;
  RunRounds(reporter);
  reporter.PrintRows(kRows);
  benchmark::Shutdown();
  close(Disk.Fd);
  unlink(OursPath.c_str());
  unlink(PeerPath.c_str());
  return 0;
}
