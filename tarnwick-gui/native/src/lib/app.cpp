#include "app.hpp"

#include <cstdio>
#include <iostream>
#include <utility>

#include "config.hpp"
#include "launch.hpp"
#include "log.hpp"
#include "settings.hpp"

namespace tarnwick_gui {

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

  const auto saved = load_settings(config_path());

  tarnwick::log::get("tarnwick_gui")->info("Starting lsL2 GUI (WebKitGTK webview shell)");

  StartupParams params{
      .settings = merge_settings(saved, args),
      .symbol = args.symbol,
      .depth = args.depth,
      .ibkr_rows = args.ibkr_rows,
      .luld_enabled = args.luld_enabled,
  };
  return launch(std::move(params));
}

}  // namespace tarnwick_gui
