// The reconnecting adapter end to end over real loopback transports: two
// adapters back to back carry random messages exactly once and in order
// across sockets cut at random moments; the exact frames a layered
// connection puts on the wire; plain peers; and hostile layered frames.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Network.h"
#include "Result.h"
#include "Scheduler.h"
#include "TestLogCapture.h"
#include "TestThread.h"
#include "TransportAdapter.h"
#include "TransportFrames.h"
#include "TransportHeldBytes.h"
#include "TransportLoopbackSupport.h"

namespace corvane {
namespace {

using test::kLoopback;
using test::RecordingReceiver;
using test::StreamOf;
using test::WaitUntil;

const UUID kType("01020304-0506-0708-090a-0b0c0d0e0f10");
const UUID kRpcType("7a49fb65-09ab-11de-8c30-0800200c9a66");

using test::ConnectRecord;
using test::Le64;
using test::UuidBytes;

// A transport (adapted or bare) with its receiver; finalised on the way out.
struct Endpoint {
  Endpoint(uint16_t listenPort, bool adapted, HeldBytesBudget* budget = nullptr)
      : port(listenPort), receiver(new RecordingReceiver(), false) {
    ITransport* bare = nullptr;
    EXPECT_EQ(0, platform::CreateInstance(listenPort ? kLoopback : 0, listenPort, &bare));
    inner.Attach(bare);
    if (adapted) {
      ITransport* adapter = nullptr;
      EXPECT_EQ(0, CreateTransportAdapter(kLoopback, listenPort, bare, &adapter, budget));
      transport.Attach(adapter);
    } else {
      transport = inner;
    }
    EXPECT_EQ(0, transport->Initialize(true, true));
    EXPECT_EQ(0, transport->AddNotify(receiver.Get()));
  }
  ~Endpoint() {
    transport->RemoveNotify(receiver.Get());
    transport->Finalize();
  }
  int Write(const UUID& id, const UUID& type, const std::string& bytes) {
    return transport->Write(id, type, StreamOf(bytes).Get());
  }
  // The n-th message received, once it is there.
  test::ReceivedMessage Message(size_t n) {
    EXPECT_TRUE(WaitUntil([&] { return receiver->MessageCount() > n; }, 10000)) << "message " << n;
    auto all = receiver->Messages();
    return n < all.size() ? all[n] : test::ReceivedMessage{};
  }
  // The n-th message received on one inner connection, once it is there.
  test::ReceivedMessage MessageOn(const UUID& connection, size_t n) {
    std::vector<test::ReceivedMessage> on;
    EXPECT_TRUE(WaitUntil(
        [&] {
          on.clear();
          for (auto& m : receiver->Messages()) {
            if (m.connection == connection) on.push_back(m);
          }
          return on.size() > n;
        },
        10000))
        << "message " << n << " on " << connection.ToString();
    return n < on.size() ? on[n] : test::ReceivedMessage{};
  }

  uint16_t port;
  RefPtr<ITransport> inner;
  RefPtr<ITransport> transport;
  RefPtr<RecordingReceiver> receiver;
};

std::string Body(uint32_t index, uint32_t maxSize) {
  std::mt19937 rng(index * 2654435761u + 7);
  std::string body(4 + rng() % maxSize, '\0');
  std::memcpy(body.data(), &index, 4);
  for (size_t n = 4; n < body.size(); ++n) body[n] = static_cast<char>(rng());
  return body;
}

void RunExactlyOnceAcrossCuts(int mode, uint32_t messages, uint32_t maxSize, int cuts) {
  test::ScopedCapture capture;
  Endpoint server(test::FreePort(), true);
  Endpoint client(0, true);
  // The client dials the relay, which can drop the sockets at any moment.
  test::TcpRelay relay(server.port);
  ASSERT_EQ(0, mode == 1 ? client.transport->SetResendMode() : client.transport->SetFlowControlMode());
  UUID id;
  ASSERT_EQ(0, client.transport->OpenConnection(kLoopback, relay.Port(), &id, 5000));
  // A round trip: both ends have exchanged connect records.
  ASSERT_EQ(0, client.Write(id, kType, "hello"));
  ASSERT_EQ(id, server.Message(0).connection);
  ASSERT_EQ(0, server.Write(id, kType, "welcome"));
  ASSERT_EQ("welcome", client.Message(0).bytes);

  // Cuts fall at moments the writer does not choose: spread over the run by
  // the receiver's progress.
  std::atomic<int> cutsDone{0};
  std::atomic<bool> stop{false};
  test::ScopedThread cutter([&] {
    for (int n = 0; n < cuts && !stop.load(); ++n) {
      const size_t at = 1 + static_cast<size_t>(n + 1) * messages / static_cast<size_t>(cuts + 1);
      WaitUntil([&] { return stop.load() || server.receiver->MessageCount() >= at; }, 60000);
      if (stop.load()) break;
      relay.Cut();
      ++cutsDone;
    }
  });
  int failures = 0;
  for (uint32_t index = 0; index < messages; ++index) {
    const int result = client.Write(id, kType, Body(index, maxSize));
    if (result != 0) {
      ++failures;
      ADD_FAILURE() << "write " << index << " result " << std::hex << result;
      if (failures > 3) break;
    }
    if (index % 64 == 0) {
      EXPECT_EQ(0, server.Write(id, kType, "r")) << index;
    }
  }
  const bool arrived = WaitUntil([&] { return server.receiver->MessageCount() >= messages + 1; }, 60000);
  stop.store(true);
  cutter.Join();
  ASSERT_TRUE(arrived) << server.receiver->MessageCount() << " of " << messages + 1;
  EXPECT_EQ(cuts, cutsDone.load());

  auto received = server.receiver->Messages();
  ASSERT_EQ(messages + 1, received.size());
  for (uint32_t n = 0; n < messages; ++n) {
    const auto& m = received[n + 1];
    ASSERT_EQ(id, m.connection) << n;
    ASSERT_EQ(kType, m.type) << n;
    ASSERT_TRUE(m.bytes == Body(n, maxSize)) << "message " << n << " mode " << mode;
  }
  // The replies the other way arrived once each as well.
  ASSERT_TRUE(WaitUntil([&] { return client.receiver->MessageCount() >= 1 + (messages + 63) / 64; }));
  EXPECT_EQ(1 + (messages + 63) / 64, client.receiver->MessageCount());
  for (const auto& m : client.receiver->Messages()) EXPECT_EQ(id, m.connection);
  // Redials raise no event on the client; the server never lost the connection.
  EXPECT_EQ(0, client.receiver->Events(TransportEvent_Connected));
  EXPECT_EQ(0, client.receiver->Events(TransportEvent_Disconnected));
  EXPECT_EQ(0, server.receiver->Events(TransportEvent_Disconnected, id));
  EXPECT_TRUE(capture->Has(Log_Severe, "reconnect succeeded for connection " + id.ToString()));
  EXPECT_TRUE(capture->Has(Log_Severe, "try reconnect connection " + id.ToString()));

  // Closing on one side makes the other drop the connection without
  // waiting for a reconnection.
  ASSERT_EQ(0, client.transport->CloseConnection(id));
  EXPECT_TRUE(WaitUntil([&] { return server.receiver->Events(TransportEvent_Disconnected, id) == 1; }));
  EXPECT_EQ(Result_InvalidArgument, server.Write(id, kType, "gone"));
}

TEST(TransportAdapterTest, Mode1ExactlyOnceInOrderAcrossCuts) { RunExactlyOnceAcrossCuts(1, 1000, 64 * 1024, 20); }

TEST(TransportAdapterTest, Mode2ExactlyOnceInOrderAcrossCuts) { RunExactlyOnceAcrossCuts(2, 1000, 64 * 1024, 20); }

// A layered client against a bare transport: the exact records on the wire.
TEST(TransportAdapterTest, LayeredFramesOnTheWire) {
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    Endpoint bare(test::FreePort(), false);
    Endpoint client(0, true);
    mode == 1 ? client.transport->SetResendMode() : client.transport->SetFlowControlMode();
    const UUID frameType = mode == 1 ? LayeredMessageType() : FlowControlledMessageType();
    UUID id;
    ASSERT_EQ(0, client.transport->OpenConnection(kLoopback, bare.port, &id, 5000));

    // The connect record names the connection by the server's id; control
    // records travel bare in both modes.
    const auto connect = bare.Message(0);
    EXPECT_EQ(id, connect.connection);
    EXPECT_EQ(frameType, connect.type);
    ASSERT_EQ(34u, connect.bytes.size());
    EXPECT_EQ('\x04', connect.bytes[0]);
    EXPECT_EQ(UuidBytes(id), connect.bytes.substr(1, 16));
    EXPECT_EQ('\0', connect.bytes[33]);
    // Echo the instance back: the client is connected.
    ASSERT_EQ(0, bare.Write(id, frameType, connect.bytes));

    ASSERT_EQ(0, client.Write(id, kType, "AB"));
    const auto data = bare.Message(1);
    const std::string resend = std::string(1, '\x05') + Le64(1) + std::string(1, '\0') + UuidBytes(kType) + "AB";
    if (mode == 1) {
      EXPECT_EQ(resend, data.bytes);
    } else {
      ASSERT_EQ(39u, data.bytes.size());
      EXPECT_EQ('\x02', data.bytes[0]);
      int64_t senderTime = 0;
      std::memcpy(&senderTime, data.bytes.data() + 1, 8);
      EXPECT_NEAR(static_cast<double>(CurrentUtcTimeMs()), static_cast<double>(senderTime), 60000.0);
      EXPECT_EQ(std::string("\x01\x01", 2) + resend, data.bytes.substr(9));
    }

    // A data record the other way is delivered once, under the user's type,
    // and acknowledged every time it arrives.
    std::string incoming = std::string(1, '\x05') + Le64(1) + std::string(1, '\0') + UuidBytes(kType) + "hi";
    if (mode == 2) incoming = std::string(1, '\x02') + Le64(CurrentUtcTimeMs()) + std::string("\x01\x01", 2) + incoming;
    ASSERT_EQ(0, bare.Write(id, frameType, incoming));
    ASSERT_EQ(0, bare.Write(id, frameType, incoming));
    const auto hi = client.Message(0);
    EXPECT_EQ(id, hi.connection);
    EXPECT_EQ(kType, hi.type);
    EXPECT_EQ("hi", hi.bytes);
    const std::string ack = std::string(1, '\x06') + Le64(1);
    const size_t expected = mode == 1 ? 4 : 6;  // two acknowledgements, and in mode 2 two window acks
    ASSERT_TRUE(WaitUntil([&] { return bare.receiver->MessageCount() >= expected; }));
    int acks = 0;
    int windowAcks = 0;
    for (const auto& m : bare.receiver->Messages()) {
      if (m.bytes == ack) ++acks;
      if (m.bytes.size() == 17 && m.bytes[0] == '\x03') {
        ++windowAcks;
        int64_t bytes = 0;
        std::memcpy(&bytes, m.bytes.data() + 9, 8);
        EXPECT_EQ(static_cast<int64_t>(incoming.size()), bytes);
      }
    }
    EXPECT_EQ(2, acks);
    EXPECT_EQ(mode == 2 ? 2 : 0, windowAcks);
    EXPECT_EQ(1u, client.receiver->MessageCount());

    // A message too large for its resent frame is refused before it is
    // queued, and the connection carries on.
    RefPtr<IDataStream> huge;
    ASSERT_EQ(0, CreateDataStream(huge.Receive()));
    ASSERT_EQ(0, huge->AppendEmpty(kMaxMessageBody - 25));
    EXPECT_EQ(Result_InvalidArgument, client.transport->Write(id, kType, huge.Get()));
    const size_t at = bare.receiver->MessageCount();
    ASSERT_EQ(0, client.Write(id, kType, "CD"));
    const std::string next = std::string(1, '\x05') + Le64(2) + std::string(1, '\0') + UuidBytes(kType) + "CD";
    ASSERT_TRUE(WaitUntil([&] { return bare.receiver->MessageCount() > at; }));
    const std::string last = bare.receiver->Messages().back().bytes;
    EXPECT_EQ(next, mode == 1 ? last : last.substr(11));
  }
}

// Peers that never send layered frames see the plain transport, byte for byte.
TEST(TransportAdapterTest, PlainPeersInteroperate) {
  Endpoint server(test::FreePort(), true);
  Endpoint bare(0, false);
  // Registered twice, it still gets each message once.
  EXPECT_EQ(0, server.transport->AddNotify(server.receiver.Get()));
  EXPECT_EQ(Result_Fail, server.transport->SetDataHook(nullptr));
  EXPECT_EQ(Result_AlreadyInitialized, server.transport->Initialize(true, true));

  UUID id;
  ASSERT_EQ(0, bare.transport->OpenConnection(kLoopback, server.port, &id, 5000));
  const std::string call("\x01\x02\x00\x03rpc-call", 11);
  ASSERT_EQ(0, bare.Write(id, kRpcType, call));
  const auto in = server.Message(0);
  EXPECT_EQ(id, in.connection);
  EXPECT_EQ(kRpcType, in.type);
  EXPECT_EQ(call, in.bytes);
  EXPECT_EQ(1, server.receiver->Events(TransportEvent_Connected, id));

  const std::string reply("\x00\xffreply", 7);
  ASSERT_EQ(0, server.Write(id, kRpcType, reply));
  const auto out = bare.Message(0);
  EXPECT_EQ(kRpcType, out.type);
  EXPECT_EQ(reply, out.bytes);
  EXPECT_EQ(Result_InvalidArgument, server.Write(UUID("99999999-0000-0000-0000-000000000000"), kRpcType, reply));

  // A plain connection is never redialled: it goes as soon as its socket does.
  ASSERT_EQ(0, bare.transport->CloseConnection(id));
  EXPECT_TRUE(WaitUntil([&] { return server.receiver->Events(TransportEvent_Disconnected, id) == 1; }));
  EXPECT_EQ(1u, server.receiver->MessageCount());
}

// Hostile layered frames: nothing partial is delivered, nothing crashes, and
// no two connections ever answer to one UUID.
TEST(TransportAdapterTest, HostileLayeredFrames) {
  Endpoint server(test::FreePort(), true);
  Endpoint client(0, true);
  Endpoint hostile(0, false);
  client.transport->SetResendMode();
  UUID good;
  ASSERT_EQ(0, client.transport->OpenConnection(kLoopback, server.port, &good, 5000));
  ASSERT_EQ(0, client.Write(good, kType, "first"));
  ASSERT_EQ("first", server.Message(0).bytes);

  const UUID layered = LayeredMessageType();
  auto open = [&] {
    UUID id;
    EXPECT_EQ(0, hostile.transport->OpenConnection(kLoopback, server.port, &id, 5000));
    return id;
  };
  UUID instance;
  instance.Generate();

  // Garbage on one connection: empty, short header, bad type bytes, short
  // records, data whose adapter header is cut short or wrong.
  const UUID junk = open();
  for (const std::string& frame :
       {std::string(), std::string(1, '\0'), std::string("\0\x01\x02", 3), std::string(1, '\x07'),
        std::string("\xff\x00\x01", 3), std::string(1, '\x04'), ConnectRecord(good, instance, false).substr(0, 33),
        std::string("\x05\x01", 2), std::string(1, '\x06'), std::string("\x05", 1) + Le64(1) + "\x00\x01\x02",
        std::string("\x05", 1) + Le64(2) + "\x09" + UuidBytes(kType) + "x"}) {
    ASSERT_EQ(0, hostile.Write(junk, layered, frame));
  }
  // A plain frame after the garbage still gets through in order: nothing
  // before it was delivered.
  ASSERT_EQ(0, hostile.Write(junk, kType, "plain"));
  const auto plain = server.Message(1);
  EXPECT_EQ("plain", plain.bytes);
  EXPECT_EQ(junk, plain.connection);

  // A new connection claiming the live connection's UUID is refused and closed.
  const UUID thief = open();
  ASSERT_EQ(0, hostile.Write(thief, layered, ConnectRecord(good, instance, false)));
  EXPECT_TRUE(WaitUntil([&] { return hostile.receiver->Events(TransportEvent_Disconnected, thief) == 1; }));
  // A reconnection of a connection the server does not know: closed too.
  const UUID stranger = open();
  UUID unknown;
  unknown.Generate();
  ASSERT_EQ(0, hostile.Write(stranger, layered, ConnectRecord(unknown, instance, true)));
  EXPECT_TRUE(WaitUntil([&] { return hostile.receiver->Events(TransportEvent_Disconnected, stranger) == 1; }));

  // A reconnection naming the very connection it arrives on is a new one:
  // answered with the server's connect record, then data flows.
  const UUID self = open();
  ASSERT_EQ(0, hostile.Write(self, layered, ConnectRecord(self, instance, true)));
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& m : hostile.receiver->Messages()) {
      if (m.connection == self && m.bytes == ConnectRecord(self, instance, false)) return true;
    }
    return false;
  }));
  ASSERT_EQ(0, hostile.Write(self, layered, std::string("\x05", 1) + Le64(1) + '\0' + UuidBytes(kType) + "ok"));
  const auto ok = server.Message(2);
  EXPECT_EQ("ok", ok.bytes);
  EXPECT_EQ(self, ok.connection);
  // A nil connect record: the peer is closing; nothing else happens.
  ASSERT_EQ(0, hostile.Write(self, layered, ConnectRecord(UUID(), instance, false)));

  // The live connection is untouched both ways.
  ASSERT_EQ(0, client.Write(good, kType, "still"));
  const auto still = server.Message(3);
  EXPECT_EQ("still", still.bytes);
  EXPECT_EQ(good, still.connection);
  ASSERT_EQ(0, server.Write(good, kType, "back"));
  EXPECT_EQ("back", client.Message(0).bytes);
  EXPECT_EQ(4u, server.receiver->MessageCount());
  for (const auto& m : hostile.receiver->Messages()) EXPECT_NE(good, m.connection);
}

// A peer comes back on a new socket while the server still holds the old
// one: the old socket is closed, the connection keeps its UUID without an
// event, and what the peer never acknowledged is sent again on the new one.
TEST(TransportAdapterTest, ReconnectReplacesASocketTheServerStillHolds) {
  Endpoint server(test::FreePort(), true);
  Endpoint peer(0, false);
  const UUID layered = LayeredMessageType();
  UUID id;
  id.Generate();
  UUID first;
  UUID second;
  UUID oldInstance;
  UUID newInstance;
  oldInstance.Generate();
  newInstance.Generate();
  ASSERT_EQ(0, peer.transport->OpenConnection(kLoopback, server.port, &first, 5000));
  ASSERT_EQ(0, peer.Write(first, layered, ConnectRecord(id, oldInstance, false)));
  const auto echo = peer.Message(0);
  EXPECT_EQ(ConnectRecord(id, oldInstance, false), echo.bytes);
  EXPECT_EQ(first, echo.connection);
  // Renamed by its first connect record.
  ASSERT_EQ(0, server.Write(id, kType, "q1"));
  const std::string q1 = std::string("\x05", 1) + Le64(1) + '\0' + UuidBytes(kType) + "q1";
  EXPECT_EQ(q1, peer.Message(1).bytes);

  ASSERT_EQ(0, peer.transport->OpenConnection(kLoopback, server.port, &second, 5000));
  ASSERT_EQ(0, peer.Write(second, layered, ConnectRecord(id, newInstance, true)));
  // The new socket is looked at alone: the server's answer to the first
  // connect record may have sent q1 once more on the old one (a duplicate
  // a resend layer drops), had q1 been queued before that answer ended.
  EXPECT_EQ(ConnectRecord(id, newInstance, true), peer.MessageOn(second, 0).bytes);
  EXPECT_EQ(q1, peer.MessageOn(second, 1).bytes);
  EXPECT_TRUE(WaitUntil([&] { return peer.receiver->Events(TransportEvent_Disconnected, first) == 1; }));

  // The new socket carries the connection both ways.
  ASSERT_EQ(0, peer.Write(second, layered, std::string("\x06", 1) + Le64(1)));
  ASSERT_EQ(0, peer.Write(second, layered, std::string("\x05", 1) + Le64(1) + '\0' + UuidBytes(kType) + "a1"));
  const auto a1 = server.Message(0);
  EXPECT_EQ(id, a1.connection);
  EXPECT_EQ("a1", a1.bytes);
  ASSERT_EQ(0, server.Write(id, kType, "q2"));
  EXPECT_EQ(std::string("\x05", 1) + Le64(2) + '\0' + UuidBytes(kType) + "q2", peer.MessageOn(second, 3).bytes);
  EXPECT_EQ(0, server.receiver->Events(TransportEvent_Disconnected));
}

// The connection UUID travels in clear; a reconnect record naming it from
// another address must not take the connection over.
TEST(TransportAdapterTest, AReconnectRecordFromAnotherAddressIsRefused) {
  test::ScopedCapture capture;
  Endpoint server(test::FreePort(), true);
  Endpoint peer(0, false);
  const UUID layered = LayeredMessageType();
  UUID id, instance, thiefInstance, victim, thief;
  id.Generate();
  instance.Generate();
  thiefInstance.Generate();
  ASSERT_EQ(0, peer.transport->OpenConnection(kLoopback, server.port, &victim, 5000));
  ASSERT_EQ(0, peer.Write(victim, layered, ConnectRecord(id, instance, false)));
  EXPECT_EQ(ConnectRecord(id, instance, false), peer.Message(0).bytes);

  test::TcpRelay elsewhere(server.port, 0x7F000002);
  ASSERT_EQ(0, peer.transport->OpenConnection(kLoopback, elsewhere.Port(), &thief, 5000));
  ASSERT_EQ(0, peer.Write(thief, layered, ConnectRecord(id, thiefInstance, true)));
  EXPECT_TRUE(WaitUntil([&] { return peer.receiver->Events(TransportEvent_Disconnected, thief) == 1; }));
  EXPECT_TRUE(capture->Has(Log_Severe, "already held"));

  // The victim keeps its socket and gets what is written to it.
  ASSERT_EQ(0, server.Write(id, kType, "mine"));
  const auto mine = peer.Message(1);
  EXPECT_EQ(victim, mine.connection);
  EXPECT_EQ(std::string("\x05", 1) + Le64(1) + '\0' + UuidBytes(kType) + "mine", mine.bytes);
  EXPECT_EQ(0, peer.receiver->Events(TransportEvent_Disconnected, victim));
  for (const auto& m : peer.receiver->Messages()) EXPECT_NE(thief, m.connection);
}

// Users register under the names a connection carries; its disconnect
// reaches every one of them, so nothing registered under an old name stays.
TEST(TransportAdapterTest, ARenamedConnectionsDisconnectReachesEveryName) {
  Endpoint server(test::FreePort(), true);
  Endpoint peer(0, false);
  const UUID layered = LayeredMessageType();
  UUID socket, first, second, instance, instance2;
  first.Generate();
  second.Generate();
  instance.Generate();
  instance2.Generate();
  ASSERT_EQ(0, peer.transport->OpenConnection(kLoopback, server.port, &socket, 5000));
  ASSERT_TRUE(WaitUntil([&] { return server.receiver->Events(TransportEvent_Connected) == 1; }));
  const UUID accepted = server.receiver->Ids(TransportEvent_Connected)[0];
  ASSERT_EQ(0, peer.Write(socket, layered, ConnectRecord(first, instance, false)));
  EXPECT_EQ(ConnectRecord(first, instance, false), peer.Message(0).bytes);
  ASSERT_EQ(0, peer.Write(socket, layered, ConnectRecord(second, instance2, false)));
  EXPECT_EQ(ConnectRecord(second, instance2, false), peer.Message(1).bytes);

  // Closing: the server does not wait for a reconnection.
  ASSERT_EQ(0, peer.Write(socket, layered, ConnectRecord(UUID(), instance2, false)));
  ASSERT_EQ(0, peer.transport->CloseConnection(socket));
  EXPECT_TRUE(WaitUntil([&] { return server.receiver->Events(TransportEvent_Disconnected, second) == 1; }));
  EXPECT_EQ(1, server.receiver->Events(TransportEvent_Disconnected, first));
  EXPECT_EQ(1, server.receiver->Events(TransportEvent_Disconnected, accepted));
}

// Answers every message on the thread that delivers it, as an RPC endpoint
// does, and keeps each answer's result per connection.
class Answerer final : public ITransport::ITransportNotify, public IRefCountImpl {
 public:
  Answerer(ITransport* transport, size_t answerBytes) : transport_(transport), answer_(answerBytes, 'a') {}
  int OnDataReady(const UUID& id, const UUID& type, IDataStream*) override {
    ++entered;
    WaitUntil([&] { return !hold.load(); }, 30000);
    const int result = transport_->Write(id, type, StreamOf(answer_).Get());
    std::lock_guard<std::mutex> lock(mutex_);
    results_[id].push_back(result);
    return 0;
  }
  int OnEvent(const UUID&, int) override { return 0; }
  std::vector<int> Results(const UUID& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_[id];
  }
  // While set, the delivery thread is held in the next message.
  std::atomic<bool> hold{false};
  std::atomic<int> entered{0};

 private:
  ITransport* transport_;  // outlives the registration
  const std::string answer_;
  std::mutex mutex_;
  std::map<UUID, std::vector<int>> results_;
};

// A bare peer's connection that speaks layers of the given message type, once
// the server has answered its connect record; *id is its connection UUID.
UUID OpenLayered(Endpoint* peer, uint16_t port, const UUID& type, UUID* id) {
  UUID socket, instance;
  id->Generate();
  instance.Generate();
  EXPECT_EQ(0, peer->transport->OpenConnection(kLoopback, port, &socket, 5000));
  EXPECT_EQ(0, peer->Write(socket, type, ConnectRecord(*id, instance, false)));
  EXPECT_EQ(ConnectRecord(*id, instance, false), peer->Message(0).bytes);
  return socket;
}

int Count(const test::ScopedCapture& capture, const std::string& text) {
  int n = 0;
  for (const auto& line : capture->Lines()) n += line.message.find(text) != std::string::npos;
  return n;
}

// A flow-controlled peer that is briefly slow to acknowledge: its answers,
// written on the thread that delivers every peer's messages, wait in its
// outbox while its window is shut, none is dropped and nothing waits for
// it; another connection is answered meanwhile, and the rest follow as the
// peer acknowledges what it took.
TEST(TransportAdapterTest, ASlowPeersAnswersWaitInItsOutboxAndNoneIsDropped) {
  test::ScopedCapture capture;
  Endpoint server(test::FreePort(), true);
  Endpoint slow(0, false);
  Endpoint client(0, true);
  RefPtr<Answerer> answerer(new Answerer(server.transport.Get(), 3000), false);
  ASSERT_EQ(0, server.transport->AddNotify(answerer.Get()));
  const UUID flow = FlowControlledMessageType();
  UUID id;
  const UUID socket = OpenLayered(&slow, server.port, flow, &id);
  // Three answers of 3000 bytes fill the 8192-byte window; the rest wait.
  constexpr uint64_t kCalls = 12;
  for (uint64_t n = 1; n <= kCalls; ++n) {
    const std::string record = std::string("\x02", 1) + Le64(0) + std::string("\x01\x01\x05", 3) + Le64(n) + '\0' +
                               UuidBytes(kType) + "call";
    ASSERT_EQ(0, slow.Write(socket, flow, record));
  }
  ASSERT_TRUE(WaitUntil([&] { return answerer->Results(id).size() == kCalls; }));
  for (int result : answerer->Results(id)) EXPECT_EQ(0, result);

  ASSERT_EQ(0, client.transport->SetFlowControlMode());
  UUID legit;
  ASSERT_EQ(0, client.transport->OpenConnection(kLoopback, server.port, &legit, 5000));
  ASSERT_EQ(0, client.Write(legit, kType, "call"));
  EXPECT_EQ(std::string(3000, 'a'), client.Message(0).bytes);

  // The peer acknowledges each answer it took; every answer arrives, in order.
  size_t acknowledged = 0;
  std::vector<std::string> answers;
  EXPECT_TRUE(WaitUntil([&] {
    answers.clear();
    for (const auto& m : slow.receiver->Messages()) {
      if (m.bytes.size() > 3000) answers.push_back(m.bytes);
    }
    for (; acknowledged < answers.size(); ++acknowledged) {
      slow.Write(socket, flow, std::string("\x03", 1) + Le64(0) + Le64(answers[acknowledged].size()));
    }
    return answers.size() == kCalls;
  }));
  ASSERT_EQ(kCalls, answers.size());
  for (uint64_t n = 0; n < kCalls; ++n) {
    EXPECT_EQ(std::string("\x01\x01\x05", 3) + Le64(n + 1), answers[n].substr(9, 11)) << n;
  }
  EXPECT_FALSE(capture->Contains("flow control timeout"));
  server.transport->RemoveNotify(answerer.Get());
}

// Messages read before a peer's socket dropped are still delivered; their
// answers wait in the connection's outbox for the reconnection without the
// delivery thread waiting at all, and go out on the new socket.
TEST(TransportAdapterTest, AnswersWaitingForAReconnectionCostTheDeliveryThreadNothing) {
  test::ScopedCapture capture;
  Endpoint server(test::FreePort(), true);
  Endpoint hostile(0, false);
  RefPtr<Answerer> answerer(new Answerer(server.transport.Get(), 10), false);
  answerer->hold = true;
  ASSERT_EQ(0, server.transport->AddNotify(answerer.Get()));
  const UUID layered = LayeredMessageType();
  UUID id;
  const UUID socket = OpenLayered(&hostile, server.port, layered, &id);
  constexpr uint64_t kCalls = 8;
  for (uint64_t n = 1; n <= kCalls; ++n) {
    ASSERT_EQ(0, hostile.Write(socket, layered, std::string("\x05", 1) + Le64(n) + '\0' + UuidBytes(kType) + "call"));
  }
  // Every call acknowledged, so all were read before the socket goes.
  EXPECT_EQ(std::string("\x06", 1) + Le64(kCalls), hostile.Message(kCalls).bytes);
  ASSERT_TRUE(WaitUntil([&] { return answerer->entered.load() == 1; }));
  ASSERT_EQ(0, hostile.transport->CloseConnection(socket));
  ASSERT_TRUE(WaitUntil([&] { return capture->Has(Log_Severe, "reconnect connection " + id.ToString()); }));
  answerer->hold = false;
  ASSERT_TRUE(WaitUntil([&] { return answerer->Results(id).size() == kCalls; }));
  for (int result : answerer->Results(id)) EXPECT_EQ(0, result);
  EXPECT_EQ(0, Count(capture, "timeout waiting for reconnect"));

  UUID second, instance;
  instance.Generate();
  ASSERT_EQ(0, hostile.transport->OpenConnection(kLoopback, server.port, &second, 5000));
  ASSERT_EQ(0, hostile.Write(second, layered, ConnectRecord(id, instance, true)));
  EXPECT_EQ(ConnectRecord(id, instance, true), hostile.MessageOn(second, 0).bytes);
  for (uint64_t n = 1; n <= kCalls; ++n) {
    EXPECT_EQ(std::string("\x05", 1) + Le64(n) + '\0' + UuidBytes(kType) + std::string(10, 'a'),
              hostile.MessageOn(second, n).bytes);
  }
  server.transport->RemoveNotify(answerer.Get());
}

// Every connect record with a fresh instance makes the resend layer send its
// whole unacknowledged queue again: a peer asking for that without end is
// refused like one renaming without end.
TEST(TransportAdapterTest, ResendsOnDemandAreBoundedLikeRenames) {
  test::ScopedCapture capture;
  Endpoint server(test::FreePort(), true);
  Endpoint peer(0, false);
  const UUID layered = LayeredMessageType();
  UUID id;
  const UUID socket = OpenLayered(&peer, server.port, layered, &id);
  ASSERT_EQ(0, server.Write(id, kType, "unacknowledged"));
  size_t seen = 2;
  for (int n = 1; n < 5; ++n) {
    UUID fresh;
    fresh.Generate();
    ASSERT_EQ(0, peer.Write(socket, layered, ConnectRecord(id, fresh, false)));
    EXPECT_EQ(ConnectRecord(id, fresh, false), peer.Message(seen).bytes) << n;
    seen += 2;  // the echo and the resent record
  }
  EXPECT_FALSE(capture->Has(Log_Severe, "already held"));
  UUID fresh;
  fresh.Generate();
  ASSERT_EQ(0, peer.Write(socket, layered, ConnectRecord(id, fresh, false)));
  EXPECT_TRUE(WaitUntil([&] { return peer.receiver->Events(TransportEvent_Disconnected, socket) == 1; }));
  EXPECT_TRUE(capture->Has(Log_Severe, "already held"));
}

// A mode-2 call record of the given sequence number, in one last piece.
std::string FlowCall(uint64_t n) {
  return std::string("\x02", 1) + Le64(0) + std::string("\x01\x01\x05", 3) + Le64(n) + '\0' + UuidBytes(kType) + "call";
}

// The seam of a rename, a close the adapter starts itself and a reconnect
// record: a renamed connection whose answers pass the outbox bound is gone
// from every table at once, reported gone under every name, and a reconnect
// record naming it afterwards finds nothing to take over (and no queue to
// send again).
TEST(TransportAdapterTest, AConnectionClosedByItsOutboxBoundIsGoneUnderEveryName) {
  test::ScopedCapture capture;
  Endpoint server(test::FreePort(), true);
  Endpoint peer(0, false);
  RefPtr<Answerer> answerer(new Answerer(server.transport.Get(), 300000), false);
  ASSERT_EQ(0, server.transport->AddNotify(answerer.Get()));
  const UUID flow = FlowControlledMessageType();
  UUID id;
  const UUID socket = OpenLayered(&peer, server.port, flow, &id);
  ASSERT_TRUE(WaitUntil([&] { return server.receiver->Events(TransportEvent_Connected) == 1; }));
  const UUID accepted = server.receiver->Ids(TransportEvent_Connected)[0];
  // The window shuts on the first answer; the rest wait in the outbox until
  // it passes 1 MiB.
  for (uint64_t n = 1; n <= 6; ++n) ASSERT_EQ(0, peer.Write(socket, flow, FlowCall(n)));
  ASSERT_TRUE(WaitUntil([&] { return capture->Contains("bytes of its answers wait for it"); }));
  EXPECT_TRUE(WaitUntil([&] { return server.receiver->Events(TransportEvent_Disconnected, id) == 1; }));
  EXPECT_EQ(1, server.receiver->Events(TransportEvent_Disconnected, accepted));
  uint32_t ipv4 = 0;
  EXPECT_EQ(Result_InvalidArgument, server.transport->GetPeerIpv4(id, &ipv4, nullptr));
  // The record still answers for both names a while.
  auto* names = dynamic_cast<IConnectionNames*>(server.transport.Get());
  ASSERT_NE(nullptr, names);
  UUID first;
  EXPECT_TRUE(names->FirstName(id, &first, &ipv4));
  EXPECT_EQ(accepted, first);
  EXPECT_EQ(kLoopback, ipv4);

  UUID second, instance;
  instance.Generate();
  ASSERT_EQ(0, peer.transport->OpenConnection(kLoopback, server.port, &second, 5000));
  ASSERT_EQ(0, peer.Write(second, flow, ConnectRecord(id, instance, true)));
  EXPECT_TRUE(WaitUntil([&] { return peer.receiver->Events(TransportEvent_Disconnected, second) == 1; }));
  EXPECT_TRUE(capture->Has(Log_Severe, "reconnect for unknown connection " + id.ToString()));
  for (const auto& m : peer.receiver->Messages()) EXPECT_FALSE(m.connection == second && m.bytes.size() > 1000);
  server.transport->RemoveNotify(answerer.Get());
}

// A reconnect record from the same address takes a connection over and has
// its whole unacknowledged queue sent again: unless all that was sent again
// is acknowledged in between, a sixth one is refused like a sixth fresh
// connect record.
TEST(TransportAdapterTest, TakeOversWithoutAcknowledgementAreBoundedLikeRenames) {
  test::ScopedCapture capture;
  Endpoint server(test::FreePort(), true);
  Endpoint peer(0, false);
  const UUID layered = LayeredMessageType();
  UUID id;
  OpenLayered(&peer, server.port, layered, &id);
  for (int n = 1; n <= 6; ++n) ASSERT_EQ(0, server.Write(id, kType, "unacknowledged"));
  // Each time the peer acknowledges the first record it was sent again and
  // nothing more: the rest is resent each time, so the bound is not re-armed.
  for (int n = 1; n <= 5; ++n) {
    UUID socket, fresh;
    fresh.Generate();
    ASSERT_EQ(0, peer.transport->OpenConnection(kLoopback, server.port, &socket, 5000));
    ASSERT_EQ(0, peer.Write(socket, layered, ConnectRecord(id, fresh, true)));
    EXPECT_EQ(ConnectRecord(id, fresh, true), peer.MessageOn(socket, 0).bytes) << n;
    const std::string resent = std::string("\x05", 1) + Le64(n) + '\0' + UuidBytes(kType) + "unacknowledged";
    EXPECT_EQ(resent, peer.MessageOn(socket, 1).bytes) << n;
    ASSERT_EQ(0, peer.Write(socket, layered, std::string("\x06", 1) + Le64(n)));
  }
  EXPECT_FALSE(capture->Has(Log_Severe, "already held"));
  UUID socket, fresh;
  fresh.Generate();
  ASSERT_EQ(0, peer.transport->OpenConnection(kLoopback, server.port, &socket, 5000));
  ASSERT_EQ(0, peer.Write(socket, layered, ConnectRecord(id, fresh, true)));
  EXPECT_TRUE(WaitUntil([&] { return peer.receiver->Events(TransportEvent_Disconnected, socket) == 1; }));
  EXPECT_TRUE(capture->Has(Log_Severe, "already held"));
  EXPECT_EQ(0u, [&] {
    size_t n = 0;
    for (const auto& m : peer.receiver->Messages()) n += m.connection == socket;
    return n;
  }());
}

// Accepted connections waiting for their peer to come back hold a slot of
// the listener each: past its 100 slots the oldest waiting one goes (and is
// reported gone) instead of piling up for 10 s.
TEST(TransportAdapterTest, WaitingConnectionsHoldListenerSlotsAndTheOldestGoesFirst) {
  test::ScopedCapture capture;
  Endpoint server(test::FreePort(), true);
  Endpoint peer(0, false);
  const UUID layered = LayeredMessageType();
  std::vector<UUID> ids;
  for (int n = 0; n < 106; ++n) {
    UUID socket, id, instance;
    id.Generate();
    instance.Generate();
    ASSERT_EQ(0, peer.transport->OpenConnection(kLoopback, server.port, &socket, 5000)) << n;
    ASSERT_EQ(0, peer.Write(socket, layered, ConnectRecord(id, instance, false)));
    ASSERT_EQ(ConnectRecord(id, instance, false), peer.MessageOn(socket, 0).bytes) << n;
    // Gone without a closing record: the server waits for it to come back.
    ASSERT_EQ(0, peer.transport->CloseConnection(socket));
    ids.push_back(id);
  }
  EXPECT_TRUE(WaitUntil([&] { return server.receiver->Events(TransportEvent_Disconnected, ids[0]) == 1; }));
  EXPECT_TRUE(capture->Contains("waiting for its peer, it held a slot of 127.0.0.1"));
  // One line for the first, one for the rest of the interval: a peer that
  // churns waiting connections cannot flood the log, whichever threads the
  // closes run on.
  EXPECT_TRUE(WaitUntil([&] { return capture->Contains("connections waiting for their peer closed in the last"); }));
  size_t each = 0;
  for (const auto& line : capture->Lines()) each += line.message.find("it held a slot of") != std::string::npos;
  EXPECT_EQ(1u, each);
  EXPECT_TRUE(capture->Contains("for the slots they held: 127.0.0.1 ("));
  // The oldest is gone for good; the newest still waits and comes back.
  UUID late, back, instance;
  instance.Generate();
  ASSERT_EQ(0, peer.transport->OpenConnection(kLoopback, server.port, &late, 5000));
  ASSERT_EQ(0, peer.Write(late, layered, ConnectRecord(ids[0], instance, true)));
  EXPECT_TRUE(WaitUntil([&] { return peer.receiver->Events(TransportEvent_Disconnected, late) == 1; }));
  EXPECT_TRUE(capture->Has(Log_Severe, "reconnect for unknown connection " + ids[0].ToString()));
  ASSERT_EQ(0, peer.transport->OpenConnection(kLoopback, server.port, &back, 5000));
  ASSERT_EQ(0, peer.Write(back, layered, ConnectRecord(ids.back(), instance, true)));
  EXPECT_EQ(ConnectRecord(ids.back(), instance, true), peer.MessageOn(back, 0).bytes);
}


// What a layered connection holds for its peer counts against the process's
// held-bytes budget from its first byte, not past an allowance of its own,
// and leaves it once the peer acknowledges it.
TEST(TransportAdapterTest, UnacknowledgedRecordsCountAgainstTheBudgetFromTheirFirstByte) {
  Endpoint server(test::FreePort(), true);
  Endpoint peer(0, false);
  const UUID layered = LayeredMessageType();
  UUID id;
  const UUID socket = OpenLayered(&peer, server.port, layered, &id);
  HeldBytesBudget& budget = HeldBytesBudget::Process();
  const uint64_t before = budget.Total();
  ASSERT_EQ(0, server.Write(id, kType, std::string(100000, 'u')));
  EXPECT_GE(budget.Total(), before + 100000);
  EXPECT_EQ(100000u + 9 + 17, peer.Message(1).bytes.size());
  ASSERT_EQ(0, peer.Write(socket, layered, std::string("\x06", 1) + Le64(1)));
  EXPECT_TRUE(WaitUntil([&] { return budget.Total() < before + 100000; }));
}

// A layered connection's peer is judged by the bytes its sockets take, with
// what the connection holds for it, on one account that follows it to the
// socket that takes it over: past the budget, one whose peer took nothing
// for a whole window goes, not one whose peer reads its answers steadily
// but acknowledges none of them yet, though it is owed more.
TEST(TransportAdapterTest, APeerReadingItsAnswersBeforeAcknowledgingIsNotShedBeforeOneThatTakesNothing) {
  constexpr int64_t kStart = 1000;
  constexpr size_t kAnswer = 100000;
  constexpr size_t kFramed = kAnswer + 9 + 17;
  // Outlives every socket that counts on it.
  static std::atomic<int64_t> now{kStart};
  static HeldBytesBudget* budget = new HeldBytesBudget(6 * kAnswer + kAnswer / 2, [] { return now.load(); });
  now = kStart;
  Endpoint server(test::FreePort(), true, budget);
  Endpoint reader(0, false);
  Endpoint idle(0, false);
  const UUID layered = LayeredMessageType();
  UUID readerId;
  UUID idleId;
  OpenLayered(&reader, server.port, layered, &readerId);
  OpenLayered(&idle, server.port, layered, &idleId);
  const std::string answer(kAnswer, 'a');
  ASSERT_EQ(0, server.Write(idleId, kType, answer));
  EXPECT_EQ(kFramed, idle.Message(1).bytes.size());
  ASSERT_EQ(0, server.Write(readerId, kType, answer));
  EXPECT_EQ(kFramed, reader.Message(1).bytes.size());

  // The reader comes back on a new socket, which takes its answer again.
  now = kStart + 1000;
  UUID second;
  UUID instance;
  instance.Generate();
  ASSERT_EQ(0, reader.transport->OpenConnection(kLoopback, server.port, &second, 5000));
  ASSERT_EQ(0, reader.Write(second, layered, ConnectRecord(readerId, instance, true)));
  EXPECT_EQ(kFramed, reader.MessageOn(second, 1).bytes.size());
  // A second a piece; the last takes the two past the budget.
  for (int piece = 1; piece <= 5; ++piece) {
    now = kStart + 1000 * (piece + 1);
    ASSERT_EQ(0, server.Write(readerId, kType, answer));
    EXPECT_EQ(kFramed, reader.MessageOn(second, 1 + piece).bytes.size());
  }
  EXPECT_TRUE(WaitUntil([&] { return server.receiver->Events(TransportEvent_Disconnected, idleId) == 1; }));
  EXPECT_EQ(0, server.receiver->Events(TransportEvent_Disconnected, readerId));
  ASSERT_EQ(0, server.Write(readerId, kType, "still here"));
  EXPECT_EQ("still here", reader.MessageOn(second, 7).bytes.substr(9 + 17));
}

}  // namespace
}  // namespace corvane
