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

class RatioReporter : public RunTimesReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nQR encoding of each support link, this encoder relative to libqrencode (level M):\n");
    std::printf("  %-6s %-52s %7s %8s %8s\n", "code", "link", "ratio", "version", "qrencode");
    auto& ours = Times["BM_RecoveryQrEncoder"];
    auto& peer = Times["BM_Libqrencode"];
    for (const auto& [index, time] : ours) {
      auto other = peer.find(index);
      if (other == peer.end() || other->second <= 0) continue;
      const std::string text = Link(index);
      const int version = qr::EncodeSymbol(text.data(), text.size());
      QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
      std::printf("  %-6s %-52s %6.2fx %8d %8d\n", kLocaleCodes[index], text.c_str(), time / other->second, version,
                  code ? code->version : -1);
      QRcode_free(code);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
