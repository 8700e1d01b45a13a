#pragma once

// The environment of a benchmark run: HOME and nothing else, so whatever the Hub keeps in its
// data and cache folders goes to a scratch folder of the run.

#include <optional>
#include <string>

#include "platform/platform.h"

namespace hub::bench {

class HomeOnly : public platform::Environment {
 public:
  explicit HomeOnly(std::string home) : home_(std::move(home)) {}
  std::optional<std::string> get(const std::string& name) const override {
    if (name == "HOME") return home_;
    return std::nullopt;
  }
  std::optional<std::string> user_database_home() const override { return home_; }

 private:
  std::string home_;
};

}  // namespace hub::bench
