#include "settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "json_text.hpp"
#include "utf8.hpp"

namespace tarnwick_gui {
namespace {

using nlohmann::json;
using tarnwick::valid_utf8;

std::string quoted(const std::string& s) { return tarnwick::json_text(json(s)); }

std::string error_text(int err) { return std::system_category().message(err); }

}  // namespace

std::optional<std::filesystem::path> config_path() {
  const char* home = std::getenv("HOME");
  if (!home || !valid_utf8(home)) return std::nullopt;
  return std::filesystem::path(home) / ".config" / "larkspan" / "tarnwick-gui.json";
}

std::optional<SavedSettings> parse_settings(std::string_view text) {
  if (!valid_utf8(text)) return std::nullopt;

  // The JSON reader keeps the last of two equal members; a settings file
  // with a member given twice is ambiguous and is refused instead.
  bool duplicate = false;
  std::set<std::string> seen;
  auto on_event = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second) {
      duplicate = true;
    }
    return true;
  };
  json doc = json::parse(text.begin(), text.end(), on_event, /*allow_exceptions=*/false);
  if (doc.is_discarded() || duplicate || !doc.is_object()) return std::nullopt;

  SavedSettings saved;
  const std::pair<const char*, std::optional<std::string>*> members[] = {
      {"remote", &saved.remote},     {"api_key", &saved.api_key},   {"luld_ws_url", &saved.luld_ws_url},
      {"protocol", &saved.protocol}, {"quic_url", &saved.quic_url},
  };
  for (auto& [name, field] : members) {
    auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return saved;
}

SavedSettings load_settings(const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  const auto text = read_text_file(*path);
  if (!text) return {};
  return parse_settings(*text).value_or(SavedSettings{});
}

AppSettings merge_settings(const SavedSettings& saved, const tarnwick::Args& args) {
  return AppSettings{
      .remote = saved.remote.value_or(args.remote),
      .luld_ws_url = saved.luld_ws_url.value_or(args.luld_ws_url),
      .protocol = saved.protocol.value_or(args.protocol),
      .quic_url = saved.quic_url.value_or(args.quic_url),
      .api_key = saved.api_key ? saved.api_key : args.api_key,
  };
}

std::string settings_text(const AppSettings& s) {
  std::string out = "{\n";
  out += "  \"remote\": " + quoted(s.remote) + ",\n";
  out += "  \"api_key\": " + (s.api_key ? quoted(*s.api_key) : std::string("null")) + ",\n";
  out += "  \"luld_ws_url\": " + quoted(s.luld_ws_url) + ",\n";
  out += "  \"protocol\": " + quoted(s.protocol) + ",\n";
  out += "  \"quic_url\": " + quoted(s.quic_url) + "\n";
  out += "}";
  return out;
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

tarnwick::Status write_private_file(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return tarnwick::Error{ec.message()};

  // The new text goes to a file of its own beside the old one and replaces it
  // in one rename once it is on disk: a full disk, an I/O error or a crash
  // mid-write leaves the old file as it was. It is owner-only from its
  // creation (mkstemp creates it 0600): the settings file holds the API key.
  std::string temp = path.string() + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return tarnwick::Error{error_text(errno)};
  const auto fail = [&](int err) -> tarnwick::Status {
    ::unlink(temp.c_str());
    return tarnwick::Error{error_text(err)};
  };
  // A umask narrower than 0077 would have taken the owner's own bits away.
  (void)::fchmod(fd, 0600);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(err);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  if (::close(fd) != 0) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);

  // Makes the rename itself durable. The new file is in place by now, so a
  // failure here is no reason to report the write as failed.
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return tarnwick::Ok{};
}

tarnwick::Status save_settings(const std::optional<std::filesystem::path>& path, const AppSettings& settings) {
  if (!path) return tarnwick::Ok{};
  return write_private_file(*path, settings_text(settings));
}

}  // namespace tarnwick_gui
