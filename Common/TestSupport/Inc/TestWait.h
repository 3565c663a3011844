// Waiting in tests: poll a condition with a deadline instead of sleeping for
// a guessed time.
#pragma once

#include <chrono>
#include <functional>

namespace corvane::test {

// Polls pred with a short pause until it holds or timeoutMs pass; returns
// pred's last value (so a condition that turns true at the deadline counts).
// The default is generous: on a loaded machine under a sanitizer a step that
// takes milliseconds alone may take seconds, and only a failing test waits it
// out.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 30000);
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

}  // namespace corvane::test
