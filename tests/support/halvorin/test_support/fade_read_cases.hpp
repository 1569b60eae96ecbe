#pragma once
// How a fade record { "len": i64, "shape": enumeration } reads by the record rules every document shares:
// a text and the error it gives ("ok" when it reads). The JSON library's tests read these into a record of
// their own of that shape, the model's tests into the clip fade: both must give the same answers.

namespace halvorin::test_support {

struct ReadCase {
  const char* text;
  const char* error;
};

inline constexpr ReadCase kFadeReadCases[] = {
    {R"({"len": 10, "shape": "Linear", "extra": [1, 2]})", "ok"},
    {R"({"len": 10, "len": 20, "shape": "Linear"})", "ok"},
    {R"([10, "Linear"])", "ok"},
    {R"([10])", "invalid length 1, expected struct Fade with 2 elements"},
    {R"([10, "Linear", 0])", "invalid length 3, expected fewer elements in array"},
    {R"({"len": 10.0, "shape": "Linear"})", "invalid type: floating point `10.0`, expected i64"},
    {R"({"len": true, "shape": "Linear"})", "invalid type: boolean `true`, expected i64"},
    {R"({"shape": "Linear"})", "missing field `len`"},
    {R"({"len": 1, "shape": {"Linear": null}})", "ok"},
    {R"({"len": 1, "shape": {"Linear": 0}})", "invalid type: integer `0`, expected unit"},
    {R"({"len": 1, "shape": "linear"})",
     "unknown variant `linear`, expected one of `Linear`, `EqualPower`, `SCurve`, `Exponential`, "
     "`Logarithmic`"},
    {R"({"len": 1, "shape": 5})", "invalid type: integer `5`, expected string or map"},
};

}  // namespace halvorin::test_support
