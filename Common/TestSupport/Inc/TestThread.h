// A test's own thread that is always joined. A std::thread still joinable
// when a failed ASSERT leaves the test early aborts the whole suite and hides
// every later result; this one joins when it goes out of scope instead.
#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace corvane::test {

class ScopedThread {
 public:
  ScopedThread() = default;
  // Runs body at once. release, when given, runs before the join that scope
  // exit makes (never before an explicit Join): it lets go of whatever the
  // body may still be blocked on (closes a socket, opens a gate), so a test
  // that failed half-way ends instead of hanging on its own thread.
  template <class Body>
  explicit ScopedThread(Body&& body, std::function<void()> release = {})
      : release_(std::move(release)), thread_(std::forward<Body>(body)) {}
  ScopedThread(ScopedThread&& other) noexcept = default;
  ScopedThread& operator=(ScopedThread&& other) noexcept {
    Finish();
    release_ = std::move(other.release_);
    thread_ = std::move(other.thread_);
    return *this;
  }
  ScopedThread(const ScopedThread&) = delete;
  ScopedThread& operator=(const ScopedThread&) = delete;
  ~ScopedThread() { Finish(); }

  // Waits for the body to return; a second call does nothing.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool Joinable() const { return thread_.joinable(); }
  std::thread::id Id() const { return thread_.get_id(); }

 private:
  void Finish() {
    if (!thread_.joinable()) return;
    if (release_) release_();
    thread_.join();
  }

  std::function<void()> release_;
  std::thread thread_;
};

}  // namespace corvane::test
