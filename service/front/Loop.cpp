#include "front/Loop.h"

#include "front/Session.h"

namespace telod {

void Loop::sweep() {
  if (sweeping) return;
  sweeping = true;
  sweeper.expires_after(kSweepPeriod);
  sweeper.async_wait([this](boost::system::error_code ec) {
    sweeping = false;
    if (ec == boost::asio::error::operation_aborted) return;  // the loop is going
    const auto now = std::chrono::steady_clock::now();
    // Closing only cancels the session's operations: none leaves the list
    // before its handlers have run, after this one.
    for (Session* session : byActivity) session->closeIfPastTime(now);
    if (!byActivity.empty()) sweep();
  });
}

}  // namespace telod
