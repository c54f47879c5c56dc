// Inside of the engine interface stand-in: one client call of a delivery, shared by the
// simulator's deliveries (engine_simulator.cpp) and the stepped deliveries of a schedule
// explorer (engine_steps.cpp). Not installed, not exported.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "engine_core.h"
#include "engine_simulator.h"
#include "tuifi.h"

namespace kiv::tuifi::detail {

// The sessions whose clients this thread is calling right now: a chain of the deliveries on
// this thread's stack, innermost first (see ownDeliveriesTo).
struct DeliveryFrame {
  const SessionState* session;
  const DeliveryFrame* outer;
};

// The innermost frame of the calling thread, null outside every delivery.
const DeliveryFrame*& innermostDeliveryFrame();

// Calls the notify operation that carries `event` (events of the other client are ignored).
void callSessionClient(iface::tuifi::ISessionClient& client, const Event& event);
void callStartupClient(iface::tuifi::IEngineStartupEventClient& client, const Event& event);

// One client call that a delivery may make. It holds the client and counts as in flight for
// the client's session from its creation (under the engine lock) until finish(), so that
// closeSession cannot drop the library's references while it may still call.
template <typename Client>
class Delivery {
 public:
  // Under the engine lock.
  Delivery(std::shared_ptr<SessionState> session, std::shared_ptr<Client> client)
      : session_(std::move(session)), client_(std::move(client)) {
    ++session_->deliveriesInFlight;
  }
  Delivery(Delivery&& other) noexcept
      : session_(std::move(other.session_)),
        client_(std::move(other.client_)),
        counted_(other.counted_) {}
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  Delivery& operator=(Delivery&&) = delete;
  ~Delivery() { finish(); }

  // Calls `call` with the client unless its session has begun to close; true when it did.
  template <typename Call>
  bool run(const Call& call) {
    if (!session_ || !session_->open) return false;
    const DeliveryFrame*& innermost = innermostDeliveryFrame();
    const DeliveryFrame frame{session_.get(), innermost};
    innermost = &frame;
    struct Leave {
      const DeliveryFrame*& innermost;
      const DeliveryFrame* outer;
      ~Leave() { innermost = outer; }
    } leave{innermost, frame.outer};
    call(*client_);
    return true;
  }

  // Lets the client go (on this thread, possibly its last reference), then stops counting as
  // in flight. True when the reference it let go was the client's last. Not under the engine
  // lock.
  bool finish() {
    if (!session_) return false;
    const bool last = client_ && client_.use_count() == 1;
    client_.reset();
    endInFlight();
    session_.reset();
    return last;
  }

  // Stops counting as in flight and keeps the client: the delivery calls nothing more, so
  // closeSession need not wait for it, and the reference goes only at finish(). Not under the
  // engine lock.
  void endInFlight() {
    if (!session_ || !counted_) return;
    counted_ = false;
    EngineCore& core = engineCore();
    bool closing = false;
    {
      std::lock_guard<std::mutex> lock(core.mutex);
      --session_->deliveriesInFlight;
      closing = !session_->open;
    }
    if (closing) core.deliveriesFinished.notify_all();
  }

  const SessionState* session() const { return session_.get(); }

 private:
  std::shared_ptr<SessionState> session_;
  std::shared_ptr<Client> client_;
  bool counted_ = true;
};

// Takes the engine's references to the clients an event goes to, each counting as in flight:
// for a session event the session client of every open session (and sets the mode or status
// the session reports), for a start-up event every registered start-up client. Takes the
// engine lock itself.
std::vector<Delivery<iface::tuifi::ISessionClient>> takeSessionDeliveries(const Event& event);
std::vector<Delivery<iface::tuifi::IEngineStartupEventClient>> takeStartupDeliveries();

}  // namespace kiv::tuifi::detail
