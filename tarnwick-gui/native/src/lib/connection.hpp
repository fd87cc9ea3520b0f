#pragma once
// One symbol's relay connection: connect_inner tears down whatever runs,
// resets the per-symbol state, starts the relay client (QUIC when the
// protocol setting is exactly "quic", WebSocket otherwise) and the four
// connection tasks, and announces the connection; disconnect_inner stops it.
// What runs is one RelayConnection (relay_connection.hpp) in the state.
//
// Connects are serialized by `connect_lock`, which connect_inner holds
// throughout. disconnect_inner never takes it (connect_inner calls it while
// holding it); a caller that must not interleave with a connect takes the
// lock itself around disconnect_inner.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "host/app_handle.hpp"
#include "quic_client.hpp"
#include "ws_client.hpp"

namespace tarnwick_gui {

struct AppState;

// The symbol is already cleaned and not empty. Never fails: a relay that
// cannot be reached shows only in the client's log lines.
boost::asio::awaitable<void> connect_inner(AppHandle app, std::shared_ptr<AppState> state, std::string symbol);

// Stops the current connection, if any (RelayConnection::stop: the signal
// first, then each task cancelled and awaited, then the LULD feed), and marks
// the state disconnected. Emits nothing and leaves the title alone.
boost::asio::awaitable<void> disconnect_inner(std::shared_ptr<AppState> state);

// The disconnect command's work: disconnect_inner under `connect_lock`, then
// "connection-status" false and the plain window title.
boost::asio::awaitable<void> disconnect_and_announce(AppHandle app, std::shared_ptr<AppState> state);

// After a successful save: connects the symbol again when one is connected,
// deciding under `connect_lock`.
boost::asio::awaitable<void> reconnect_after_save(AppHandle app, std::shared_ptr<AppState> state);

// The start-up symbol, cleaned; connects it in a task of its own when it is
// not empty. The state must be registered.
void auto_connect(const AppHandle& app, const std::optional<std::string>& symbol);

// How the relay clients check certificates; the system trust store unless
// set. Tests point it at the CA they made.
struct RelayClientOptions {
  tarnwick::ws_client::Options ws;
  tarnwick::quic_client::Options quic;
};
void set_relay_client_options(RelayClientOptions options);

}  // namespace tarnwick_gui
