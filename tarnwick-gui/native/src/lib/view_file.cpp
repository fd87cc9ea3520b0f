#include "view_file.hpp"

#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace tarnwick_gui {

asio::awaitable<tarnwick::Status> ViewFile::write(ViewSettings settings) {
  // The initiation and the wait are named locals: g++ 12 destroys temporaries
  // of a co_await expression twice.
  auto initiate = [this, settings = std::move(settings)](auto handler) mutable {
    asio::post(writer_, [settings = std::move(settings), handler = std::move(handler)]() mutable {
      tarnwick::Status saved = save_view_settings(view_config_path(), settings);
      // Resumes the waiting task on its own executor, never on this thread.
      asio::post(asio::append(std::move(handler), std::move(saved)));
    });
  };
  auto written = asio::async_initiate<decltype(asio::use_awaitable), void(tarnwick::Status)>(std::move(initiate),
                                                                                             asio::use_awaitable);
  tarnwick::Status saved = co_await std::move(written);
  co_return saved;
}

}  // namespace tarnwick_gui
