// Cuts every data record into pieces of at most 4096 bytes, [1][bool last]
// piece, and joins them again on the receiving side. Control records (time-out
// 0) pass unchanged. Runs under the adapter's monitor.
//
// The pieces of a message of more than one are copied into the layer's own
// blocks as they arrive, so that a held piece pins no received frame and
// costs what it holds (tiny pieces share a block); a message of one piece
// goes up as it came.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "RefCount.h"
#include "TransportLayer.h"

namespace corvane {

class FragmentLayer final : public ITransportLayer {
 public:
  static constexpr uint32_t kPieceSize = 4096;
  // Pending pieces of more message bytes than this are dropped (with a
  // Severe line) rather than held for a message that could never be
  // delivered; what they cost is at most one block more.
  static constexpr uint64_t kMaxPendingBytes = 104857600;
  // The blocks pieces are gathered into: the first of kFirstBlock bytes, each
  // next one twice the last, up to kLargestBlock.
  static constexpr uint32_t kFirstBlock = 4096;
  static constexpr uint32_t kLargestBlock = 64 * 1024;

  // connection is not owned and outlives the layer; below is owned.
  FragmentLayer(ILayerConnection* connection, std::unique_ptr<ITransportLayer> below);
  ~FragmentLayer() override;

  // Stops, returning 0, once the socket generation changes between pieces:
  // the reconnection resent the whole record. A piece that fails after
  // others went out reports a partial send to the connection.
  int Send(IDataStream* message, int timeoutMs) override;
  int Receive(IDataStream** message, ITransport::PostReceiveTask** task) override;
  int OnConnect(const UUID&, const UUID&, bool) override { return 0; }
  // Discards the pieces of a message cut by the socket loss.
  int OnDisconnect() override;

  // What the pieces of the unfinished message cost: the blocks they fill.
  uint64_t PendingBytes() const { return pendingBytes_; }

 private:
  struct Block {
    std::unique_ptr<uint8_t[]> data;
    uint32_t capacity;
    uint32_t used;
  };
  // Copies `bytes` bytes from in's position into the blocks.
  int Gather(IDataStream* in, uint32_t bytes);
  // The gathered message as one stream owning the blocks.
  int Deliver(IDataStream** message);

  ILayerConnection* connection_;
  std::unique_ptr<ITransportLayer> below_;
  std::vector<Block> blocks_;
  // Pieces of the unfinished message taken so far, empty ones included.
  size_t pieces_ = 0;
  // The message bytes gathered, and what the blocks holding them cost.
  uint64_t gatheredBytes_ = 0;
  uint64_t pendingBytes_ = 0;
};

}  // namespace corvane
