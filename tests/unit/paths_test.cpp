// Lexical path comparison and extensions, where std::filesystem's own rules differ.

#include "support/paths.h"

#include <gtest/gtest.h>

namespace hub::support {
namespace {

// A leading root is kept as "/", and repeated separators, trailing separators and any "." after
// the first component are dropped. A leading "." and every ".." stay, so "a/../b" keeps three
// components and "./a" keeps two.
TEST(Paths, components_ignore_repeated_and_trailing_separators_and_inner_dots) {
  struct Case {
    const char* path;
    std::vector<std::string> components;
  };
  const Case cases[] = {
      {"", {}},
      {"/", {"/"}},
      {"//", {"/"}},
      {"/a/b", {"/", "a", "b"}},
      {"/a/b/", {"/", "a", "b"}},
      {"/a//b/.", {"/", "a", "b"}},
      {"/a/./b", {"/", "a", "b"}},
      {"/./a", {"/", "a"}},
      {"a/../b", {"a", "..", "b"}},
      {"./a", {".", "a"}},
      {".//a/.", {".", "a"}},
      {".", {"."}},
      {"a/.hidden", {"a", ".hidden"}},
  };
  for (const auto& c : cases) EXPECT_EQ(path_components(c.path), c.components) << c.path;
}

// same_path and equality of normal_form must agree on every case. The comparison is only lexical
// and case-sensitive: ".." is never resolved, "./a" differs from "a", and "/a/B" differs from
// "/a/b".
TEST(Paths, same_path_compares_components) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/a/b", "/a/b/", true},   // std::filesystem says these differ
      {"/a/b", "/a/b/.", true},  // and these
      {"/a//b", "/a/b", true},  {"/a/./b", "/a/b", true}, {"./a", "a", false},
      {"/a/../b", "/b", false}, {"/a/b", "a/b", false},   {"/a/B", "/a/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(normal_form(c.a) == normal_form(c.b), c.same) << c.a << " vs " << c.b;
  }
  // normal_form rejoins the components, so "/a//b/./c/" becomes "/", "a", "b", "c", written back
  // as "/a/b/c".
  EXPECT_EQ(normal_form("/a//b/./c/"), "/a/b/c");
  EXPECT_EQ(normal_form("//"), "/");
  EXPECT_EQ(normal_form("./a/"), "./a");
}

// The extension is whatever follows the last dot of the last component, in its own letter case.
// "Kavro." has an empty extension. A name whose only dot starts it, "..", "/" and "" have none,
// while "..vst3" has one.
TEST(Paths, extensions_follow_the_last_dot_of_the_last_component) {
  struct Case {
    const char* path;
    std::optional<std::string> extension;
  };
  const Case cases[] = {
      {"Kavro.vst3", "vst3"},      {"/x/Kavro.component/", "component"},
      {"/x/Kavro.vst3/.", "vst3"}, {"a.b/Kavro", std::nullopt},
      {".vst3", std::nullopt},     {"..vst3", "vst3"},
      {".hidden.vst3", "vst3"},    {"Kavro.", ""},
      {"Kavro.VST3", "VST3"},      {"/x/..", std::nullopt},
      {"/", std::nullopt},         {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extension(c.path), c.extension) << c.path;
  EXPECT_EQ(file_name("/x/Kavro.vst3/"), "Kavro.vst3");
}

}  // namespace
}  // namespace hub::support
