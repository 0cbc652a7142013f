// QR encoding of the eleven support links: the driver's encoder against
// libqrencode (level M, 8-bit mode hint, case-sensitive) encoding the same
// text in the same run. Both produce the module matrix; neither renders.
// After the runs the time ratio and the version each chose are printed per
// link. The encoder is compiled here optimised and without sanitizers (see
// CMakeLists.txt), as libqrencode is.
#include <benchmark/benchmark.h>
#include <qrencode.h>

#include <cstdio>
#include <string>
#include <vector>

#include "RunTimes.h"
#include "drivers/recovery-notice/QrEncoder.h"
#include "drivers/recovery-notice/SupportLink.h"

namespace {

std::string Link(long index) {
  char link[128];
  UINTN length = WriteSupportLink(kLocaleCodes[index], link, sizeof(link));
  return std::string(link, length);
}

void BM_RecoveryQrEncoder(benchmark::State& state) {
  const std::string text = Link(state.range(0));
  for (auto _ : state) {
    int version = qr::EncodeSymbol(text.data(), text.size());
    benchmark::DoNotOptimize(version);
  }
}

void BM_Libqrencode(benchmark::State& state) {
  const std::string text = Link(state.range(0));
  for (auto _ : state) {
    QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    benchmark::DoNotOptimize(code);
    QRcode_free(code);
  }
}

BENCHMARK(BM_RecoveryQrEncoder)->DenseRange(0, kLanguageCount - 1);
BENCHMARK(BM_Libqrencode)->DenseRange(0, kLanguageCount - 1);

// The version each encoder chooses for each link (never larger for ours).
void PrintVersions() {
  std::printf("\nQR symbol version of each support link, this encoder and libqrencode (level M):\n");
  std::printf("  %-6s %-56s %8s %8s\n", "code", "link", "version", "qrencode");
  for (long index = 0; index < static_cast<long>(kLanguageCount); ++index) {
    const std::string text = Link(index);
    const int version = qr::EncodeSymbol(text.data(), text.size());
    QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    std::printf("  %-6s %-56s %8d %8d\n", kLocaleCodes[index], text.c_str(), version, code ? code->version : -1);
    QRcode_free(code);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // One ./bench row per link: ours against libqrencode on the same text.
  std::vector<std::string> ids, works;
  for (long index = 0; index < static_cast<long>(kLanguageCount); ++index) {
    ids.push_back(std::string("qr_") + kLocaleCodes[index]);
    works.push_back("QR encoding of the " + std::string(kLocaleCodes[index]) + " support link, level M");
  }
  std::vector<RunTimesReporter::RatioRow> rows;
  for (long index = 0; index < static_cast<long>(kLanguageCount); ++index) {
    rows.push_back({ids[index].c_str(), works[index].c_str(), {"BM_RecoveryQrEncoder", index},
                    {"BM_Libqrencode", index}, "libqrencode", 1.0});
  }
  RunTimesReporter reporter;
  RunRounds(reporter);
  reporter.PrintRows(rows);
  PrintVersions();
  benchmark::Shutdown();
  return 0;
}
