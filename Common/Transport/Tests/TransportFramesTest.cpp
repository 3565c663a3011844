#include <gtest/gtest.h>

#include "DataStream.h"
#include "TransportFrameReader.h"
#include "TransportFrames.h"
#include "TransportHeldBytes.h"
#include "TransportTestSupport.h"

namespace corvane {
namespace {

using test::ChunkedByteSource;
using test::Hex;
using test::ReadAll;
using test::RecordingSink;

const UUID kRpcType("7a49fb65-09ab-11de-8c30-0800200c9a66");
const UUID kConnection("01234567-89ab-cdef-0123-456789abcdef");

RefPtr<IDataStream> StreamOf(const std::string& bytes) {
  RefPtr<IDataStream> s;
  CreateDataStream(s.Receive());
  s->Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return s;
}

std::string Frame(const UUID& type, const std::string& body) {
  std::string block;
  EXPECT_EQ(Result_Ok, BuildBinaryFrame(type, StreamOf(body).Get(), &block));
  return block;
}

std::string Le32(uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

TEST(TransportFrames, WireBytesOfEveryFrameKind) {
  EXPECT_EQ(Hex(BuildHandshake(kConnection, false)),
            "43 4f 52 54 52 50 54 30 30 30 32 30 31 32 33 34 35 36 37 2d 38 39 61 62 2d 63 64 65 66 2d 30 31 32 "
            "33 2d 34 35 36 37 38 39 61 62 63 64 65 66 01 00");
  const std::string tls = BuildHandshake(kConnection, true);
  ASSERT_EQ(49u, tls.size());
  EXPECT_EQ('\x01', tls[48]);

  // The whole body goes out whatever has been read of it already.
  RefPtr<IDataStream> body = StreamOf("abc");
  uint8_t skipped = 0;
  body->ReadUInt8(&skipped);
  std::string block;
  ASSERT_EQ(Result_Ok, BuildBinaryFrame(kRpcType, body.Get(), &block));
  EXPECT_EQ(Hex(block),
            "43 52 56 4d 53 47 00 03 00 00 00 65 fb 49 7a ab 09 de 11 8c 30 08 00 20 0c 9a 66 61 62 63");
  EXPECT_EQ(Hex(BuildKeepAliveFrame()),
            "43 52 56 4d 53 47 00 00 00 00 00 d1 ff 83 27 c7 7e e2 11 9e 96 08 00 20 0c 9a 66");
  EXPECT_EQ(Hex(BuildKeepAliveSettingsFrame(1000, 5000)),
            "43 52 56 4d 53 47 00 08 00 00 00 d0 ff 83 27 c7 7e e2 11 9e 96 08 00 20 0c 9a 66 e8 03 00 00 88 13 00 "
            "00");

  // Text frames share the text's buffers; bytes without storage (zeros)
  // are joined into the storage block.
  const auto join = [](const std::vector<DataStreamSpan>& pieces) {
    std::string out;
    for (const auto& piece : pieces) out.append(reinterpret_cast<const char*>(piece.data), piece.size);
    return out;
  };
  std::vector<DataStreamSpan> pieces;
  RefPtr<IDataStream> text = StreamOf("abc;");
  ASSERT_EQ(Result_Ok, GatherTextFrame(text.Get(), true, &block, &pieces));
  EXPECT_EQ(Hex(join(pieces)), "43 52 56 4d 53 47 3a 61 62 63 3b");
  text = StreamOf("GET");
  ASSERT_EQ(Result_Ok, AppendSharedBytes(text.Get(), std::make_shared<const std::string>(" /")));
  ASSERT_EQ(Result_Ok, GatherTextFrame(text.Get(), false, &block, &pieces));
  EXPECT_EQ(2u, pieces.size());
  EXPECT_EQ(join(pieces), "GET /");
  text->AppendEmpty(2);
  ASSERT_EQ(Result_Ok, GatherTextFrame(text.Get(), false, &block, &pieces));
  EXPECT_EQ(join(pieces), std::string("GET /\0\0", 7));

  RefPtr<IDataStream> record;
  ASSERT_EQ(Result_Ok, BuildRawRecord(0xC0A80114, 0x0A000001, reinterpret_cast<const uint8_t*>("GET"), 3,
                                      record.Receive()));
  std::string raw(15, '\0');
  ASSERT_EQ(Result_Ok, record->Read(raw.data(), 15));
  EXPECT_EQ(Hex(raw), "14 01 a8 c0 01 00 00 0a 03 00 00 00 47 45 54");
}

TEST(TransportFrames, WritersRefuseOversizedBodiesAndLoopOverPartialSends) {
  test::ScopedCapture capture;
  RefPtr<IDataStream> huge;
  CreateDataStream(huge.Receive());
  huge->AppendEmpty(kMaxMessageBody + 1);
  std::string block = "untouched";
  EXPECT_EQ(Result_Fail, BuildBinaryFrame(kRpcType, huge.Get(), &block));
  std::vector<DataStreamSpan> pieces;
  EXPECT_EQ(Result_Fail, GatherTextFrame(huge.Get(), true, &block, &pieces));
  EXPECT_EQ("untouched", block);
  EXPECT_EQ(2u, test::Matching(capture, "RETURN Result: 0x80000000 - Message exceeded max message size.").size());

  ChunkedByteSource sink("");
  sink.LimitSends(3);
  const std::string frame = Frame(kRpcType, std::string(100, 'x'));
  EXPECT_EQ(Result_Ok, SendAll(sink, frame));
  EXPECT_EQ(frame, sink.sent());
  ChunkedByteSource broken("");
  broken.FailSends();
  EXPECT_EQ(Result_ConnectionLost, SendAll(broken, frame));
}

TEST(TransportFrames, ClientReadsHandshakeAndRefusesBadOnes) {
  test::ScopedCapture capture;
  UUID id;
  bool tls = true;
  {
    ChunkedByteSource source(BuildHandshake(kConnection, false), {20, 27, 2});
    ASSERT_EQ(Result_Ok, ReadServerHandshake(source, 0, &id, &tls));
    EXPECT_EQ(kConnection, id);
    EXPECT_FALSE(tls);
  }
  {
    ChunkedByteSource source(BuildHandshake(kConnection, true));
    ASSERT_EQ(Result_Ok, ReadServerHandshake(source, 0, &id, &tls));
    EXPECT_TRUE(tls);
  }
  {
    // The marker alone, without a flag: no TLS.
    ChunkedByteSource source(BuildHandshake(kConnection, true).substr(0, 48));
    ASSERT_EQ(Result_Ok, ReadServerHandshake(source, 0, &id, &tls));
    EXPECT_FALSE(tls);
  }
  std::string other = BuildHandshake(kConnection, false);
  other.replace(7, 4, "0003");
  {
    ChunkedByteSource source(other);
    EXPECT_EQ(Result_VersionMismatch, ReadServerHandshake(source, 0, &id, &tls));
  }
  {
    // Magic and version, then the peer closes: not accepted.
    ChunkedByteSource source("CORTRPT0002");
    EXPECT_EQ(Result_VersionMismatch, ReadServerHandshake(source, 0, &id, &tls));
  }
  {
    ChunkedByteSource source("cortrpt0002" + std::string(38, '-'));
    EXPECT_EQ(Result_VersionMismatch, ReadServerHandshake(source, 0, &id, &tls));
  }
  {
    ChunkedByteSource silent("");
    EXPECT_EQ(Result_Fail, ReadServerHandshake(silent, 10, &id, &tls));
  }
  EXPECT_EQ(1u, test::Matching(capture, "Unable to connect to remote server (non-blocking socket). Error: 0").size());
  const auto lines = test::Matching(capture, "RETURN Result: 0x80000037");
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(lines[0],
            "RETURN Result: 0x80000037 - The server protocol version (0003) does not match client protocol "
            "version (0002). scancount: 1");
  EXPECT_EQ(lines[1],
            "RETURN Result: 0x80000037 - The server protocol version () does not match client protocol version "
            "(0002). scancount: 0");
  EXPECT_EQ(lines[1], lines[2]);
}

TEST(TransportFrames, BinaryReaderResynchronisesAndDeliversAcrossEveryChunking) {
  const UUID other("11111111-2222-3333-4455-66778899aabb");
  const std::string stream = "garbageCRVMSG" + Frame(kRpcType, "abc") +
                             // A length one above the maximum: dropped without a line; its bytes are skipped.
                             std::string("CRVMSG\0", 7) + Le32(kMaxMessageBody + 1) + std::string(16, 'T') + "zz" +
                             Frame(other, "") + BuildKeepAliveFrame() + BuildKeepAliveSettingsFrame(1000, 5000) +
                             Frame(KeepAliveConfigMessageType, "\x01\x02\x03\x04") + Frame(kRpcType, "tail");
  for (size_t chunk : {size_t{0}, size_t{1}, size_t{3}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE(chunk);
    test::ScopedCapture capture;
    ChunkedByteSource source(stream, chunk == 0 ? std::vector<size_t>{} : std::vector<size_t>(stream.size(), chunk));
    RecordingSink sink;
    TransportFrameReader reader(kBinaryTransportMode, source, sink);
    ReadAll(reader, source);
    EXPECT_TRUE(source.Exhausted());
    EXPECT_EQ(MESSAGE_HEADER_READ, reader.ReadState());
    ASSERT_EQ(3u, sink.messages.size());
    EXPECT_EQ(kRpcType, sink.messages[0].type);
    EXPECT_EQ("abc", sink.messages[0].bytes);
    EXPECT_EQ(other, sink.messages[1].type);
    EXPECT_EQ("", sink.messages[1].bytes);
    EXPECT_EQ("tail", sink.messages[2].bytes);
    EXPECT_EQ(1, sink.keepAlives);
    ASSERT_EQ(2u, sink.settings.size());
    EXPECT_EQ(1000u, sink.settings[0].first.value());
    EXPECT_EQ(5000u, sink.settings[0].second.value());
    EXPECT_EQ(0x04030201u, sink.settings[1].first.value());
    EXPECT_FALSE(sink.settings[1].second.has_value());
    EXPECT_TRUE(test::Matching(capture, "MESSAGE_BODY_READ").empty());
  }
}

TEST(TransportFrames, BinaryReaderAbandonsTruncatedFramesWithoutReservingTheirLength) {
  // 100 MiB announced, three bytes sent, then the peer goes: nothing near the
  // announced size may be allocated, and the frame is abandoned.
  const std::string truncated = std::string("CRVMSG\0", 7) + Le32(kMaxMessageBody) + std::string(16, 'T') + "abc";
  ChunkedByteSource source(truncated);
  RecordingSink sink;
  TransportFrameReader reader(kBinaryTransportMode, source, sink);
  reader.ReadPass();
  EXPECT_EQ(MESSAGE_HEADER_READ, reader.ReadState());
  EXPECT_TRUE(sink.messages.empty());
  EXPECT_EQ(1, source.pauses());

  // A stall inside a start code pauses instead of spinning.
  ChunkedByteSource stalled("CRV", {3});
  TransportFrameReader stalledReader(kBinaryTransportMode, stalled, sink);
  stalledReader.ReadPass();
  EXPECT_EQ(1, stalled.pauses());
  EXPECT_EQ(0u, stalled.Position());
}

TEST(TransportFrames, TextAndRawReaders) {
  const std::string longText = std::string(99, 'x') + ";";
  const std::string stream = std::string("noise") + "crvMSG:abc;" + "CRVMSG:" + longText +
                             std::string("CRVMSG:a\0b;", 11) + "CRVMSG:after;";
  ChunkedByteSource source(std::string(stream.data(), stream.size()));
  RecordingSink sink;
  TransportFrameReader reader(kTextTransportMode, source, sink);
  ReadAll(reader, source);
  ASSERT_EQ(4u, sink.messages.size());
  EXPECT_EQ(Hex(sink.messages[0].bytes), "04 00 00 00 61 62 63 3b");
  EXPECT_EQ(UUID(), sink.messages[0].type);
  EXPECT_EQ(longText, sink.messages[1].bytes.substr(4));
  EXPECT_EQ("a", sink.messages[2].bytes.substr(4));
  EXPECT_EQ("after;", sink.messages[3].bytes.substr(4));

  // No ';' within 100 bytes: dropped.
  ChunkedByteSource unterminated("CRVMSG:" + std::string(100, 'y') + "CRVMSG:ok;");
  RecordingSink dropped;
  TransportFrameReader textReader(kTextTransportMode, unterminated, dropped);
  ReadAll(textReader, unterminated);
  ASSERT_EQ(1u, dropped.messages.size());
  EXPECT_EQ("ok;", dropped.messages[0].bytes.substr(4));

  ChunkedByteSource raw(std::string(25000, 'r'));
  RecordingSink records;
  TransportFrameReader rawReader(kRawTransportMode, raw, records);
  rawReader.SetAddresses(0xC0A80114, 0x0A000001);
  ReadAll(rawReader, raw);
  ASSERT_EQ(3u, records.messages.size());
  size_t total = 0;
  for (const auto& r : records.messages) {
    EXPECT_EQ("14 01 a8 c0 01 00 00 0a", Hex(r.bytes.substr(0, 8)));
    EXPECT_LE(r.bytes.size() - 12, kRawReadSize);
    total += r.bytes.size() - 12;
  }
  EXPECT_EQ(25000u, total);
}

struct CountedHolder : HeldBytesBudget::Holder {
  void Shed() override { ++sheds; }
  int sheds = 0;
};

// Past the budget, bodies that peers sent and did not finish are shed before
// the answers held for a client that reads them, even when that client
// holds the most; the answers go only once nothing unfinished is left.
TEST(TransportFrames, HeldBytesBudgetShedsUnfinishedFramesBeforeAReadersAnswers) {
  HeldBytesBudget budget(1000);
  CountedHolder stalledA, stalledB, answers;
  budget.Set(&stalledA, 300, HeldBytesBudget::Kind::kUnfinished);
  budget.Set(&stalledB, 350, HeldBytesBudget::Kind::kUnfinished);
  budget.Set(&answers, 400);
  EXPECT_EQ(0, answers.sheds);
  EXPECT_EQ(1, stalledB.sheds);
  EXPECT_EQ(0, stalledA.sheds);
  budget.Remove(&stalledB);
  budget.Set(&answers, 800);
  EXPECT_EQ(1, stalledA.sheds);
  EXPECT_EQ(0, answers.sheds);
  budget.Remove(&stalledA);
  budget.Set(&answers, 1200);
  EXPECT_EQ(1, answers.sheds);
}

// Holders of answers are shed by progress, not size: a client that reads its
// large list keeps it while peers that took nothing for longer go first.
TEST(TransportFrames, HeldBytesBudgetShedsThePeerIdleForLongestFirst) {
  int64_t now = 1000;
  HeldBytesBudget budget(1000, [&] { return now; });
  CountedHolder deafA, deafB, reader;
  budget.Set(&deafA, 300);
  now += 100;
  budget.Set(&deafB, 300);
  budget.Set(&reader, 390);
  for (int step = 0; step < 100; ++step) {
    now += 100;
    budget.Set(&reader, 390, HeldBytesBudget::Kind::kHeldForPeer, 4000);
  }
  EXPECT_EQ(0, deafA.sheds + deafB.sheds + reader.sheds);
  budget.Set(&reader, 500, HeldBytesBudget::Kind::kHeldForPeer, 4000);
  EXPECT_EQ(1, deafA.sheds);
  EXPECT_EQ(0, deafB.sheds);
  EXPECT_EQ(0, reader.sheds);
  budget.Remove(&deafA);
  now += 100;
  budget.Set(&reader, 800, HeldBytesBudget::Kind::kHeldForPeer, 4000);
  EXPECT_EQ(1, deafB.sheds);
  EXPECT_EQ(0, reader.sheds);
}

// The holders of both kinds, a transport connection's queue of frames its
// socket has not taken and an adapter connection's records its peer has not
// acknowledged, are judged side by side on the budget's one clock: neither
// kind goes first for being of its kind; the one whose peer stopped taking
// does, a frame queue first, then an adapter's records.
TEST(TransportFrames, HeldBytesBudgetJudgesFrameQueuesAndAdapterRecordsOnOneClock) {
  int64_t now = 1'300'000;
  HeldBytesBudget budget(1000, [&] { return now; });
  CountedHolder adapterRecords, takenQueue, deafQueue;
  budget.Set(&adapterRecords, 300);
  budget.Set(&takenQueue, 300);
  budget.Set(&deafQueue, 300);
  // Both peers take 50 bytes each 100 ms for 6 s (a held count that stays
  // the same: as much is written again); the deaf queue's socket takes none.
  for (int step = 0; step < 60; ++step) {
    now += 100;
    budget.Set(&adapterRecords, 300, HeldBytesBudget::Kind::kHeldForPeer, 50);
    budget.Set(&takenQueue, 300, HeldBytesBudget::Kind::kHeldForPeer, 50);
  }
  budget.Set(&takenQueue, 450, HeldBytesBudget::Kind::kHeldForPeer, 50);
  EXPECT_EQ(1, deafQueue.sheds);
  EXPECT_EQ(0, adapterRecords.sheds + takenQueue.sheds);
  budget.Remove(&deafQueue);
  // Now the adapter's peer stops acknowledging while the queue's socket
  // still takes.
  for (int step = 0; step < 60; ++step) {
    now += 100;
    budget.Set(&adapterRecords, 300, HeldBytesBudget::Kind::kHeldForPeer, 0);
    budget.Set(&takenQueue, 450, HeldBytesBudget::Kind::kHeldForPeer, 50);
  }
  budget.Set(&takenQueue, 750, HeldBytesBudget::Kind::kHeldForPeer, 50);
  EXPECT_EQ(1, adapterRecords.sheds);
  EXPECT_EQ(0, takenQueue.sheds);
}

// Eight registrations hold a 33 MB list each and acknowledge 51 bytes every
// 20 ms (their sockets took the list at once); beside them a client reads
// its own 33 MB list at 8 MB/s, acknowledging as it reads, and asks for it
// again 0.5 s after each; shed tricklers come back 0.2 s later. The tricklers would need hours for what they hold
// and go first, each time; the reader is never shed.
TEST(TransportFrames, HeldBytesBudgetShedsTricklersBeforeASteadyReader) {
  constexpr uint64_t kList = 33'000'000;
  constexpr uint64_t kReadPerStep = 160'000;  // 8 MB/s in 20 ms steps
  int64_t now = 5'000'000;
  HeldBytesBudget budget(HeldBytesBudget::kProcessLimitBytes, [&] { return now; });
  struct Trickler {
    CountedHolder records, queue;
    uint64_t held = 0;
    int64_t backAt = 0;
  };
  Trickler tricklers[8];
  CountedHolder readerRecords, readerQueue;
  uint64_t readerHeld = 0;
  int64_t readerAsksAt = now + 2000;  // once the tricklers hold theirs
  int lists = 0;
  int shedTricklers = 0;
  for (int step = 0; step < 3000; ++step) {  // 60 s
    now += 20;
    for (Trickler& t : tricklers) {
      if (t.records.sheds + t.queue.sheds > 0) {
        budget.Remove(&t.records);
        budget.Remove(&t.queue);
        t.records.sheds = t.queue.sheds = 0;
        t.held = 0;
        t.backAt = now + 200;
        ++shedTricklers;
      }
      if (t.held == 0 && now >= t.backAt) {
        t.held = kList;
        budget.Set(&t.queue, kList);
        budget.Set(&t.records, kList);
        continue;
      }
      if (t.held == 0) continue;
      budget.Set(&t.queue, 0, HeldBytesBudget::Kind::kHeldForPeer, kList);
      t.held -= 51;
      budget.Set(&t.records, t.held, HeldBytesBudget::Kind::kHeldForPeer, 51);
    }
    if (readerHeld == 0 && now >= readerAsksAt) {
      readerHeld = kList;
      budget.Set(&readerQueue, kList);
      budget.Set(&readerRecords, kList);
    } else if (readerHeld > 0) {
      const uint64_t took = std::min(readerHeld, kReadPerStep);
      readerHeld -= took;
      budget.Set(&readerQueue, readerHeld, HeldBytesBudget::Kind::kHeldForPeer, took);
      budget.Set(&readerRecords, readerHeld, HeldBytesBudget::Kind::kHeldForPeer, took);
      if (readerHeld == 0) {
        ++lists;
        readerAsksAt = now + 500;
      }
    }
    ASSERT_EQ(0, readerRecords.sheds + readerQueue.sheds) << "at step " << step;
  }
  EXPECT_GE(lists, 12);
  EXPECT_GT(shedTricklers, 0);
}

// A binary frame goes out from the body's own buffers: a list written to
// many connections is held once, not copied per write.
TEST(TransportFrames, ABinaryFrameSharesItsBodysBuffers) {
  RefPtr<IDataStream> body = StreamOf(std::string(100000, 'l'));
  std::vector<DataStreamSpan> bodySpans;
  ASSERT_EQ(0, GetDataStreamSpans(body.Get(), &bodySpans));
  std::string head, storage;
  std::vector<DataStreamSpan> pieces;
  ASSERT_EQ(0, GatherBinaryFrame(UUID(1, 2, 3, 4), body.Get(), &head, &storage, &pieces));
  EXPECT_TRUE(storage.empty());
  ASSERT_EQ(bodySpans.size() + 1, pieces.size());
  for (size_t n = 0; n < bodySpans.size(); ++n) EXPECT_EQ(bodySpans[n].data, pieces[n + 1].data);
  std::string joined;
  for (const auto& piece : pieces) joined.append(reinterpret_cast<const char*>(piece.data), piece.size);
  std::string block;
  ASSERT_EQ(0, BuildBinaryFrame(UUID(1, 2, 3, 4), body.Get(), &block));
  EXPECT_EQ(block, joined);
}

}  // namespace
}  // namespace corvane
