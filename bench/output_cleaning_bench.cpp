// The cleaning of a model's answer on large answers, 1 MB and 10 MB, in the shapes that stress
// each of its passes: many repeated paragraphs, many distinct ones, a long paragraph followed by
// many that it contains or that share its beginning, one paragraph without breaks, and CJK text
// with blanks and think sections.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "llm_server/llm_server.h"

namespace {

using quelvo::llm_server::LlmServer;

constexpr int64_t kMegabyte = 1'000'000;

std::string repeat_to(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  return out;
}

// Paragraph number i, different from its neighbours from its first word on.
std::string distinct_paragraph(std::size_t i) {
  return "Paragraph " + std::to_string(i) + " tells the story of item " + std::to_string(i * 7919) +
         ", which is not like the one before it.\n\n";
}

std::string make_input(int shape, std::size_t size) {
  switch (shape) {
    case 0:  // the same paragraph again and again: every one after the first is dropped
      return repeat_to("The meeting is at noon tomorrow in the large room.\n\n", size);
    case 1: {  // distinct paragraphs: every one is kept
      std::string out;
      for (std::size_t i = 0; out.size() < size; ++i) out += distinct_paragraph(i);
      return out;
    }
    case 2: {  // one long paragraph, then many short ones found only at its end: all dropped
      std::string out = repeat_to("lorem ipsum dolor sit amet ", size / 2);
      out += "and the final words of it.\n\n";
      out += repeat_to("The final words of it!\n\n", size / 2);
      return out;
    }
    case 5: {  // one long paragraph, then many that share its beginning only: all dropped
      std::string out = repeat_to("abcdefghijklmnopqrstuvwxyz ", size / 2);
      out += "\n\n";
      out += repeat_to("abcdefghijklmnopqrstuvwxyz abcdefghijklmnop 123\n\n", size / 2);
      return out;
    }
    case 3:  // one paragraph without any break
      return repeat_to("one long line of dictated text without any break ", size);
    case 4:  // CJK with blanks between the characters and think sections
      return repeat_to("<think>计划</think>中文 测试 内容 \u201C引用\u201D 结束。\n", size);
    default:
      std::abort();
  }
}

void BM_SanitizeModelOutput(benchmark::State& state) {
  const std::string input =
      make_input(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    auto out = LlmServer::sanitize_model_output(input);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

BENCHMARK(BM_SanitizeModelOutput)
    ->ArgNames({"shape", "bytes"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {kMegabyte, 10 * kMegabyte}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
