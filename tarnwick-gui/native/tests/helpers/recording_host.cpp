/*
 * Stands in for the real host and window in tests: commands run through the same dispatch, while
 * emitted events and window calls are stored for the test to read. RecordingHost forwards to a
 * shared Core, which the app handles also refer to. A call goes through dispatch_command and
 * blocks until the reply fills a promise; events arrive through emit and wake threads waiting for
 * them. One mutex guards the recordings, the managed state and the open flag. Stopping waits for
 * running commands, then takes the runtime and state down in a fixed order.
 */
#include "recording_host.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "host/runtime.hpp"
#include "json_text.hpp"

namespace tarnwick_gui::testing {

// Plays both host and window, so find_window can return this same object. It must be owned by a
// shared_ptr, since shared_from_this is used for handles and replies.
class RecordingHost::Core : public HostCore, public WindowCore, public std::enable_shared_from_this<Core> {
 public:
  explicit Core(CommandTable commands) : commands_(std::move(commands)), runtime_(std::make_unique<Runtime>()) {
    const char* home = std::getenv("HOME");
    downloads_ = std::filesystem::path(home ? home : "/tmp") / "Downloads";
    // A failure to create the directory is ignored; the path is kept either way.
    std::error_code ec;
    std::filesystem::create_directories(downloads_, ec);
  }

  // ---- HostCore

  void emit(std::string_view event, std::string payload) override {
    // Parsing with exceptions off turns a malformed payload into a discarded JSON value, with the
    // raw text kept beside it. The time is taken before the lock, so events from several threads
    // may be stored slightly out of time order.
    RecordedEvent recorded{std::string(event), payload, nlohmann::json::parse(payload, nullptr, false),
                           std::chrono::steady_clock::now()};
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(recorded));
    }
    changed_.notify_all();
  }

  std::shared_ptr<WindowCore> find_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    if (label != main_window || !open_) return nullptr;
    return shared_from_this();
  }

  // Valid until stop(), which destroys the runtime.
  Runtime& runtime() override { return *runtime_; }

  std::filesystem::path downloads_dir() override { return downloads_; }

  // The first state wins: a later one is refused with false and the stored one stays.
  bool manage_state(ManagedState state) override {
    std::lock_guard lock(mutex_);
    if (state_) return false;
    state_ = std::move(state);
    return true;
  }

  ManagedState managed_state() override {
    std::lock_guard lock(mutex_);
    return state_;
  }

  // ---- WindowCore: each call is recorded while the window is open; those
  // that answer fail once it has closed, as the shell's do.

  void set_title(std::string title) override { record("set_title", std::move(title)); }
  void set_urgency_hint(bool urgent) override { record("set_urgency_hint", urgent); }
  boost::asio::awaitable<tarnwick::Status> set_always_on_top(bool on_top) override {
    co_return apply("set_always_on_top", on_top);
  }
  boost::asio::awaitable<tarnwick::Status> widen(int by) override { co_return apply("widen", by); }
  boost::asio::awaitable<tarnwick::Status> set_zoom(double zoom) override { co_return apply("set_zoom", zoom); }
  boost::asio::awaitable<tarnwick::Status> close() override {
    // Recorded while the window still counts as open, so the close itself shows up in the calls; a
    // second close gets the error.
    auto status = apply("close", nullptr);
    if (status) {
      std::lock_guard lock(mutex_);
      open_ = false;
    }
    co_return status;
  }

  // ---- For the test

  tarnwick::Result<std::string> call(const std::string& name, nlohmann::json args, std::chrono::milliseconds timeout) {
    using Outcome = tarnwick::Result<std::string>;
    // Shared because std::function needs a copyable callable, and because a reply may come after
    // the wait has timed out.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    // Counted before the dispatch, so that a reply given during it cannot take the counter below
    // zero.
    ++commands_running_;
    std::function<void(const CommandResult&)> reply = [self = shared_from_this(), promise](const CommandResult& r) {
      // The result is set before the counter drops, so once stop() sees zero, the callers' futures
      // are already filled.
      promise->set_value(r.ok() ? Outcome(tarnwick::json_text(r.value())) : Outcome(tarnwick::Error{r.error()}));
      --self->commands_running_;
    };
    dispatch_command(commands_, AppHandle(shared_from_this()), main_window, name, std::move(args), std::move(reply));
    // The command is not cancelled by a timeout; it stays counted until it replies.
    if (future.wait_for(timeout) != std::future_status::ready) return tarnwick::Error{"command timed out"};
    return future.get();
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  bool wait_events(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
                   std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate is tested at once, so events already stored count. It runs with the mutex held
    // and must not call back into methods that lock it, such as events().
    return changed_.wait_for(lock, timeout, [&] { return done(events_); });
  }

  std::vector<WindowCall> window_calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  bool window_open() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

  void stop() {
    // A second call, such as the destructor's after an explicit stop, does nothing.
    if (!runtime_) return;
    // As the shell does when its loop ends: a command still running gets a
    // bounded moment to answer before the runtime drops its work.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (commands_running_ > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    runtime_->shutdown();
    // The state holds handles back to this host; the tasks that waited hold
    // the state and handles. Dropped in that order, before the executor they
    // use is gone, nothing is left holding the host.
    ManagedState state;
    {
      std::lock_guard lock(mutex_);
      // Taken out under the lock but destroyed after it is released: a destructor that emits or
      // asks for the state would otherwise lock a mutex its own thread holds.
      state = std::exchange(state_, ManagedState{});
    }
    state = ManagedState{};
    runtime_.reset();
  }

 private:
  // For calls without an answer: once the window is closed they are dropped silently.
  void record(const char* op, nlohmann::json arg) {
    std::lock_guard lock(mutex_);
    if (open_) calls_.push_back({op, std::move(arg)});
  }

  tarnwick::Status apply(const char* op, nlohmann::json arg) {
    std::lock_guard lock(mutex_);
    if (!open_) return tarnwick::Error{"the window is closed"};
    calls_.push_back({op, std::move(arg)});
    return tarnwick::Ok{};
  }

  const CommandTable commands_;
  std::unique_ptr<Runtime> runtime_;
  std::filesystem::path downloads_;
  // Calls sent but not yet answered, including those whose caller timed out.
  std::atomic<int> commands_running_{0};

  // Guards the members below it. Both are mutable so that const readers can lock and wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  ManagedState state_;
  std::vector<RecordedEvent> events_;
  std::vector<WindowCall> calls_;
  bool open_ = true;
};

RecordingHost::RecordingHost(CommandTable commands) : core_(std::make_shared<Core>(std::move(commands))) {}

RecordingHost::~RecordingHost() { stop(); }

AppHandle RecordingHost::app() const { return AppHandle(core_); }

tarnwick::Result<std::string> RecordingHost::call(const std::string& name, nlohmann::json args,
                                                  std::chrono::milliseconds timeout) const {
  return core_->call(name, std::move(args), timeout);
}

std::vector<RecordedEvent> RecordingHost::events() const { return core_->events(); }

// Payloads in the order stored; an empty array, not null, when the event never came.
nlohmann::json RecordingHost::payloads(std::string_view name) const {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : core_->events())
    if (e.name == name) out.push_back(e.payload);
  return out;
}

std::size_t RecordingHost::count(std::string_view name) const {
  const auto all = core_->events();
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& e) { return e.name == name; }));
}

bool RecordingHost::wait_events(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
                                std::chrono::milliseconds timeout) const {
  return core_->wait_events(done, timeout);
}

// Waits for at least n, counting from the start of the recording: with two stored already, n = 3
// waits for one more, and n = 0 holds at once.
bool RecordingHost::wait_count(std::string_view name, std::size_t n, std::chrono::milliseconds timeout) const {
  return wait_events(
      [&](const std::vector<RecordedEvent>& all) {
        return static_cast<std::size_t>(
                   std::count_if(all.begin(), all.end(), [&](const auto& e) { return e.name == name; })) >= n;
      },
      timeout);
}

std::vector<WindowCall> RecordingHost::window_calls() const { return core_->window_calls(); }

// Searches from the newest call back. Null means no such call, but close is recorded with a null
// argument, so for it the result is null either way.
nlohmann::json RecordingHost::last_window_call(std::string_view op) const {
  const auto calls = core_->window_calls();
  for (auto it = calls.rbegin(); it != calls.rend(); ++it)
    if (it->op == op) return it->arg;
  return nullptr;
}

bool RecordingHost::window_open() const { return core_->window_open(); }

void RecordingHost::stop() { core_->stop(); }

}  // namespace tarnwick_gui::testing
