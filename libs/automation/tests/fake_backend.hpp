/*
 * Lets tests see what reaches a backend and choose what comes back. A call is logged first and
 * then passed to the handler, so calls that the handler fails are recorded too; without a handler
 * the answer echoes the method name.
 */
#pragma once
// A backend that records every call and answers through a handler the test sets.

#include <halvorin/automation/backend.hpp>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace halvorin::automation::testing {

struct RecordedCall {
  std::string method;
  json::Value params;
};

class FakeBackend final : public Backend {
 public:
  using Handler = std::function<CallResult(std::string_view, const json::Value&)>;

  explicit FakeBackend(std::vector<RecordedCall>* log, Handler handler = {})
      : log_(log), handler_(std::move(handler)) {}

  CallResult call(std::string_view method, json::Value params) override {
    log_->push_back({std::string(method), params});
    if (handler_) return handler_(method, params);
    return json::Value{{"echo", std::string(method)}};
  }
  std::string describe() const override { return "fake backend"; }

 private:
  // Not owned: the log must outlive the backend.
  std::vector<RecordedCall>* log_;
  Handler handler_;
};

}  // namespace halvorin::automation::testing
