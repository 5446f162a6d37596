// The machine store's reader on stores of the same size: plain exports,
// and stores crafted so that a reader looking at a continued line again
// for each of its pieces would take time growing with the square of the
// size. Linear, each crafted store takes about as long as the plain one of
// its size, at every size (bench/run.py prints the ratios).
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "MachineStore.h"

namespace {

constexpr char kKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenlisdore\\Install";
const std::string kHead = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenlisdore\\Install]\r\n";
const std::string kValue = "\"FrameIPAddr\"=dword:c0a80a05\r\n";

enum class Shape { kPlain, kLongName, kBlanks };

// An export as regedit writes one: many binary values, each continued over
// lines of 25 bytes.
std::string Plain(std::size_t size) {
  std::string s = kHead;
  for (unsigned n = 0; s.size() < size; ++n) {
    s += "\"Blob" + std::to_string(n) + "\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,\\\r\n";
    for (int i = 0; i < 8; ++i) s += "  10,11,12,13,14,15,16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,\\\r\n";
    s += "  26,27\r\n";
  }
  return s + kValue;
}

// One hex value after a name, or a run of blanks, a quarter of the size
// long, continued by a backslash alone on each of the lines that fill the
// rest.
std::string Crafted(std::size_t size, Shape shape) {
  std::string s = kHead;
  if (shape == Shape::kBlanks) {
    s.append(size / 4, ' ');
    s.append("\"Other\"");
  } else {
    s.push_back('"');
    s.append(size / 4, 'N');
    s.push_back('"');
  }
  s.append("=hex:00,\\\r\n");
  while (s.size() + 3 < size) s.append("\\\r\n");
  s.append("01\r\n");
  return s.append(kValue);
}

void ReadStore(benchmark::State& state, Shape shape) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string text = shape == Shape::kPlain ? Plain(size) : Crafted(size, shape);
  for (auto _ : state) {
    std::istringstream in(text);
    auto value = store::FindValue(in, kKey, "FrameIPAddr");
    if (!value || value->size() != 4) state.SkipWithError("the value was not found");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

// A quarter of the size, and the size of the store measured at 321 times
// the plain one's time: the name (or the blanks) stays within the longest
// line the reader takes.
constexpr std::int64_t kSmall = 690000;
constexpr std::int64_t kLarge = 2760000;

BENCHMARK_CAPTURE(ReadStore, plain, Shape::kPlain)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadStore, long_name, Shape::kLongName)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadStore, blanks, Shape::kBlanks)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
