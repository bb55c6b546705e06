// A send function for the shell's models that answers from a script, in
// order, and keeps every request it was given.
#pragma once
#include "YorvRequest.hpp"
#include "YorvResponse.hpp"

#include <deque>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace shelltest {

struct ScriptedSend {
  using Answer = std::expected<yorv::YorvResponse, std::string>;
  struct State {
    std::deque<Answer> answers;
    std::vector<yorv::YorvRequest> requests;
    std::vector<double> timeouts;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  void answer(Answer a) const { state->answers.push_back(std::move(a)); }
  void fail(const std::string& sentence) const { answer(std::unexpected(sentence)); }
  const std::vector<yorv::YorvRequest>& requests() const { return state->requests; }

  // A send for the models; an unscripted request is answered "unscripted".
  auto function() const {
    return [s = state](const yorv::YorvRequest& request) -> Answer {
      s->requests.push_back(request);
      if (s->answers.empty()) return std::unexpected(std::string("unscripted"));
      Answer a = std::move(s->answers.front());
      s->answers.pop_front();
      return a;
    };
  }
  auto timed() const {
    return [f = function(), s = state](const yorv::YorvRequest& request, double seconds) {
      s->timeouts.push_back(seconds);
      return f(request);
    };
  }
};

inline yorv::YorvResponse okReply() { return yorv::YorvResponse(true); }

}  // namespace shelltest
