// The TCP connection wrapper and the TCP server thread (see JxUtils.h).
//
// The wrapper's close handler reaches the wrapper only through a shared
// link under its own lock: the wrapper clears the link's owner as it goes,
// so a close that fires on another thread at that moment either runs
// before (the destructor waits for the lock) or finds no owner and only
// calls the earlier handler.
#include <sys/socket.h>

#include "transport/JxUtils.h"

namespace zq {

// --- TJxTCPConnection -------------------------------------------------------------

TJxTCPConnection::TJxTCPConnection(TZqVioTcp* vio, bool ownsVio) : vio_(vio), ownsVio_(ownsVio) {
  if (!vio) throw EJxError(seInvalidInputArgs);
  link_ = std::make_shared<TCloseLink>();
  link_->owner = this;
  link_->previous = vio->GetOnClose();
  std::shared_ptr<TCloseLink> link = link_;
  vio->SetOnClose([link](TZqVio* sender) { TransportClosed(link, sender); });
}

TJxTCPConnection::~TJxTCPConnection() {
  bool fired;
  TZqVio::TNotifyEvent previous;
  {
    std::lock_guard<std::recursive_mutex> guard(link_->lock);
    link_->owner = nullptr;
    fired = link_->fired;
    previous = link_->previous;
  }
  if (ownsVio_)
    delete vio_;  // its close runs only the earlier handler now
  else if (!fired)
    vio_->SetOnClose(std::move(previous));
}

void TJxTCPConnection::TransportClosed(const std::shared_ptr<TCloseLink>& link, TZqVio* sender) {
  TZqVio::TNotifyEvent previous;
  std::exception_ptr failure;
  {
    std::lock_guard<std::recursive_mutex> guard(link->lock);
    link->fired = true;
    previous = link->previous;
    if (link->owner && link->onClose) {
      try {
        link->onClose(link->owner);
      } catch (...) {
        failure = std::current_exception();
      }
    }
  }
  if (previous) previous(sender);
  if (failure) std::rethrow_exception(failure);
}

TJxTCPConnectionEvent TJxTCPConnection::GetOnClose() {
  std::lock_guard<std::recursive_mutex> guard(link_->lock);
  return link_->onClose;
}

void TJxTCPConnection::SetOnClose(TJxTCPConnectionEvent value) {
  std::lock_guard<std::recursive_mutex> guard(link_->lock);
  link_->onClose = std::move(value);
}

// --- TJxTCPServerThread -----------------------------------------------------------

TJxTCPServerThread::TJxTCPServerThread(TJxTCPServerEvents events, const std::string& bindAddress, int32_t port,
                                       TIPVersion ipVersion, int32_t receiveTimeout, bool keepAlive,
                                       int32_t backlog, int32_t maxConnections)
    : TThread(kStackSize),
      events_(std::move(events)),
      startEvent_(CreateEventObject(false)),
      listener_(std::make_unique<TZqVioTcp>()),
      maxConnections_(maxConnections) {
  listener_->SetBindAddress(bindAddress);
  listener_->SetBindPort(port);
  listener_->SetIPVersion(ipVersion);
  listener_->SetReceiveTimeout(receiveTimeout);
  if (events_.BeforeListen) events_.BeforeListen(this);
  listener_->Bind();
  listener_->SetSocketOption(SOL_SOCKET, SO_KEEPALIVE, keepAlive ? 1 : 0);
  listener_->Listen(backlog);
  Start();
}

TJxTCPServerThread::~TJxTCPServerThread() {
  Stop();
  // A thread still waiting for StartAccepting is let go too: it finds
  // itself terminated and leaves at once.
  startEvent_->SetEvent();
  WaitFor();
}

void TJxTCPServerThread::Stop() {
  Terminate();
  try {
    listener_->Close();
  } catch (...) {
    // Closing only shuts the socket down; nothing to report.
  }
}

bool TJxTCPServerThread::CheckStop() {
  if (maxConnections_ > 0 && acceptedCount_.load() >= maxConnections_) return true;
  bool stop = false;
  if (events_.OnCheckStop) events_.OnCheckStop(this, stop);
  return stop;
}

void TJxTCPServerThread::Execute() {
  startEvent_->WaitFor(kInfinite);
  struct EndOfLoop {
    TJxTCPServerThread* self;
    ~EndOfLoop() {
      try {
        self->listener_->Close();
      } catch (...) {
      }
      self->loopEnded_.store(true);
      if (self->events_.OnStop) {
        try {
          self->events_.OnStop(self);
        } catch (...) {
          HandleThreadException(std::current_exception());
        }
      }
    }
  } endOfLoop{this};
  auto report = [this](const std::exception& e) {
    if (!events_.OnException) return;
    try {
      events_.OnException(this, e);
    } catch (...) {
      HandleThreadException(std::current_exception());
    }
  };
  if (events_.OnStart) events_.OnStart(this);
  while (!Terminated() && !CheckStop()) {
    try {
      if (!listener_->WaitForData(-1) || Terminated()) continue;
    } catch (const std::exception& e) {
      // The listener is gone: a stop that came between the loop test and
      // the wait is no failure; anything else is reported. Either way the
      // loop ends.
      if (!Terminated()) report(e);
      return;
    }
    try {
      int socket = -1;
      TZqSockAddr peer;
      listener_->Accept(socket, peer);
      acceptedCount_.fetch_add(1);
      std::unique_ptr<TZqVioTcp> client = listener_->CreateAcceptedVio(socket, peer);
      if (events_.OnAccept) events_.OnAccept(this, std::move(client));
    } catch (const std::exception& e) {
      // An accept that a stop cut short is no failure.
      if (!Terminated()) report(e);
    }
  }
}

}  // namespace zq
