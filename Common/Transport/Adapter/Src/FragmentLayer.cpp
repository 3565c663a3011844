/*
 * Cuts outgoing messages into kPieceSize records, each [type][last flag][bytes], and joins
 * incoming pieces into growing blocks that are handed up as one stream. Send stops between pieces
 * once the socket generation changes. When a later piece fails on the same socket, it asks the
 * connection to drop that socket. Receive passes other record types through unchanged and keeps
 * blocks_ across calls until a piece flagged last arrives. OnDisconnect clears any partial message
 * and also runs after each message is delivered or dropped.
 */
#include "FragmentLayer.h"

#include <algorithm>

#include "Logger.h"
#include "Result.h"

namespace corvane {

FragmentLayer::FragmentLayer(ILayerConnection* connection, std::unique_ptr<ITransportLayer> below)
    : connection_(connection), below_(std::move(below)) {}

FragmentLayer::~FragmentLayer() = default;

int FragmentLayer::Send(IDataStream* message, int timeoutMs) {
  // With a zero time-out the message goes down whole as one record, without fragment headers.
  if (timeoutMs == 0) return below_->Send(message, timeoutMs);
  uint32_t n = 0;
  int result = message->GetSize(&n);
  if (result < 0) return result;
  const uint64_t generation = connection_->GetSocketGeneration();
  // An empty message runs no iteration, so nothing is sent and the call returns 0.
  for (uint64_t offset = 0; offset < n; offset += kPieceSize) {
    // The socket changed after earlier pieces went out: the rest are not sent, and the call still
    // reports success.
    if (offset > 0 && connection_->GetSocketGeneration() != generation) return 0;
    const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(offset + kPieceSize, n));
    RefPtr<IDataStream> header;
    RefPtr<IDataStream> piece;
    RefPtr<IDataStream> record;
    result = CreateDataStream(header.Receive());
    if (result >= 0) {
      header->WriteUInt8(LayerRecord_Fragment);
      // The flag is set on the piece that reaches n. Example: n = 2*kPieceSize + 1 gives three
      // pieces, and only the third has the flag set.
      header->WriteBool(offset + kPieceSize >= n);
      result = CreateSubStream(message, static_cast<uint32_t>(offset), end, piece.Receive());
    }
    if (result >= 0) result = ConcatenateDataStreams(header.Get(), piece.Get(), record.Receive());
    if (result >= 0) result = below_->Send(record.Get(), timeoutMs);
    if (result < 0) {
      // The peer holds head pieces that no tail will ever follow on this
      // socket; only dropping the socket makes both ends discard them.
      if (offset > 0 && connection_->GetSocketGeneration() == generation) connection_->OnPartialSend();
      return result;
    }
  }
  return 0;
}

int FragmentLayer::Receive(IDataStream** message, ITransport::PostReceiveTask** task) {
  int result = below_->Receive(message, task);
  if (result < 0 || !*message) return result;
  uint8_t type = 0;
  if (!PeekLayerRecordType(*message, &type) || type != LayerRecord_Fragment) return result;

  IDataStream* in = *message;
  bool last = false;
  in->ReadUInt8(&type);
  if (in->ReadBool(&last) < 0) {
    ConsumeLayerRecord(message);
    LOG_SEVERE("fragment without its flag dropped");
    return 0;
  }
  uint32_t position = 0;
  uint32_t size = 0;
  in->GetPosition(&position);
  in->GetSize(&size);
  // The piece's payload, after its type byte and flag.
  const uint32_t bytes = size - position;
  // Nothing is gathered yet, so a single piece flagged last goes up as a substream without
  // copying; OnDisconnect still resets the piece count.
  if (last && blocks_.empty()) {
    // The whole message (whatever empty pieces came before it): up as it came.
    RefPtr<IDataStream> piece;
    result = CreateSubStream(in, position, size, piece.Receive());
    ConsumeLayerRecord(message);
    OnDisconnect();
    if (result < 0) return result;
    *message = piece.Detach();
    return 0;
  }
  // Blocks fill before the next is made, so what they cost is at most one
  // block more than the message bytes they hold.
  if (gatheredBytes_ + bytes > kMaxPendingBytes) {
    // pieces_ + 1 includes the piece being refused.
    LOG_SEVERE("reassembly of more than %llu bytes; %zu pieces dropped",
               static_cast<unsigned long long>(kMaxPendingBytes), pieces_ + 1);
    OnDisconnect();
    ConsumeLayerRecord(message);
    return 0;
  }
  ++pieces_;
  result = Gather(in, bytes);
  ConsumeLayerRecord(message);
  if (result < 0) {
    OnDisconnect();
    return result;
  }
  if (!last) return 0;
  result = Deliver(message);
  // Whether delivery succeeded or failed, the blocks are cleared for the next message.
  OnDisconnect();
  return result;
}

int FragmentLayer::Gather(IDataStream* in, uint32_t bytes) {
  while (bytes > 0) {
    // A new block is added when none exists or the last is full. Capacities run kFirstBlock, then
    // twice that and so on, up to kLargestBlock.
    if (blocks_.empty() || blocks_.back().used == blocks_.back().capacity) {
      const uint32_t capacity =
          blocks_.empty() ? kFirstBlock : std::min<uint32_t>(blocks_.back().capacity * 2, kLargestBlock);
      blocks_.push_back({std::make_unique_for_overwrite<uint8_t[]>(capacity), capacity, 0});
      // pendingBytes_ counts allocated capacity, while gatheredBytes_ counts only the bytes
      // filled.
      pendingBytes_ += capacity;
    }
    Block& block = blocks_.back();
    const uint32_t n = std::min(bytes, block.capacity - block.used);
    const int result = in->Read(block.data.get() + block.used, n);
    if (result < 0) return result;
    block.used += n;
    gatheredBytes_ += n;
    bytes -= n;
  }
  return 0;
}

int FragmentLayer::Deliver(IDataStream** message) {
  RefPtr<IDataStream> whole;
  int result = CreateDataStream(whole.Receive());
  for (size_t i = 0; result >= 0 && i < blocks_.size(); ++i) {
    Block& block = blocks_[i];
    result = whole->AttachBuffer(block.data.get(), block.used);
    // After a successful attach the block gives up its buffer, so the later clear does not free
    // it. Blocks not yet attached when an attach fails keep theirs, and OnDisconnect frees them.
    if (result >= 0) static_cast<void>(block.data.release());
  }
  if (result < 0) return result;
  *message = whole.Detach();
  return 0;
}

int FragmentLayer::OnDisconnect() {
  blocks_.clear();
  pieces_ = 0;
  gatheredBytes_ = 0;
  pendingBytes_ = 0;
  return 0;
}

}  // namespace corvane
