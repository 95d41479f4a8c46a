// The model as the record carries it: the type texts firmware writes, with
// and without the maker's name in front.
#include <gtest/gtest.h>

#include "miners/reading.h"

namespace velkor::miners {
namespace {

TEST(ModelAlone, TheMakersNameInFrontGoesAndTheModelStays) {
  struct Case {
    std::optional<std::string> type;
    std::optional<std::string> model;
  };
  const Case cases[] = {
      // Stock, VNish, LuxOS and Braiins OS on Antminer hardware.
      {"Antminer S19j Pro", "S19j Pro"},
      {"Antminer S9", "S9"},
      {"S19j Pro", "S19j Pro"},
      {"antminer s19 xp", "s19 xp"},
      {"ANTMINER S21", "S21"},
      {"Bitmain Antminer S19 Pro", "S19 Pro"},
      {"  Antminer   S19j Pro+ ", "S19j Pro+"},
      {"Antminer-S9", "S9"},
      // Whatsminer: the bare model, or the maker's names before it.
      {"M30S+", "M30S+"},
      {"WhatsMiner M30S++", "M30S++"},
      {"Whatsminer_M50", "M50"},
      {"MicroBT Whatsminer M30S+", "M30S+"},
      // Avalon: "Avalon" must not cut "AvalonMiner" in two.
      {"AvalonMiner 1246", "1246"},
      {"Avalon Nano 3", "Nano 3"},
      // A maker's name that is not in front, or only the start of a word, stays.
      {"S19 Antminer", "S19 Antminer"},
      {"Antminers S9", "Antminers S9"},
      // Nothing but the maker, or nothing at all, is no model.
      {"Antminer", std::nullopt},
      {"Bitmain Antminer ", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.value_or("(null)"));
    EXPECT_EQ(model_alone(c.type), c.model);
  }
}

}  // namespace
}  // namespace velkor::miners
