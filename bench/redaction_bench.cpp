// Redaction throughput: bytes per second of the line-by-line pass over a boot log of ordinary lines,
// and over lines built to make a careless pass quadratic (a run with a word start at every other
// character, a very long digit run, many blank-separated digit groups). The figures should stay of
// one order across sizes: the pass is linear in the line's length.
#include <benchmark/benchmark.h>

#include <string>

#include "ai/redact/redact.h"

namespace {

std::string boot_log(size_t bytes) {
  static const char* const kLines[] = {
      "rst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n",
      "I (312) wifi: connected to 192.168.1.10, gateway 203.0.113.7\r\n",
      "E (455) app: upload to ann.lee@example.com failed, retry in 5s\r\n",
      "W (512) ble: peer 00:1A:2B:3C:4D:5E rssi -71 at 2024-01-15 10:30:00\r\n",
      "I (600) modem: imei 356938035643809, call +49 30 1234 5678\r\n",
      "D (700) cfg: loading C:\\Users\\Ann Lee\\AppData\\settings.ini\r\n",
      "I (701) cfg: wpa_passphrase = hunter2\r\n",
      "Guru Meditation Error: Core  1 panic'ed (LoadProhibited). Exception was unhandled.\r\n",
  };
  std::string out;
  for (size_t i = 0; out.size() < bytes; ++i) out += kLines[i % std::size(kLines)];
  return out;
}

std::string repeated(const std::string& piece, size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  return out;
}

void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto result = ai::redact::redact(text);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_BootLog(benchmark::State& state) { run(state, boot_log(static_cast<size_t>(state.range(0)))); }
void BM_WordStartEveryOtherCharacter(benchmark::State& state) {
  run(state, repeated("a-", static_cast<size_t>(state.range(0))) + "@example");
}
void BM_OneLongDigitRun(benchmark::State& state) { run(state, repeated("1", static_cast<size_t>(state.range(0)))); }
void BM_BlankSeparatedDigits(benchmark::State& state) {
  run(state, repeated("1 ", static_cast<size_t>(state.range(0))));
}

BENCHMARK(BM_BootLog)->Range(16 << 10, 1 << 20);
BENCHMARK(BM_WordStartEveryOtherCharacter)->Range(16 << 10, 1 << 20);
BENCHMARK(BM_OneLongDigitRun)->Range(16 << 10, 1 << 20);
BENCHMARK(BM_BlankSeparatedDigits)->Range(16 << 10, 1 << 20);

}  // namespace

BENCHMARK_MAIN();
