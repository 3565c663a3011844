// The peer's advertised window, from the kernel's own TCP record: the C
// library's copy of that record is older and lacks the field.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#include "SocketLayer.h"

namespace corvane::platform {

int64_t PeerReceiveWindow(SocketHandle socket) {
  tcp_info info{};
  socklen_t length = sizeof(info);
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return -1;
  // An older kernel fills a shorter record without the field.
  if (length < offsetof(tcp_info, tcpi_snd_wnd) + sizeof(info.tcpi_snd_wnd)) return -1;
  return info.tcpi_snd_wnd;
}

}  // namespace corvane::platform
