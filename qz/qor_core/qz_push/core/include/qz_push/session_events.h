// What a push session reports to its listener (the push control): the session's state
// changes and the packets the server pushes. Every call carries the session's id so that
// a listener can drop the calls of a session it has already left; all run on the
// session's thread.
#pragma once
#include <cstdint>

#include "qz_push/intrusive_ptr.h"
#include "qz_push/push_packet.h"

namespace tej::qz::push {

struct SessionEvents {
  enum Event : int32_t { EVENT_CONNECTING = 0, EVENT_ESTABLISHED = 1, EVENT_DISCONNECTING = 2, EVENT_DISCONNECTED = 3 };
};

class SessionEventHandler {
 public:
  virtual void onSessionEvent(int sessionId, SessionEvents::Event event) = 0;
  virtual void onReceiveNotificationPacket(int sessionId, IntrusivePtr<PushPacket> packet) = 0;
  virtual void onReceiveCommunicationPacket(int sessionId, IntrusivePtr<PushPacket> packet) = 0;
  virtual void onReceiveQueryRequestPacket(int sessionId, IntrusivePtr<PushPacket> packet) = 0;

 protected:
  ~SessionEventHandler() = default;
};

}  // namespace tej::qz::push
