#pragma once
// The in-process backend: answers the control-channel method names over an engine it owns.

#include <halvorin/automation/backend.hpp>
#include <halvorin/engine/engine.hpp>

#include <string>
#include <string_view>

namespace halvorin::automation {

class Headless final : public Backend {
 public:
  explicit Headless(engine::Engine engine) : engine_(std::move(engine)) {}

  CallResult call(std::string_view method, json::Value params) override;
  std::string describe() const override;

  engine::Engine& engine() { return engine_; }
  const engine::Engine& engine() const { return engine_; }

 private:
  CallResult execute(const json::Value& params);

  engine::Engine engine_;
};

}  // namespace halvorin::automation
