// Decompression throughput of the foundation's two decoders on the shared
// compression corpus, in one run with their peers: liblzma's own raw LZMA1
// decoder called directly on the same LZMA streams (with its own malloc),
// and memcpy of the output size (the physical limit). After the runs the
// ratios are printed per file, then the compression ratio of our EFI 1.1
// compressor against `xz --format=lzma -9` on the same files.
#include <benchmark/benchmark.h>
#include <lzma.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Corpus.h"
#include "LzmaCompress.h"
#include "RunTimes.h"
#include "UefiCompress.h"
#include "foundation/decompress/LzmaSection.h"
#include "foundation/decompress/UefiDecompress.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Entry {
  std::string Name;
  Bytes Plain;
  Bytes Uefi;  // our compressor
  Bytes Lzma;  // liblzma preset 9, 13-byte header with the size
};

// Files under 4 KiB say more about call overhead than about decoding.
std::vector<Entry>& Corpus() {
  static std::vector<Entry> entries = [] {
    std::vector<Entry> out;
    for (auto& file : compress::CompressionCorpus(FW_SOURCE_DIR)) {
      if (file.data.size() < 4096) continue;
      Entry entry{file.name, file.data, compress::UefiCompress(file.data.data(), file.data.size()),
                  compress::LzmaCompress(file.data.data(), file.data.size(), 9)};
      out.push_back(std::move(entry));
    }
    return out;
  }();
  return entries;
}

void BM_UefiDecompress(benchmark::State& state) {
  Entry& entry = Corpus()[state.range(0)];
  Bytes out(entry.Plain.size());
  std::vector<uint64_t> scratch(kDecompressScratchSize / 8);
  for (auto _ : state) {
    EFI_STATUS status = UefiDecompress(nullptr, entry.Uefi.data(), static_cast<UINT32>(entry.Uefi.size()), out.data(),
                                       static_cast<UINT32>(out.size()), scratch.data(), kDecompressScratchSize);
    if (status != EFI_SUCCESS) state.SkipWithError("UEFI decompression failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * entry.Plain.size()));
}

// The foundation's LZMA path: LzmaInfo's scratch, the arena allocator, the
// raw decoder with the size known.
void BM_FoundationLzma(benchmark::State& state) {
  Entry& entry = Corpus()[state.range(0)];
  UINT32 outputSize = 0, scratchSize = 0;
  if (LzmaBufferInfo(entry.Lzma.data(), entry.Lzma.size(), &outputSize, &scratchSize) != EFI_SUCCESS) std::abort();
  Bytes out(outputSize);
  Bytes scratch(scratchSize);
  for (auto _ : state) {
    if (LzmaDecodeBuffer(entry.Lzma.data(), entry.Lzma.size(), out.data(), scratch.data()) != EFI_SUCCESS) {
      state.SkipWithError("LZMA decoding failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * entry.Plain.size()));
}

// liblzma as an application would call it: the same stream and filter,
// its own allocator.
void BM_LiblzmaDirect(benchmark::State& state) {
  Entry& entry = Corpus()[state.range(0)];
  Bytes out(entry.Plain.size());
  lzma_options_lzma options{};
  uint8_t properties = entry.Lzma[0];
  options.lc = properties % 9;
  options.lp = (properties / 9) % 5;
  options.pb = properties / 45;
  std::memcpy(&options.dict_size, entry.Lzma.data() + 1, 4);
  options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  options.ext_size_low = static_cast<uint32_t>(entry.Plain.size());
  options.ext_size_high = 0;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  for (auto _ : state) {
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&stream, filters) != LZMA_OK) std::abort();
    stream.next_in = entry.Lzma.data() + 13;
    stream.avail_in = entry.Lzma.size() - 13;
    stream.next_out = out.data();
    stream.avail_out = out.size();
    lzma_ret result = lzma_code(&stream, LZMA_FINISH);
    if (result != LZMA_STREAM_END && stream.total_out != out.size()) state.SkipWithError("liblzma failed");
    lzma_end(&stream);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * entry.Plain.size()));
}

void BM_MemcpyOutput(benchmark::State& state) {
  Entry& entry = Corpus()[state.range(0)];
  Bytes out(entry.Plain.size());
  for (auto _ : state) {
    std::memcpy(out.data(), entry.Plain.data(), out.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * entry.Plain.size()));
}

void EveryFile(benchmark::internal::Benchmark* b) {
  for (size_t i = 0; i < Corpus().size(); ++i) b->Arg(static_cast<long>(i));
}

BENCHMARK(BM_UefiDecompress)->Apply(EveryFile);
BENCHMARK(BM_FoundationLzma)->Apply(EveryFile);
BENCHMARK(BM_LiblzmaDirect)->Apply(EveryFile);
BENCHMARK(BM_MemcpyOutput)->Apply(EveryFile);

// Size of `xz --format=lzma -9` output for the bytes; 0 when xz cannot run.
size_t XzLzmaSize(const Bytes& data) {
  char plain[] = "/tmp/bench-decompress-XXXXXX";
  int fd = mkstemp(plain);
  if (fd < 0) return 0;
  FILE* out = fdopen(fd, "wb");
  std::fwrite(data.data(), 1, data.size(), out);
  std::fclose(out);
  std::string packed = std::string(plain) + ".lzma";
  std::string command = "xz --format=lzma -9 -c " + std::string(plain) + " >" + packed;
  size_t size = 0;
  if (std::system(command.c_str()) == 0) {
    std::ifstream in(packed, std::ios::binary | std::ios::ate);
    size = static_cast<size_t>(in.tellg());
  }
  std::remove(plain);
  std::remove(packed.c_str());
  return size;
}

// Rows for ./benchmark's table: both decoders against liblzma on every
// file, with the goals; the memcpy and compression ratios follow in the
// program's own tables.
std::vector<RunTimesReporter::RatioRow> Rows() {
  static std::vector<std::string> texts;  // the rows point into it
  texts.reserve(Corpus().size() * 4);
  std::vector<RunTimesReporter::RatioRow> rows;
  for (size_t i = 0; i < Corpus().size(); ++i) {
    std::string file = Corpus()[i].Name;
    for (char& c : file) {
      if (c == ':' || c == '/' || c == '.' || c == '-') c = '_';
    }
    long n = static_cast<long>(i);
    texts.push_back("uefi_decode_" + file);
    texts.push_back("UEFI decoder on " + Corpus()[i].Name);
    rows.push_back({texts[texts.size() - 2].c_str(), texts.back().c_str(), {"BM_UefiDecompress", n},
                    {"BM_LiblzmaDirect", n}, "liblzma decoding the same file", 0.7});
    texts.push_back("lzma_decode_" + file);
    texts.push_back("foundation LZMA path on " + Corpus()[i].Name);
    rows.push_back({texts[texts.size() - 2].c_str(), texts.back().c_str(), {"BM_FoundationLzma", n},
                    {"BM_LiblzmaDirect", n}, "liblzma raw decoder called directly", 1.05});
  }
  return rows;
}

class RatioReporter : public RunTimesReporter {
 public:
  // Medians over the rounds, like the rows.
  double Median(const char* name, long argument) {
    double median = 0, low = 0, high = 0;
    return Summary({name, argument}, nullptr, &median, &low, &high) ? median : 0;
  }

  void PrintRelative() {
    std::printf("\nDecoding time ratios, medians (goals: UEFI/liblzma <= 0.70, foundation LZMA/liblzma <= 1.05):\n");
    std::printf("  %-40s %10s %10s %12s %12s\n", "file", "UEFI/lzma", "ours/lzma", "UEFI/memcpy", "lzma/memcpy");
    double sums[4] = {0, 0, 0, 0};
    int count = 0;
    for (size_t i = 0; i < Corpus().size(); ++i) {
      long n = static_cast<long>(i);
      double uefi = Median("BM_UefiDecompress", n), ours = Median("BM_FoundationLzma", n);
      double lzma = Median("BM_LiblzmaDirect", n), copy = Median("BM_MemcpyOutput", n);
      if (uefi <= 0 || ours <= 0 || lzma <= 0 || copy <= 0) continue;
      double r[4] = {uefi / lzma, ours / lzma, uefi / copy, lzma / copy};
      std::printf("  %-40s %10.2f %10.3f %12.1f %12.1f\n", Corpus()[i].Name.c_str(), r[0], r[1], r[2], r[3]);
      for (int k = 0; k < 4; ++k) sums[k] += r[k];
      ++count;
    }
    if (count > 0) {
      std::printf("  %-40s %10.2f %10.3f %12.1f %12.1f\n", "mean", sums[0] / count, sums[1] / count,
                  sums[2] / count, sums[3] / count);
    }
  }

  static void PrintCompression() {
    std::printf("\nCompressed size relative to the input (smaller is better):\n");
    std::printf("  %-40s %10s %8s %12s %9s\n", "file", "bytes", "ours", "xz lzma -9", "ours/xz");
    for (const Entry& entry : Corpus()) {
      size_t xz = XzLzmaSize(entry.Plain);
      double plain = static_cast<double>(entry.Plain.size());
      std::printf("  %-40s %10zu %8.3f %12.3f %9.2f\n", entry.Name.c_str(), entry.Plain.size(),
                  static_cast<double>(entry.Uefi.size()) / plain, xz ? static_cast<double>(xz) / plain : 0.0,
                  xz ? static_cast<double>(entry.Uefi.size()) / static_cast<double>(xz) : 0.0);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  RunRounds(reporter);
  reporter.PrintRelative();
  RatioReporter::PrintCompression();
  reporter.PrintRows(Rows());
  benchmark::Shutdown();
  return 0;
}
