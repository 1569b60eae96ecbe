/*
 * Checks two helpers for calling plug-in code: the guard that turns a thrown exception into an
 * error text or a fallback value and restores the thread's floating-point controls, and the parser
 * of numeric parameter ids. The SSE and x87 units keep separate control registers, so both are
 * read before the calls and compared after each one.
 */
#include <halvorin/dsp/external.hpp>

#include <gtest/gtest.h>

#include <cfenv>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <xmmintrin.h>

namespace halvorin::dsp::external {
namespace {

std::uint16_t x87_control() {
  std::uint16_t cw = 0;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  return cw;
}

void set_x87_control(std::uint16_t cw) {
  __asm__ volatile("fldcw %0" : : "m"(cw));
}

// Whatever a plug-in does to the thread's floating-point controls, answering or throwing, is undone.
TEST(Guarded, KeepsTheFloatingPointControlsAndCatchesWhatIsThrown) {
  // The register also holds sticky exception flags, so the equality below covers those as well as
  // the modes.
  const std::uint32_t sse = _mm_getcsr();
  const std::uint16_t x87 = x87_control();
  // The SSE bits are or-ed in and keep the downward rounding just set, while the x87 word is
  // replaced whole.
  const auto meddle = [] {
    std::fesetround(FE_DOWNWARD);
    _mm_setcsr(_mm_getcsr() | 0x8040);                    // flush-to-zero, denormals-are-zero
    set_x87_control(static_cast<std::uint16_t>(0x0C7F));  // round toward zero, single precision
  };
  struct Case {
    const char* name;
    std::function<int()> call;
    // Either the returned value or the error text, which starts with "threw: ".
    std::expected<int, std::string> want;
  };
  const Case cases[] = {
      {"answers",
       [&] {
         meddle();
         return 7;
       },
       7},
      {"throws a standard exception",
       [&]() -> int {
         meddle();
         throw std::runtime_error("on purpose");
       },
       std::unexpected("threw: on purpose")},
      {"throws something else",
       [&]() -> int {
         meddle();
         throw 42;
       },
       std::unexpected("threw: an exception that is not a standard one")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guarded(c.call), c.want) << c.name;
    EXPECT_EQ(_mm_getcsr(), sse) << c.name;
    EXPECT_EQ(x87_control(), x87) << c.name;
    EXPECT_EQ(std::fegetround(), FE_TONEAREST) << c.name;
  }
  EXPECT_EQ(guarded_or(-1, [] { return 3; }), 3);
  EXPECT_EQ(guarded_or(-1, []() -> int { throw std::bad_alloc(); }), -1);
  // A callable that returns nothing still reports success as true.
  EXPECT_TRUE(guarded([] {}));
}

// The largest id, 4294967295, marks text that is no valid number. 4294967296 is one past the
// 32-bit range and gives that marker instead of wrapping to 0; a second plus, a leading space or a
// trailing letter also rejects the whole text.
TEST(NumericParamId, DecimalWithAnOptionalPlusElseTheLargestId) {
  const std::pair<const char*, std::uint32_t> cases[] = {{"0", 0},
                                                         {"+17", 17},
                                                         {"4294967294", 4294967294u},
                                                         {"4294967296", 4294967295u},
                                                         {"", 4294967295u},
                                                         {"+", 4294967295u},
                                                         {"-1", 4294967295u},
                                                         {"++1", 4294967295u},
                                                         {"1a", 4294967295u},
                                                         {" 1", 4294967295u}};
  for (const auto& [text, want] : cases) EXPECT_EQ(numeric_param_id(text), want) << text;
}

}  // namespace
}  // namespace halvorin::dsp::external
