/*
 * Marks a socket's outgoing traffic with a DSCP value through a replaceable backend, and saves the
 * socket's prior type-of-service in a QosFlow so CleanupQos can restore it. SetDSCP clears any
 * earlier marking on the flow, applies the traffic class's marking, then the exact value when it
 * fits, and gives the flow a nonzero id. SetBackend swaps the backend atomically and falls back to
 * the socket backend on null.
 */
#include "QosWrapper.h"

#include <atomic>

#include "CrashLog.h"
#include "Logger.h"
#include "Result.h"
#include "SocketLayer.h"
#include "ThreadAnnotations.h"

namespace corvane {

namespace {

class SocketQosBackend final : public IQosBackend {
 public:
  int GetTypeOfService(int socket, int* tos) override {
    // Returns 0 on success, otherwise the platform's last socket error code.
    return platform::GetTypeOfService(socket, tos) == 0 ? 0 : platform::LastSocketError();
  }
  int SetTypeOfService(int socket, int tos) override {
    return platform::SetTypeOfService(socket, tos) == 0 ? 0 : platform::LastSocketError();
  }
};

// A leaf: nothing below it takes a lock but the logger's.
CheckedMutex g_qosLock;
SocketQosBackend g_socketBackend;
std::atomic<IQosBackend*> g_backend{&g_socketBackend};
bool g_initialized GUARDED_BY(g_qosLock) = false;
uint32_t g_lastFlowId GUARDED_BY(g_qosLock) = 0;

// The platform's default marking of each traffic class.
int ClassMarking(uint32_t dscpClass) {
  static constexpr int kMarkings[8] = {0, 8, 40, 40, 40, 40, 56, 56};
  return kMarkings[dscpClass & 7];
}

}  // namespace

int QOSWrapper::Initialize() {
  return CRASH_LOG_GUARD("corvane::QOSWrapper::Initialize", [] {
    CheckedLock guard(g_qosLock);
    g_initialized = true;
    return static_cast<int>(Result_Ok);
  });
}

int QOSWrapper::SetDSCP(int socket, QosFlow& flow, uint32_t dscp) {
  return CRASH_LOG_GUARD("corvane::QOSWrapper::SetDSCP", [&] {
    CheckedLock guard(g_qosLock);
    g_initialized = true;
    // A second marking replaces the first instead of leaking it.
    if (flow.handle || flow.flowId != 0) CleanupQos(flow);
    IQosBackend* backend = g_backend.load();
    // The top three of the six DSCP bits select the class, e.g. dscp 46 gives (46 >> 3) & 7 = 5.
    const uint32_t dscpClass = (dscp >> 3) & 7;
    auto handle = std::make_unique<QosHandle>();
    handle->socket = socket;
    // The old value is read before anything is changed, so the flow can restore it.
    if (backend->GetTypeOfService(socket, &handle->oldTypeOfService) != 0 ||
        backend->SetTypeOfService(socket, ClassMarking(dscpClass) << 2) != 0) {
      return static_cast<int>(Result_ConnectionLost);
    }
    // Above 63 the value does not fit the six DSCP bits: the class marking
    // stays.
    if (dscp <= 63) {
      // The shift places DSCP above the two low bits, e.g. 46 << 2 = 184.
      const int error = backend->SetTypeOfService(socket, static_cast<int>(dscp << 2));
      // Only a permission failure is logged, and the result stays Ok with the class marking in
      // place.
      if (error != 0 && platform::IsPermissionDenied(error)) {
        LOG_WARNING("Could not set precise QoS DSCP Value.  DSCP Prefix value of %d set instead.",
                    static_cast<int>(dscpClass));
      }
    }
    // Wraps past 0 to 1, so a flowId of 0 keeps meaning no flow.
    if (++g_lastFlowId == 0) g_lastFlowId = 1;
    flow.handle = std::move(handle);
    flow.flowId = g_lastFlowId;
    return static_cast<int>(Result_Ok);
  });
}

int QOSWrapper::CleanupQos(QosFlow& flow) {
  return CRASH_LOG_GUARD("corvane::QOSWrapper::CleanupQos", [&] {
    int result = Result_Ok;
    // A failed restore reports Result_Fail, but the flow is still cleared.
    if (flow.handle &&
        g_backend.load()->SetTypeOfService(flow.handle->socket, flow.handle->oldTypeOfService) != 0) {
      result = Result_Fail;
    }
    flow.handle.reset();
    flow.flowId = 0;
    return result;
  });
}

void QOSWrapper::SetBackend(IQosBackend* backend) { g_backend.store(backend ? backend : &g_socketBackend); }

}  // namespace corvane
