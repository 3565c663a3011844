/*
 * Receives protocol-1 calls made on the discovery service object and forwards them to a
 * TalvenorDiscoveryService. It reads each method's parameters from the request stream and writes
 * any reply to the response stream. It also serializes display lists into enumeration batches. The
 * service pointer is shared state: ExecuteStub reads it under serviceLock_ for the whole call, and
 * DetachService clears it under the write lock, so after detaching, calls fail with
 * Result_NotInitialized. The constructor already sets initialized_, so a later Initialize call is
 * answered Result_AlreadyInitialized.
 */
#include "DiscoveryServiceStubImpl.h"

#include <cstring>
#include <mutex>

#include "CrashLog.h"
#include "DiscoveryService.h"
#include "Logger.h"
#include "Result.h"

namespace corvane::talvenor::server {

namespace {

#define STUB_FUNCTION(name) "corvane::talvenor::server::DiscoveryServiceStubImpl::" name

constexpr uint32_t kUuidBytes = 16;

// Gives the unread bytes left in the stream, or 0 when the position is at or past the size, so the
// subtraction never wraps. If either getter fails, its value stays 0.
uint32_t Remaining(IDataStream* stream) {
  uint32_t size = 0, position = 0;
  stream->GetSize(&size);
  stream->GetPosition(&position);
  return size > position ? size - position : 0;
}

}  // namespace

// Writes list[first] through list[first + count - 1], so the caller must keep first + count within
// the list; first 3 and count 2 writes entries 3 and 4. An extended batch with entries starts with
// the format id and version. Every batch then has the count, each entry's fields (with appData
// when extended) and the last-batch flag.
void WriteDisplayEnumerationBatch(IDataStream* out, bool extended,
                                  const std::vector<IDiscoveryService::DisplayInfo>& list, size_t first, size_t count,
                                  bool last) {
  if (extended && count > 0) {
    out->Write(DisplayEnumerationFormatId, static_cast<uint32_t>(std::strlen(DisplayEnumerationFormatId)));
    out->WriteUInt16(kDisplayEnumerationFormatVersion);
  }
  out->WriteUInt32(static_cast<uint32_t>(count));
  for (size_t i = first; i < first + count; ++i) {
    const IDiscoveryService::DisplayInfo& d = list[i];
    d.id.Serialize(out);
    out->WriteString(d.secondaryName);
    out->WriteString(d.name);
    out->WriteUInt32(d.ipv4);
    out->WriteUInt16(d.port);
    out->WriteUInt32(d.flags);
    if (extended) out->WriteString(d.appData);
  }
  out->WriteBool(last);
}

DiscoveryServiceStubImpl::DiscoveryServiceStubImpl(TalvenorDiscoveryService* service) : service_(service) {
  CRASH_LOG_GUARD(STUB_FUNCTION("DiscoveryServiceStubImpl"), [&] { initialized_ = true; });
}

DiscoveryServiceStubImpl::~DiscoveryServiceStubImpl() {
  CRASH_LOG_GUARD_NOTHROW(STUB_FUNCTION("~DiscoveryServiceStubImpl"), [] {});
}

IRefCount* DiscoveryServiceStubImpl::GetOwner() { return nullptr; }

// The write lock waits until every ExecuteStub holding the read lock has returned, so no call
// reaches the service once this returns.
void DiscoveryServiceStubImpl::DetachService() {
  CheckedWriteLock hold(serviceLock_);
  service_ = nullptr;
}

int DiscoveryServiceStubImpl::GetObjectId(UUID* out) {
  return CRASH_LOG_GUARD(STUB_FUNCTION("GetObjectId"), [&]() -> int {
    if (!initialized_) {
      LOG_RECORD(record, Log_Severe, 0);
      return record.ReturnResult(Result_NotInitialized, "Not initialized.");
    }
    if (out == nullptr) return Result_InvalidPointer;
    *out = DiscoveryServiceStubId;
    return Result_Ok;
  });
}

int DiscoveryServiceStubImpl::Initialize() {
  return CRASH_LOG_GUARD(STUB_FUNCTION("Initialize"), [&]() -> int {
    if (initialized_) {
      LOG_RECORD(record, Log_Severe, 0);
      return record.ReturnResult(Result_AlreadyInitialized, "Already initialized");
    }
    initialized_ = true;
    return Result_Ok;
  });
}

// The IRpc and the third UUID are not used; only the caller id, method and streams reach Dispatch.
int DiscoveryServiceStubImpl::ExecuteStub(IRpc*, UUID callerId, const UUID*, int method, IDataStream* request,
                                          IDataStream* response) {
  return CRASH_LOG_GUARD(STUB_FUNCTION("ExecuteStub"), [&]() -> int {
    // Held for the whole call, so DetachService waits for it.
    CheckedReadLock hold(serviceLock_);
    if (!initialized_ || service_ == nullptr) {
      LOG_RECORD(record, Log_Severe, 0);
      return record.ReturnResult(Result_NotInitialized, "Not initialized.");
    }
    return Dispatch(service_, callerId, method, request, response);
  });
}

int DiscoveryServiceStubImpl::Dispatch(TalvenorDiscoveryService* service, const UUID& callerId, int method,
                                       IDataStream* request, IDataStream* response) {
  LOG_RECORD(record, Log_Severe, 0);
  if (request == nullptr || response == nullptr) return record.ReturnResult(Result_InvalidPointer);
  // Only the four known methods are reported to the service as handled calls; any other method id
  // is skipped here and answered Result_Ok below.
  switch (method) {
    case DiscoveryServiceMethod_AddNotify:
    case DiscoveryServiceMethod_RemoveNotify:
    case DiscoveryServiceMethod_RequestDisplayEnumeration:
    case DiscoveryServiceMethod_UpdateDisplay:
      service->NoteHandledCall(callerId);
      break;
    default:
      break;
  }
  switch (method) {
    case DiscoveryServiceMethod_AddNotify: {
      // A short id would register a connection nobody has.
      UUID callbackConnectionId;
      // With fewer than kUuidBytes (16) bytes left, the request is refused with
      // Result_InvalidArgument before anything is read.
      if (Remaining(request) < kUuidBytes || Failed(callbackConnectionId.Deserialize(request))) {
        return record.ReturnResult(Result_InvalidArgument);
      }
      return record.ReturnResult(service->AddNotify(callerId, callbackConnectionId, DiscoveryServiceStubId));
    }
    case DiscoveryServiceMethod_RemoveNotify:
      service->RemoveNotify(callerId);
      return record.ReturnResult(Result_Ok);
    case DiscoveryServiceMethod_RequestDisplayEnumeration: {
      bool extended = false;
      uint64_t knownStamp = 0;
      // Both fields are optional: a request that ends early asks for a plain list with known stamp
      // 0.
      if (Failed(request->ReadBool(&extended))) extended = false;
      if (Failed(request->ReadUInt64(&knownStamp))) knownStamp = 0;
      uint64_t currentStamp = 0;
      const int result = service->RequestDisplayEnumeration(callerId, extended, knownStamp, &currentStamp);
      // The current stamp goes into the response only when the service call succeeds; a failed
      // call leaves the response empty.
      if (Failed(result)) return record.ReturnResult(result);
      response->WriteUInt64(currentStamp);
      return record.ReturnResult(result);
    }
    case DiscoveryServiceMethod_UpdateDisplay: {
      UUID id;
      std::string name, secondaryName, appData;
      uint32_t ipv4 = 0, flags = 0;
      uint16_t port = 0;
      // The required fields are id, name, secondaryName, ipv4 and port, in that order. Reading
      // stops at the first failure, and that failure is returned.
      int result = Remaining(request) < kUuidBytes ? Result_Fail : id.Deserialize(request);
      if (Succeeded(result)) result = request->ReadString(&name);
      if (Succeeded(result)) result = request->ReadString(&secondaryName);
      if (Succeeded(result)) result = request->ReadUInt32(&ipv4);
      if (Succeeded(result)) result = request->ReadUInt16(&port);
      if (Failed(result)) return record.ReturnResult(result);
      // The trailing fields are optional: a request that ends after port gives flags 1 and an
      // empty appData.
      if (Failed(request->ReadUInt32(&flags))) flags = 1;
      if (Failed(request->ReadString(&appData))) appData.clear();
      return record.ReturnResult(
          service->UpdateDisplay(id, name, secondaryName, &ipv4, port, flags, appData, callerId));
    }
    // Unknown methods are answered Result_Ok and write nothing to the response.
    default:
      return record.ReturnResult(Result_Ok);
  }
}

}  // namespace corvane::talvenor::server
