// The reconnecting transport adapter: an ITransport that wraps one framed
// transport and gives every peer a connection UUID that survives the loss and
// replacement of the socket under it.
//
// Each adapter connection runs its messages through a stack chosen by its
// mode: 0 passes frames through unchanged; 1 numbers, acknowledges and
// resends them; 2 also cuts them into pieces and paces them by measured
// delay. A connection switches to mode 1 or 2 when its peer sends frames of
// LayeredMessageType or FlowControlledMessageType, and every connection does
// on SetResendMode or SetFlowControlMode. Lost client connections of modes 1
// and 2 are redialled on a 200 ms timer with doubling delay for 10 s; writers
// wait for the reconnection, and what the peer had not acknowledged is sent
// again in order.
//
// One record per connection carries every name it had (the socket's id it
// was announced under, the names its connect records gave it, the socket it
// holds now) and what it holds: a rename or a take-over by a reconnect
// record from the same address moves all of it at once, and every look-up,
// by any name or socket, asks that record without a scan. A take-over
// resends the unacknowledged queue like a fresh connect record and counts
// against the same bound: the sixth with nothing acknowledged since the
// first is refused.
//
// Every close takes one way out, whoever starts it (the peer, the held-bytes
// budget, the outbox bound, the idle purge, CloseConnection, Finalize): the
// connection leaves the adapter's tables, its layers, outbox and budget share
// are freed, and Disconnected is raised under every name it carried. A close
// started inside a user's call (CloseConnection, a write past the outbox
// bound, a take-over) raises it on the timer's next tick, never inside the
// call.
//
// An accepted connection waiting for its peer to come back holds a slot of
// its listener like one with a socket: past 100 connections on the adapter,
// the oldest waiting one of the address holding the most goes.
//
// The adapter offers IListenerSlots when its inner transport does: a chooser
// set on it names connections by any name they carried, and the adapter
// closes that connection's current socket (a waiting one goes on the next
// tick).
//
// Threads: the adapter has none of its own beyond its reconnect timer. One
// recursive monitor guards the adapter, its connections and their layers; it
// is released around every call into the inner transport and to a user. The
// adapter's last reference is always dropped on the deletion thread.
//
// Locks: the monitor is the adapter's only lock; the layers and their flow
// control share it (the factory is handed the same monitor). It is taken
// first and nothing below the adapter is called under it, so the inner
// transport's locks are never nested inside it; a user called back holds
// nothing of the adapter's. Because the monitor is let go completely
// (MonitorUnlockGuard, however deep the holder's count), whatever was read
// before is read again after: each such place says what it re-checks. The
// monitor is re-entrant and stays out of the compiler's lock analysis.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ITransport.h"
#include "Uuid.h"

namespace corvane {

class HeldBytesBudget;

// The inner frame types of a connection's records in modes 1 and 2.
const UUID& LayeredMessageType();
const UUID& FlowControlledMessageType();

// Offered by the adapter (dynamic_cast from the ITransport it makes).
class IConnectionNames {
 public:
  // For any name a connection carried, the name it was announced under (its
  // Connected event) and its peer address (host order); also for a
  // connection gone lately (the last kRememberedGone), whose calls may still
  // be waiting for delivery. false for a name never seen or forgotten.
  static constexpr size_t kRememberedGone = 16384;
  virtual bool FirstName(const UUID& name, UUID* first, uint32_t* ipv4) = 0;

 protected:
  ~IConnectionNames() = default;
};

// Wraps inner, which must be an ITransportFastWrite (Result_InvalidArgument
// otherwise), and takes a reference of its own on it. bindAddress and port
// only name the adapter in log lines. *out gets one reference; null out:
// Result_InvalidPointer. budget: the one its connections count on (the
// process's unless given; it must outlive the adapter's connections).
int CreateTransportAdapter(uint32_t bindAddress, uint16_t port, ITransport* inner, ITransport** out,
                           HeldBytesBudget* budget = nullptr);

// A binary transport of the default network, without TLS settings, wrapped
// by the adapter; the adapter keeps the only reference to the inner
// transport.
int CreateAdaptedTransport(uint32_t bindAddress, uint16_t port, ITransport** out);

}  // namespace corvane
