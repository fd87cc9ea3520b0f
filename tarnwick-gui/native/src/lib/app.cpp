#include "app.hpp"

#include <cstdio>
#include <iostream>
#include <string_view>
#include <utility>

#include "config.hpp"
#include "launch.hpp"
#include "log.hpp"
#include "settings.hpp"
#include "view_settings.hpp"

namespace tarnwick_gui {
namespace {

// Every local user can read a process's command line (/proc/<pid>/cmdline), so
// an API key given there, as --api-key or inside a URL's query, is overwritten
// in place once parsed.
void hide_api_keys(int argc, char** argv) {
  const auto blank = [](char* from, std::string_view stop_at) {
    for (; *from && stop_at.find(*from) == std::string_view::npos; ++from) *from = '*';
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--api-key" && i + 1 < argc) {
      blank(argv[++i], "");
    } else if (arg.starts_with("--api-key=")) {
      blank(argv[i] + std::string_view("--api-key=").size(), "");
    } else {
      for (auto at = arg.find("api_key="); at != std::string_view::npos; at = arg.find("api_key=", at + 1))
        blank(argv[i] + at + std::string_view("api_key=").size(), "&#");
    }
  }
}

}  // namespace

int run(int argc, char** argv) {
  if (!tarnwick::log::install()) {
    std::fputs("Unable to install global subscriber\n", stderr);
    return 101;
  }

  tarnwick::Args args = tarnwick::Args::defaults();
  auto outcome = tarnwick::parse_args(argc, argv);
  if (auto* help = std::get_if<tarnwick::HelpRequested>(&outcome)) {
    std::cout << help->text << std::flush;
    return 0;
  }
  // Any other command-line error falls back to the defaults without a word.
  if (auto* parsed = std::get_if<tarnwick::Args>(&outcome)) args = std::move(*parsed);
  hide_api_keys(argc, argv);

  const auto saved = load_settings(config_path());

  tarnwick::log::get("tarnwick_gui")->info("Starting lsL2 GUI (WebKitGTK webview shell)");

  StartupParams params{
      .settings = merge_settings(saved, args),
      .symbol = args.symbol,
      .depth = args.depth,
      .ibkr_rows = args.ibkr_rows,
      .luld_enabled = args.luld_enabled,
      .view = load_view_settings(view_config_path()),
  };
  return launch(std::move(params));
}

}  // namespace tarnwick_gui
