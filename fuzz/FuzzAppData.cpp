// Display application data and names from the network: the parsers must
// keep their bounds and the web API's JSON must stay well formed.
#include <rapidjson/document.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "TalvenorDiscoveryAppData.h"
#include "TdsWebHandler.h"

using corvane::talvenor::TagSet;
using corvane::talvenor::TalvenorDiscoveryAppData;
using corvane::talvenor::server::TdsWebHandler;

namespace {
// Failing a property aborts, so the fuzzer reports the current input as a crash.
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string session;
  TalvenorDiscoveryAppData::ParseSessionName(text, &session);
  // The parsed session name must stay within 1024 bytes and contain no ';'.
  Check(session.size() <= 1024 && session.find(';') == std::string::npos);
  TagSet tags;
  TalvenorDiscoveryAppData::ParseTags(text, &tags);
  for (const auto& tag : tags) Check(!tag.name.empty() && tag.name.size() <= 255);
  std::vector<corvane::UUID> synced;
  TalvenorDiscoveryAppData::ParseSyncedDisplays(text, &synced);
  Check(synced.size() <= 1024);

  TdsWebHandler::DisplayInfo display;
  display.name = text;
  display.appData = text;
  // The low bit of the first byte sets or clears flag bit 0x01000000, so both settings get fuzzed;
  // empty input leaves flags at 0.
  display.flags = size > 0 ? 0x01000000u * (data[0] & 1) : 0;
  const std::string json = TdsWebHandler::BuildDiscoverJson({display});
  rapidjson::Document parsed;
  // Iterative parsing keeps the stack flat however deeply the produced JSON nests.
  parsed.Parse<rapidjson::kParseIterativeFlag>(json.data(), json.size());
  Check(!parsed.HasParseError());
  // The decoded name must have exactly as many bytes as the raw input, so every byte has to
  // survive escaping.
  Check(parsed["displays"][0]["name"].GetStringLength() == text.size());
  return 0;
}
