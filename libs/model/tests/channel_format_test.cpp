/*
 * Checks the channel formats against one table that gives the JSON name, label, speaker order and
 * channel mask of each fixed layout. One test walks that table in both directions, from kind to
 * text and mask and from text back to kind. The others cover what the table cannot: ambisonic
 * orders, loose input text, choosing a format by channel count, speaker angles and JSON errors.
 * Labels and JSON names are separate vocabularies: from_id takes the first and the JSON reader the
 * second.
 */
#include "json_helpers.hpp"

#include <halvorin/model/channel_format.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace halvorin::model::mixer;
using namespace halvorin::model::testing;
using K = ChannelFormat::Kind;

namespace {

// The name is what JSON uses and the label is what from_id reads. The speakers are listed in
// channel order, separated by single spaces to match names().
struct Row {
  K kind;
  const char* name;
  const char* label;
  const char* speakers;
  std::uint32_t mask;
};

// A mask is the union of its speakers' bits: Quad is 0x1 + 0x2 for L R plus 0x10 + 0x20 for Ls Rs,
// 0x33. Some speakers share bits. Ltm and Rtm give 0x5000 in 7.0.2, bits that the four top
// speakers of 7.0.4 already use, so 7.1.4 and 7.1.6 have the same mask. A mask therefore
// identifies neither the layout nor its channel count.
const Row kTable[] = {
    {K::Mono, "Mono", "Mono", "C", 0x4},
    {K::Stereo, "Stereo", "Stereo", "L R", 0x3},
    {K::Lcr, "Lcr", "LCR", "L R C", 0x7},
    {K::Quad, "Quad", "Quad", "L R Ls Rs", 0x33},
    {K::Lcrs, "Lcrs", "LCRS", "L R C Cs", 0x107},
    {K::Surround50, "Surround50", "5.0", "L R C Ls Rs", 0x37},
    {K::Surround51, "Surround51", "5.1", "L R C Lfe Ls Rs", 0x3F},
    {K::Surround60, "Surround60", "6.0", "L R C Ls Rs Cs", 0x137},
    {K::Surround61, "Surround61", "6.1", "L R C Lfe Ls Rs Cs", 0x13F},
    {K::Sdds70, "Sdds70", "7.0 SDDS", "L R C Ls Rs Lc Rc", 0xF7},
    {K::Sdds71, "Sdds71", "7.1 SDDS", "L R C Lfe Ls Rs Lc Rc", 0xFF},
    {K::Surround70, "Surround70", "7.0", "L R C Lrs Rrs Lss Rss", 0x637},
    {K::Surround71, "Surround71", "7.1", "L R C Lfe Lrs Rrs Lss Rss", 0x63F},
    {K::Atmos702, "Atmos702", "7.0.2", "L R C Lrs Rrs Lss Rss Ltm Rtm", 0x5637},
    {K::Atmos712, "Atmos712", "7.1.2", "L R C Lfe Lrs Rrs Lss Rss Ltm Rtm", 0x563F},
    {K::Atmos502, "Atmos502", "5.0.2", "L R C Ls Rs Ltm Rtm", 0x5037},
    {K::Atmos512, "Atmos512", "5.1.2", "L R C Lfe Ls Rs Ltm Rtm", 0x503F},
    {K::Atmos504, "Atmos504", "5.0.4", "L R C Ls Rs Ltf Rtf Ltr Rtr", 0x2D037},
    {K::Atmos514, "Atmos514", "5.1.4", "L R C Lfe Ls Rs Ltf Rtf Ltr Rtr", 0x2D03F},
    {K::Atmos704, "Atmos704", "7.0.4", "L R C Lrs Rrs Lss Rss Ltf Rtf Ltr Rtr", 0x2D637},
    {K::Atmos714, "Atmos714", "7.1.4", "L R C Lfe Lrs Rrs Lss Rss Ltf Rtf Ltr Rtr", 0x2D63F},
    {K::Atmos706, "Atmos706", "7.0.6", "L R C Lrs Rrs Lss Rss Ltf Rtf Ltr Rtr Ltm Rtm", 0x2D637},
    {K::Atmos716, "Atmos716", "7.1.6", "L R C Lfe Lrs Rrs Lss Rss Ltf Rtf Ltr Rtr Ltm Rtm", 0x2D63F},
    {K::Atmos904, "Atmos904", "9.0.4", "L R C Lrs Rrs Lw Rw Lss Rss Ltf Rtf Ltr Rtr", 0x2D6F7},
    {K::Atmos914, "Atmos914", "9.1.4", "L R C Lfe Lrs Rrs Lw Rw Lss Rss Ltf Rtf Ltr Rtr", 0x2D6FF},
    {K::Atmos906, "Atmos906", "9.0.6", "L R C Lrs Rrs Lw Rw Lss Rss Ltf Rtf Ltr Rtr Ltm Rtm", 0x2D6F7},
    {K::Atmos916, "Atmos916", "9.1.6", "L R C Lfe Lrs Rrs Lw Rw Lss Rss Ltf Rtf Ltr Rtr Ltm Rtm", 0x2D6FF},
};

// Joins the names with single spaces and none at the front; no speakers give an empty string.
std::string names(std::span<const Speaker> s) {
  std::string out;
  for (Speaker r : s) out += (out.empty() ? "" : " ") + std::string(speaker_name(r));
  return out;
}

}  // namespace

TEST(ChannelFormat, EveryFixedLayout) {
  // Without this count, a row lost from the table would just mean fewer checks and no failure.
  ASSERT_EQ(std::size(kTable), 27u);
  for (const Row& r : kTable) {
    const ChannelFormat f(r.kind);
    EXPECT_EQ(f.label(), r.label) << r.name;
    EXPECT_EQ(names(f.speakers()), r.speakers) << r.name;
    EXPECT_EQ(f.channels(), f.speakers().size()) << r.name;
    EXPECT_EQ(f.channel_mask(), r.mask) << r.name;
    EXPECT_EQ(ChannelFormat::from_id(r.label), f) << r.name;
    EXPECT_EQ(halvorin::json::to_text(f), halvorin::json::quote(r.name));
    EXPECT_EQ(read_ok<ChannelFormat>(halvorin::json::quote(r.name)), f) << r.name;
  }
  // Counted apart from the masks, which have only 12 and 14 bits set for these two layouts.
  EXPECT_EQ(ChannelFormat(K::Atmos716).channels(), 14u);
  EXPECT_EQ(ChannelFormat(K::Atmos916).channels(), 16u);
}

TEST(ChannelFormat, Ambisonics) {
  struct Case {
    // Held as int so that a failure prints a number; a std::uint8_t would be streamed as a
    // character.
    int order;
    const char* label;
    std::size_t channels;
  } cases[] = {{0, "7th Order Ambisonics", 4},    {1, "1st Order Ambisonics", 4},
               {2, "2nd Order Ambisonics", 9},    {3, "3rd Order Ambisonics", 16},
               {4, "4th Order Ambisonics", 25},   {5, "5th Order Ambisonics", 36},
               {6, "6th Order Ambisonics", 49},   {7, "7th Order Ambisonics", 64},
               {200, "7th Order Ambisonics", 64}, {255, "7th Order Ambisonics", 64}};
  // Orders 1 to 7 have (order + 1) squared channels, so order 2 has 9 and order 7 has 64, and
  // higher orders are treated as 7. Ambisonic channels belong to no speakers, hence the empty list
  // and the zero mask.
  for (const auto& c : cases) {
    const auto f = ChannelFormat::ambisonics(static_cast<std::uint8_t>(c.order));
    EXPECT_EQ(f.label(), c.label) << c.order;
    EXPECT_EQ(f.channels(), c.channels) << c.order;
    EXPECT_TRUE(f.speakers().empty());
    EXPECT_EQ(f.channel_mask(), 0u);
  }
  // Only orders 1 to 7 have a label of their own, so only these can go through from_id and come
  // back equal.
  for (int order = 1; order <= 7; ++order) {
    const auto f = ChannelFormat::ambisonics(static_cast<std::uint8_t>(order));
    EXPECT_EQ(ChannelFormat::from_id(f.label()), f);
  }
  EXPECT_NE(ChannelFormat::ambisonics(2), ChannelFormat::ambisonics(3));
  // Both have 4 channels, so an equal count must not make formats equal.
  EXPECT_NE(ChannelFormat::ambisonics(1), ChannelFormat(K::Quad));
}

// Only the outer white space is dropped: "7.0  SDDS" with two inner spaces fails. The rest must
// match a whole label, so the JSON name "Surround51" and the longer "5.1 Surround" are both
// refused, as is an order above 7.
TEST(ChannelFormat, FromIdTrimsAndFoldsAsciiCaseOnly) {
  struct Case {
    const char* text;
    std::optional<ChannelFormat> f;
  } cases[] = {
      {"  Stereo\t", K::Stereo},
      {"stereo", K::Stereo},
      {" 5.1 ", K::Surround51},
      {"7.1 sdds", K::Sdds71},
      {"7.0 SDDS", K::Sdds70},
      {"7.0  SDDS", std::nullopt},
      {"7.1.4", K::Atmos714},
      {"\u00a05.1\u3000", K::Surround51},  // Unicode white space is trimmed too
      {"1ST ORDER AMBISONICS", ChannelFormat::ambisonics(1)},
      {"3RD ORDER AMBISONICS", ChannelFormat::ambisonics(3)},
      {"8th Order Ambisonics", std::nullopt},
      {"Surround51", std::nullopt},
      {"5.1 Surround", std::nullopt},
      {"Order Ambisonics", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ChannelFormat::from_id(c.text), c.f) << '"' << c.text << '"';
}

TEST(ChannelFormat, ForChannels) {
  // The index is the channel count. Where several layouts have the same count one is fixed: 4
  // gives Quad and not LCRS, 7 gives 7.0 and not 6.1. Zero counts as mono.
  const K expected[] = {K::Mono,       K::Mono,       K::Stereo,     K::Lcr,       K::Quad,
                        K::Surround50, K::Surround51, K::Surround70, K::Surround71};
  for (std::size_t n = 0; n < std::size(expected); ++n)
    EXPECT_EQ(ChannelFormat::for_channels(n), expected[n]) << n;
  // Counts above 8 fall back to stereo, even 16, which 9.1.6 and third-order ambisonics both have.
  for (std::size_t n : {9u, 16u, 64u, 1000u}) EXPECT_EQ(ChannelFormat::for_channels(n), K::Stereo) << n;
}

// Angles are in degrees from straight ahead, negative to the left. Height is not part of them, so
// Ltm shares -90 with Lss. The rear centre is 180, not -180.
TEST(ChannelFormat, SpeakerAzimuths) {
  struct Case {
    Speaker s;
    float az;
  } cases[] = {{Speaker::L, -30},   {Speaker::R, 30},    {Speaker::C, 0},    {Speaker::Lfe, 0},
               {Speaker::Ls, -110}, {Speaker::Rs, 110},  {Speaker::Lc, -15}, {Speaker::Rc, 15},
               {Speaker::Cs, 180},  {Speaker::Lss, -90}, {Speaker::Rss, 90}, {Speaker::Lrs, -150},
               {Speaker::Rrs, 150}, {Speaker::Lw, -60},  {Speaker::Rw, 60},  {Speaker::Ltf, -45},
               {Speaker::Rtf, 45},  {Speaker::Ltm, -90}, {Speaker::Rtm, 90}, {Speaker::Ltr, -135},
               {Speaker::Rtr, 135}};
  for (const auto& c : cases) EXPECT_EQ(azimuth(c.s), c.az) << speaker_name(c.s);
}

TEST(ChannelFormat, Json) {
  EXPECT_EQ(halvorin::json::to_text(ChannelFormat::ambisonics(2)), "{\n  \"Ambisonics\": 2\n}");
  // Every u8 is accepted as an order when read, including 0 and those above 7; only 256 is out of
  // range.
  EXPECT_EQ(read_ok<ChannelFormat>(R"({"Ambisonics": 0})"), ChannelFormat::ambisonics(0));
  EXPECT_EQ(read_ok<ChannelFormat>(R"({"Ambisonics": 255})"), ChannelFormat::ambisonics(255));
  EXPECT_EQ(read_ok<ChannelFormat>(R"({"Stereo": null})"), K::Stereo);
  EXPECT_EQ(value_error<ChannelFormat>(R"("Ambisonics")"),
            "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(value_error<ChannelFormat>(R"({"Ambisonics": 256})"),
            "invalid value: integer `256`, expected u8");
  // These inputs must fail, but the wording is left open. The label "5.1" is among them, since
  // JSON takes only variant names.
  EXPECT_NE(value_error<ChannelFormat>(R"({"Ambisonics": 1.5})"), "ok");
  EXPECT_NE(value_error<ChannelFormat>(R"({"Stereo": 1})"), "ok");
  EXPECT_NE(value_error<ChannelFormat>("2"), "ok");
  EXPECT_NE(value_error<ChannelFormat>(R"("5.1")"), "ok");
  // The message lists every variant, so only its two ends are compared. They also fix the order,
  // with Ambisonics last.
  const std::string err = value_error<ChannelFormat>(R"("surround51")");
  EXPECT_TRUE(err.starts_with("unknown variant `surround51`, expected one of `Mono`, `Stereo`, `Lcr`"))
      << err;
  EXPECT_TRUE(err.ends_with("`Atmos916`, `Ambisonics`")) << err;
}
