#include "probe/test_probe.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "json_text.hpp"
#include "log.hpp"
#include "shell/test_hooks.hpp"

namespace tarnwick_gui::probe {
namespace {

namespace asio = boost::asio;
using local_stream = asio::local::stream_protocol;

// Longer than any command the page may run, shorter than a test's patience.
constexpr std::chrono::seconds call_timeout{10};
// A request line longer than this is not a probe request.
constexpr std::size_t max_request = 1 << 20;

// Ordered, so a command's result keeps the member order the page sees.
std::string reply(const nlohmann::ordered_json& body) { return tarnwick::json_text(body); }

std::string error_reply(const std::string& text) { return reply({{"error", text}}); }

// Each connection is served on its own thread with blocking reads: the calls
// it makes block for up to call_timeout, and connections must not wait on each other.
void serve(AppHandle app, local_stream::socket socket) {
  asio::streambuf buffer(max_request);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = asio::read_until(socket, buffer, '\n', ec);
    if (ec) return;
    std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n - 1);
    buffer.consume(n);
    std::string out = answer(app, line);
    out.push_back('\n');
    asio::write(socket, asio::buffer(out), ec);
    if (ec) return;
  }
}

// Lives until the process ends: the product leaves by _Exit when its window
// closes, so nothing would join these threads anyway.
struct Listener {
  asio::io_context io;
  local_stream::acceptor acceptor{io};
};

}  // namespace

std::string answer(const AppHandle& app, const std::string& request) {
  const auto json = nlohmann::json::parse(request, nullptr, false);
  if (!json.is_object()) return error_reply("a request is one JSON object on a line");

  if (auto it = json.find("invoke"); it != json.end() && it->is_string()) {
    auto args = json.value("args", nlohmann::json::object());
    auto result = shell::call_command(app, it->get<std::string>(), std::move(args), call_timeout);
    if (!result) return error_reply(result.error());
    // The command's answer is the JSON text the page would receive.
    auto value = nlohmann::ordered_json::parse(result.value(), nullptr, false);
    return reply({{"ok", std::move(value)}});
  }
  if (auto it = json.find("eval"); it != json.end() && it->is_string()) {
    auto result = shell::evaluate_in_page(app, it->get<std::string>(), call_timeout);
    if (!result) return error_reply(result.error());
    return reply({{"ok", nlohmann::ordered_json(std::move(result.value()))}});
  }
  return error_reply(R"(a request names "invoke" or "eval")");
}

void start_from_environment(const AppHandle& app) {
  const char* env = std::getenv("TARNWICK_TEST_PROBE");
  if (!env || !*env) return;
  auto logger = tarnwick::log::get("tarnwick_gui::probe");
  const std::string path = env;

  std::error_code exists_ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(path, exists_ec))) {
    logger->error("Test probe not started: {} already exists", path);
    return;
  }

  auto listener = std::make_unique<Listener>();
  boost::system::error_code ec;
  listener->acceptor.open(local_stream(), ec);
  if (!ec) {
    // The socket is born 0600: a chmod after bind would leave it open to others for a moment.
    const mode_t previous = ::umask(0177);
    listener->acceptor.bind(local_stream::endpoint(path), ec);
    ::umask(previous);
  }
  if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    logger->error("Test probe not started on {}: {}", path, ec.message());
    return;
  }
  logger->info("Test probe listening on {}", path);

  std::thread([app, listener = listener.release()] {
    for (;;) {
      local_stream::socket socket(listener->io);
      boost::system::error_code accept_ec;
      listener->acceptor.accept(socket, accept_ec);
      if (accept_ec) {
        // Out of descriptors, say: try again later rather than spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      std::thread(serve, app, std::move(socket)).detach();
    }
  }).detach();
}

}  // namespace tarnwick_gui::probe
