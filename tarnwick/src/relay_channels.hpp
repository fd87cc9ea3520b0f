#pragma once
// The five bounded channels that carry a relay client's records to the
// application, bundled so that both relay clients take the same sending ends.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "book.hpp"
#include "channel.hpp"
#include "feed_health.hpp"
#include "ibkr.hpp"
#include "recorder.hpp"

namespace tarnwick {

// Company information: long name, industry, category.
struct CompanyInfo {
  std::string long_name;
  std::string industry;
  std::string category;
};

struct RelaySenders {
  Sender<DepthUpdate> depth;
  Sender<TradeUpdate> trade;
  Sender<RtVolumeUpdate> rt_volume;
  Sender<std::optional<CompanyInfo>> company_info;  // the clients only send present values
  Sender<std::string> status;
  // Null: the feed's health is not counted.
  std::shared_ptr<FeedHealth> health;
  // Null: nothing is recorded.
  std::shared_ptr<Recorder> recorder;
};

struct RelayReceivers {
  Receiver<DepthUpdate> depth;
  Receiver<TradeUpdate> trade;
  Receiver<RtVolumeUpdate> rt_volume;
  Receiver<std::optional<CompanyInfo>> company_info;
  Receiver<std::string> status;
};

inline constexpr std::size_t kDepthCapacity = 1000;
inline constexpr std::size_t kTradeCapacity = 1000;
inline constexpr std::size_t kRtVolumeCapacity = 200;
inline constexpr std::size_t kCompanyInfoCapacity = 4;
inline constexpr std::size_t kStatusCapacity = 16;

// The five channels with the application's capacities.
inline std::pair<RelaySenders, RelayReceivers> make_relay_channels(const boost::asio::any_io_executor& ex) {
  auto [depth_tx, depth_rx] = make_channel<DepthUpdate>(ex, kDepthCapacity);
  auto [trade_tx, trade_rx] = make_channel<TradeUpdate>(ex, kTradeCapacity);
  auto [rtv_tx, rtv_rx] = make_channel<RtVolumeUpdate>(ex, kRtVolumeCapacity);
  auto [info_tx, info_rx] = make_channel<std::optional<CompanyInfo>>(ex, kCompanyInfoCapacity);
  auto [status_tx, status_rx] = make_channel<std::string>(ex, kStatusCapacity);
  return {RelaySenders{std::move(depth_tx), std::move(trade_tx), std::move(rtv_tx), std::move(info_tx),
                       std::move(status_tx), nullptr, nullptr},
          RelayReceivers{std::move(depth_rx), std::move(trade_rx), std::move(rtv_rx), std::move(info_rx),
                         std::move(status_rx)}};
}

}  // namespace tarnwick
