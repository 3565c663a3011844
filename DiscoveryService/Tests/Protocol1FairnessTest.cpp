// The protocol-1 service shared fairly: one peer address cannot take every
// registration or display from the others, a registration whose caller is
// already gone is not kept, and an id known over both protocols is listed
// once. The service runs in this process on two free ports; the flooding
// peers come from loopback addresses of their own and write the transport's
// frames and RPC records by hand, the legitimate client is a real one from
// 127.0.0.1.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DiscoveryService.h"
#include "Protocol1TestSupport.h"
#include "Result.h"
#include "SocketLayer.h"
#include "TestLogCapture.h"
#include "TestLoopbackPeer.h"
#include "TransportAdapter.h"

namespace corvane::talvenor::server::testing {
namespace {

using Service = TalvenorDiscoveryService;

constexpr uint32_t kFlooder = 0x7F000002;
constexpr uint32_t kOtherFlooder = 0x7F000003;

// The service on two free loopback ports, with the given bounds.
struct Running {
  explicit Running(const Service::Limits& limits = Service::Limits()) {
    service.Attach(new Service(
        0,
        [this](uint16_t port, ITransport** out) {
          const int result = GetDefaultNetwork()->CreateInstance(kLoopback, port == 0 ? rpcPort : callbackPort, out);
          if (port == 0 && result == 0) rpcTransport = *out;
          return result;
        },
        limits));
    EXPECT_EQ(0, service->Initialize());
  }
  ~Running() { service->Shutdown(); }
  int Registrations() {
    int connections = 0, pending = 0;
    service->GetCallbackStatistics(&connections, &pending);
    return connections;
  }
  bool Known(const UUID& connection) {
    uint32_t ipv4 = 0;
    return rpcTransport->GetPeerIpv4(connection, &ipv4, nullptr) == 0;
  }
  uint16_t rpcPort = test::PickFreePort();
  uint16_t callbackPort = test::PickFreePort();
  RefPtr<ITransport> rpcTransport;
  RefPtr<Service> service;
};

// A transport connection from a chosen loopback address, spoken by hand:
// the server's handshake read, then plain binary frames.
struct RawConnection {
  bool Open(uint16_t port, uint32_t source) {
    Bytes handshake;
    if (!peer.Connect(port, 5000, 0, source) || !peer.ReceiveExactly(49, &handshake)) return false;
    id = UUID(std::string(handshake.begin() + 11, handshake.begin() + 47));
    return true;
  }
  // A call of the service's object: one-way, or two-way with its result
  // (1 when no answer came).
  bool Send(int method, const Bytes& params, const UUID& call = UUID()) {
    const Bytes body = Cat({{uint8_t(call == UUID() ? 1 : 0)},
                            Wire(DiscoveryServiceStubId),
                            {uint8_t(method), uint8_t(method >> 8)},
                            Wire(call),
                            params});
    return peer.Send(Cat({Text("CRVMSG"), {0}, U32(static_cast<uint32_t>(body.size())), Wire(RpcChannelType), body}));
  }
  int Call(int method, const Bytes& params) {
    UUID call;
    call.Generate();
    if (!Send(method, params, call)) return 1;
    Bytes head, body;
    while (peer.ReceiveExactly(27, &head, 20000)) {
      const uint32_t size = head[7] | head[8] << 8 | head[9] << 16 | uint32_t(head[10]) << 24;
      if (!peer.ReceiveExactly(size, &body, 20000)) break;
      if (body.size() >= 21 && body[0] == 2 && Bytes(body.begin() + 1, body.begin() + 17) == Wire(call)) {
        return static_cast<int>(body[17] | body[18] << 8 | body[19] << 16 | uint32_t(body[20]) << 24);
      }
    }
    return 1;
  }
  test::LoopbackPeer peer;
  UUID id;
};

// A display as a caller of the given connection would update it.
int UpdateAs(Service* service, const RawConnection& caller, uint32_t n, const std::string& appData = "") {
  const uint32_t ipv4 = 0x0A000001;
  return service->UpdateDisplay(UUID(0x20000000u + n, 0, 0x4000, 0x8000000000000000ull), "d", "", &ipv4, 1, 0,
                                appData, caller.id);
}

// The flooder and the other address, each answered once so that the
// service knows both connections.
void OpenBoth(const Running& s, RawConnection* flooder, RawConnection* other) {
  ASSERT_TRUE(flooder->Open(s.rpcPort, kFlooder));
  ASSERT_TRUE(other->Open(s.rpcPort, kOtherFlooder));
  ASSERT_EQ(flooder->Call(DiscoveryServiceMethod_RemoveNotify, {}), 0);
  ASSERT_EQ(other->Call(DiscoveryServiceMethod_RemoveNotify, {}), 0);
}

TEST(Protocol1FairnessTest, OneAddressFillsAnEmptyTableAndANewcomerTakesItsNewestEntryOnceFull) {
  Service::Limits limits;
  limits.displays = 8;
  limits.displayBytes = 20;
  limits.registrations = 4;
  Running s(limits);
  RawConnection flooder, other;
  ASSERT_NO_FATAL_FAILURE(OpenBoth(s, &flooder, &other));

  // Displays by count: one address takes the whole table while it has room;
  // past it only a newcomer gets in, in place of the flooder's newest.
  for (uint32_t n = 0; n < limits.displays; ++n) EXPECT_EQ(UpdateAs(s.service.Get(), flooder, n), 0) << n;
  EXPECT_EQ(UpdateAs(s.service.Get(), flooder, 100), static_cast<int>(Result_Fail));
  EXPECT_EQ(UpdateAs(s.service.Get(), flooder, 0, "refreshed"), 0);
  EXPECT_EQ(UpdateAs(s.service.Get(), other, 200), 0);
  EXPECT_EQ(s.service->DisplaysHeldBy(kFlooder), limits.displays - 1);
  EXPECT_EQ(s.service->DisplaysHeldBy(kOtherFlooder), 1u);
  EXPECT_EQ(UpdateAs(s.service.Get(), flooder, limits.displays - 1), static_cast<int>(Result_Fail));
  // By bytes: the newcomer's record pushes out as many of the flooder's
  // newest as it needs, down to the flooder's oldest (its 10 bytes are as
  // much as the newcomer then holds).
  EXPECT_EQ(UpdateAs(s.service.Get(), other, 201, std::string(8, 'x')), 0);
  EXPECT_EQ(s.service->DisplaysHeldBy(kOtherFlooder), 2u);
  EXPECT_EQ(s.service->DisplaysHeldBy(kFlooder), 1u);

  // Registrations alike: all four to one address, then one to a newcomer.
  std::vector<std::unique_ptr<RawConnection>> callers;
  for (size_t n = 0; n <= limits.registrations; ++n) {
    callers.push_back(std::make_unique<RawConnection>());
    ASSERT_TRUE(callers.back()->Open(s.rpcPort, kFlooder));
    UUID callback;
    callback.Generate();
    EXPECT_EQ(callers.back()->Call(DiscoveryServiceMethod_AddNotify, Wire(callback)),
              n < limits.registrations ? 0 : static_cast<int>(Result_Fail))
        << "registration " << n;
  }
  Protocol1Client client;
  ASSERT_TRUE(client.Connect(5000, s.rpcPort, s.callbackPort));
  EXPECT_EQ(client.Call(DiscoveryServiceMethod_AddNotify, Wire(client.callbackConnection)), 0);
  EXPECT_EQ(static_cast<size_t>(s.Registrations()), limits.registrations);
  uint64_t stamp = 0;
  EXPECT_EQ(client.Enumerate(false, 0, &stamp), 0);
}

// The receive thread reports a close before the calls the connection left
// queued are delivered: such a call still counts under the caller's address.
TEST(Protocol1FairnessTest, AGoneCallersDisplayCountsUnderItsAddress) {
  Running s;
  RawConnection gone;
  ASSERT_TRUE(gone.Open(s.rpcPort, kFlooder));
  // Answered, so the service has seen the connection (a call that does not
  // ask for its address).
  ASSERT_EQ(gone.Call(DiscoveryServiceMethod_RemoveNotify, {}), 0);
  gone.peer.Close();
  ASSERT_TRUE(WaitUntil([&] { return !s.Known(gone.id); }));
  EXPECT_EQ(UpdateAs(s.service.Get(), gone, 1), 0);
  EXPECT_EQ(s.service->DisplaysHeldBy(kFlooder), 1u);
  EXPECT_EQ(s.service->DisplaysHeldBy(0), 0u);
}

// A registration whose callback id names no connection is dropped by the
// check once it has been missing long enough; the drop must not touch the
// entry it erases.
TEST(Protocol1FairnessTest, ARegistrationWithoutACallbackConnectionIsDroppedByTheCheck) {
  Running s;
  RawConnection caller;
  ASSERT_TRUE(caller.Open(s.rpcPort, kFlooder));
  UUID nowhere;
  nowhere.Generate();
  ASSERT_EQ(caller.Call(DiscoveryServiceMethod_AddNotify, Wire(nowhere)), 0);
  ASSERT_EQ(s.Registrations(), 1);
  const uint64_t now = static_cast<uint64_t>(CurrentUtcTimeMs());
  s.service->CheckRegistrations(now);
  EXPECT_EQ(s.Registrations(), 1);
  s.service->CheckRegistrations(now + Service::kRegistrationStallMs);
  EXPECT_EQ(s.Registrations(), 0);
  // The caller may register again.
  EXPECT_EQ(caller.Call(DiscoveryServiceMethod_AddNotify, Wire(nowhere)), 0);
}

// A list built after its request was answered 0 and then refused by the
// callback budget is owed: the caller's next request with the stamp it was
// given is not answered from the short cut but gets its list or a failure.
TEST(Protocol1FairnessTest, AListRefusedAfterItsAnswerIsNotReportedAsSent) {
  test::ScopedCapture log;
  Service::Limits limits;
  limits.callbackBytes = 1;
  Running s(limits);
  const uint32_t ipv4 = 0x0A000001;
  ASSERT_EQ(s.service->UpdateDisplay(UUID(0x50000000u, 0, 0x4000, 0x8000000000000000ull), "d", "", &ipv4, 1, 0, ""),
            0);
  Protocol1Client client;
  ASSERT_TRUE(client.Connect(5000, s.rpcPort, s.callbackPort));
  ASSERT_EQ(client.Call(DiscoveryServiceMethod_AddNotify, Wire(client.callbackConnection)), 0);
  uint64_t stamp = 0;
  ASSERT_EQ(client.Enumerate(false, 0, &stamp), 0);
  ASSERT_NE(stamp, 0u);
  ASSERT_TRUE(WaitUntil([&] { return log->Contains("call refused"); }));
  uint64_t again = 0;
  EXPECT_EQ(client.Enumerate(false, stamp, &again), static_cast<int>(Result_Fail));
  EXPECT_EQ(client.recorder->Count(), 0u);
}

// A list waiting to start is owed only the newest version: a version built
// for another client takes its place, so the two share one list instead of
// holding two (here the budget has room for one list only).
TEST(Protocol1FairnessTest, ANewerListTakesThePlaceOfOneStillWaiting) {
  Service::Limits limits;
  limits.callbackBytes = 12000;
  Running s(limits);
  const uint32_t ipv4 = 0x0A000001;
  const UUID id(0x60000000u, 0, 0x4000, 0x8000000000000000ull);
  int version = 0;
  auto change = [&] {
    ++version;
    return s.service->UpdateDisplay(id, std::string(8000, static_cast<char>('a' + version % 20)), "", &ipv4, 1, 0,
                                    "");
  };
  ASSERT_EQ(change(), 0);
  // Its callback id is no connection: the list waits.
  RawConnection waiting;
  ASSERT_TRUE(waiting.Open(s.rpcPort, kFlooder));
  UUID nowhere;
  nowhere.Generate();
  ASSERT_EQ(waiting.Call(DiscoveryServiceMethod_AddNotify, Wire(nowhere)), 0);
  ASSERT_EQ(waiting.Call(DiscoveryServiceMethod_RequestDisplayEnumeration, Cat({{0}, U32(0), U32(0)})), 0);
  ASSERT_TRUE(WaitUntil([&] {
    int connections = 0, pending = 0;
    s.service->GetCallbackStatistics(&connections, &pending);
    return pending == 1;
  }));
  Protocol1Client client;
  ASSERT_TRUE(client.Connect(5000, s.rpcPort, s.callbackPort));
  ASSERT_EQ(client.Call(DiscoveryServiceMethod_AddNotify, Wire(client.callbackConnection)), 0);
  // A round: a change, a request, and either the list or a refusal (the
  // refused list is owed, so asking with the stamp given fails). The waiting
  // list may be being tried at the moment of a build; a later build then
  // takes its place.
  bool received = false;
  for (int round = 0; round < 20 && !received; ++round) {
    ASSERT_EQ(change(), 0);
    uint64_t stamp = 0;
    ASSERT_EQ(client.Enumerate(false, 0, &stamp), 0);
    ASSERT_TRUE(WaitUntil([&] {
      uint64_t again = 0;
      return client.recorder->Count() > 0 || client.Enumerate(false, stamp, &again) != 0;
    }));
    received = client.recorder->Count() > 0;
  }
  EXPECT_TRUE(received);
  // The client's own list may still be leaving; once it has, only the one
  // list of the waiting registration is left, however many versions passed.
  EXPECT_TRUE(WaitUntil([&] {
    int connections = 0, pending = 0;
    s.service->GetCallbackStatistics(&connections, &pending);
    return pending == 1;
  }));
}

// The callback bytes are shared by the callers' addresses: a request from
// an address that holds past its part while no room is left is answered
// 0x80000000 at once, never 0 with a list that cannot come; a client of an
// address within its part gets its list.
TEST(Protocol1FairnessTest, ARequestFromAnAddressPastItsPartOfTheCallbackBytesIsRefusedWhenNoRoomIsLeft) {
  Service::Limits limits;
  limits.callbackBytes = 20000;
  Running s(limits);
  const uint32_t ipv4 = 0x0A000001;
  // Each list, plain or extended, is about 8000 bytes.
  ASSERT_EQ(s.service->UpdateDisplay(UUID(0x70000000u, 0, 0x4000, 0x8000000000000000ull), std::string(8000, 'n'), "",
                                     &ipv4, 1, 0, ""),
            0);
  auto pending = [&] {
    int connections = 0, count = 0;
    s.service->GetCallbackStatistics(&connections, &count);
    return count;
  };
  // Registrations whose callback ids are no connection: their lists wait
  // and hold their bytes. The flooder's address holds both lists, the
  // other address the extended one.
  const Bytes plain = Cat({{0}, U32(0), U32(0)}), extended = Cat({{1}, U32(0), U32(0)});
  std::vector<std::unique_ptr<RawConnection>> callers;
  auto waitingList = [&](uint32_t address, const Bytes& request) {
    callers.push_back(std::make_unique<RawConnection>());
    RawConnection& caller = *callers.back();
    UUID nowhere;
    nowhere.Generate();
    const int before = pending();
    return caller.Open(s.rpcPort, address) && caller.Call(DiscoveryServiceMethod_AddNotify, Wire(nowhere)) == 0 &&
           caller.Call(DiscoveryServiceMethod_RequestDisplayEnumeration, request) == 0 &&
           WaitUntil([&] { return pending() == before + 1; });
  };
  ASSERT_TRUE(waitingList(kFlooder, plain));
  ASSERT_TRUE(waitingList(kFlooder, extended));
  ASSERT_TRUE(waitingList(kOtherFlooder, extended));
  EXPECT_EQ(callers[0]->Call(DiscoveryServiceMethod_RequestDisplayEnumeration, plain), static_cast<int>(Result_Fail));
  EXPECT_EQ(callers[2]->Call(DiscoveryServiceMethod_RequestDisplayEnumeration, extended), 0);

  Protocol1Client client;
  ASSERT_TRUE(client.Connect(5000, s.rpcPort, s.callbackPort));
  ASSERT_EQ(client.Call(DiscoveryServiceMethod_AddNotify, Wire(client.callbackConnection)), 0);
  uint64_t stamp = 0;
  EXPECT_EQ(client.Enumerate(true, 0, &stamp), 0);
  EXPECT_TRUE(WaitUntil([&] { return client.recorder->Count() == 1; }));
}

// When every slot is held, the connection closed for a newcomer is one that
// only sent frames nothing handles, not the caller whose last call is older
// than those frames.
TEST(Protocol1FairnessTest, ACallerKeepsItsSlotAgainstPeersSendingFramesNothingHandles) {
  test::ScopedCapture log;
  platform::EnsureOpenFileLimit(4096, nullptr);
  Running s;
  RawConnection caller;
  ASSERT_TRUE(caller.Open(s.rpcPort, kLoopback));
  ASSERT_EQ(caller.Call(DiscoveryServiceMethod_RemoveNotify, {}), 0);
  const int64_t called = CurrentUtcTimeMs();
  ASSERT_TRUE(WaitUntil([&] { return CurrentUtcTimeMs() > called + 1; }));
  // One connection per address, as the caller's: every address holds as
  // many slots. Each sends a frame of a type nothing handles and a call of
  // a method the service has not got; the answer shows both were read.
  UUID unhandled;
  unhandled.Generate();
  std::vector<std::unique_ptr<RawConnection>> chatty;
  for (uint32_t n = 0; n < 99; ++n) {
    chatty.push_back(std::make_unique<RawConnection>());
    ASSERT_TRUE(chatty.back()->Open(s.rpcPort, kFlooder + n));
    ASSERT_TRUE(chatty.back()->peer.Send(Cat({Text("CRVMSG"), {0}, U32(0), Wire(unhandled)})));
    ASSERT_EQ(chatty.back()->Call(3, {}), 0);
  }
  RawConnection newcomer;
  ASSERT_TRUE(newcomer.Open(s.rpcPort, kLoopback));
  EXPECT_TRUE(log->Contains("All 100 connection slots are held: closing connection"));
  EXPECT_FALSE(caller.peer.WaitClosed(0));
  EXPECT_EQ(caller.Call(DiscoveryServiceMethod_RemoveNotify, {}), 0);
  size_t closed = 0;
  for (auto& peer : chatty) closed += peer->peer.WaitClosed(0);
  EXPECT_EQ(closed, 1u);
}

// A caller's disconnect can come before its AddNotify is delivered; a
// registration made after it would hold a slot that no disconnect frees.
TEST(Protocol1FairnessTest, ARegistrationWhoseCallerIsGoneIsNotKept) {
  Running s;
  Protocol1Client client;
  ASSERT_TRUE(client.Connect(5000, s.rpcPort, s.callbackPort));
  UUID gone;
  gone.Generate();
  EXPECT_EQ(s.service->AddNotify(gone, client.callbackConnection, DiscoveryServiceStubId),
            static_cast<int>(Result_Fail));
  EXPECT_EQ(s.Registrations(), 0);
  EXPECT_EQ(client.Call(DiscoveryServiceMethod_AddNotify, Wire(client.callbackConnection)), 0);
  EXPECT_EQ(s.Registrations(), 1);
}

// The protocol-2 publisher owns an id it publishes: protocol 1 lists its
// record alone, and its own again once protocol 2 lets the id go.
TEST(Protocol1FairnessTest, AnIdPublishedOnBothProtocolsIsListedOnce) {
  Running s;
  Protocol1Client client;
  ASSERT_TRUE(client.Connect(5000, s.rpcPort, s.callbackPort));
  ASSERT_EQ(client.Call(DiscoveryServiceMethod_AddNotify, Wire(client.callbackConnection)), 0);
  const UUID id("00000000-0000-4000-8000-0000000000aa");
  const uint32_t ipv4 = 0x0A000001;
  ASSERT_EQ(s.service->UpdateDisplay(id, "one", "", &ipv4, 1, 0, ""), 0);
  DisplayInfo published = Display(id, "two");
  s.service->StoreForeignDisplay(published);
  auto listed = [&] {
    const size_t before = client.recorder->Count();
    uint64_t stamp = 0;
    EXPECT_EQ(client.Enumerate(false, 0, &stamp), 0);
    EXPECT_TRUE(WaitUntil([&] { return client.recorder->Count() > before; }));
    return client.recorder->Batches().back();
  };
  Bytes list = listed();
  EXPECT_EQ(Bytes(list.begin(), list.begin() + 4), U32(1));
  EXPECT_TRUE(Contains(list, Str("two")));
  s.service->RemoveDisplayByUuid(id);
  list = listed();
  EXPECT_EQ(Bytes(list.begin(), list.begin() + 4), U32(1));
  EXPECT_TRUE(Contains(list, Str("one")));
}

// Past the full mark every drop still has its own (rate-limited) line; one
// line per interval shows how many went, for which addresses and from which.
TEST(Protocol1FairnessTest, DropsForAFullTableAreSummedUpPerInterval) {
  test::ScopedCapture log;
  Service::Limits limits;
  limits.displays = 8;
  Running s(limits);
  RawConnection flooder, other;
  ASSERT_NO_FATAL_FAILURE(OpenBoth(s, &flooder, &other));
  for (uint32_t n = 0; n < limits.displays; ++n) ASSERT_EQ(UpdateAs(s.service.Get(), flooder, n), 0) << n;
  for (uint32_t n = 100; n < 104; ++n) ASSERT_EQ(UpdateAs(s.service.Get(), other, n), 0) << n;
  EXPECT_TRUE(log->Contains("dropped for 127.0.0.3: 127.0.0.2 holds"));
  // Due whenever the service's own pass has not written it already.
  s.service->LogDrops(static_cast<uint64_t>(CurrentUtcTimeMs()) + 2 * Service::kDropLineMs);
  EXPECT_TRUE(log->Contains("Displays dropped in the last "));
  EXPECT_TRUE(log->Contains(" ms: 4 for 127.0.0.3 (4); from 127.0.0.2 (4)"));
}

}  // namespace
}  // namespace corvane::talvenor::server::testing
