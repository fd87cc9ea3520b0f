#pragma once
// Records handed from the relay clients to the application for trades and
// session totals.

#include <cstdint>
#include <string>

namespace tarnwick {

struct TradeUpdate {
  std::string time;
  std::string exchange;  // may be empty
  double price = 0.0;
  std::int64_t size = 0;
};

struct RtVolumeUpdate {
  double total_volume = 0.0;
  double vwap = 0.0;
};

}  // namespace tarnwick
