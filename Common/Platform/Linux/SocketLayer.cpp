/*
 * Linux implementations of the socket layer over the BSD socket calls, poll, ioctl, eventfd and
 * epoll. Most calls retry on EINTR and translate the system's result into 0, -1 or a count,
 * leaving the cause in errno, which LastSocketError reads. Sends pass MSG_NOSIGNAL and socket
 * creation goes through IgnoreBrokenPipeSignal, so a closed peer shows up as EPIPE instead of
 * ending the process. WakeSignal wraps an eventfd whose Handle() can sit in a Poll or EventSet
 * alongside sockets. EventSet hands the kPoll* bits to epoll unchanged, which the static_assert
 * before its methods checks.
 */
#include "SocketLayer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

namespace corvane::platform {

// These checks make the reinterpret_cast from PollEntry to pollfd in Poll valid.
static_assert(sizeof(PollEntry) == sizeof(pollfd));
static_assert(offsetof(PollEntry, fd) == offsetof(pollfd, fd));
static_assert(offsetof(PollEntry, events) == offsetof(pollfd, events));
static_assert(offsetof(PollEntry, revents) == offsetof(pollfd, revents));

// Linux reports POLLRDNORM/POLLWRNORM together with POLLIN/POLLOUT for TCP
// sockets; an eventfd reports only POLLIN, so the plain bits are used.
const int16_t kPollReadable = POLLIN;
const int16_t kPollWritable = POLLOUT;
const int16_t kPollError = POLLERR;
const int16_t kPollHangUp = POLLHUP;
const int16_t kPollInvalid = POLLNVAL;

namespace {

// IOV_MAX on Linux.
constexpr size_t kMaxGatherSlices = 1024;

// The zeroed struct keeps sin_zero at zero. htons stores port 8080 (0x1F90) as the bytes 1F 90.
sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  sa.sin_port = htons(port);
  return sa;
}

// rc is the result of getpeername or getsockname; a non-IPv4 family reports 0 for both address and
// port.
int ReadAddress(int rc, const sockaddr_in& sa, uint32_t* address, uint16_t* port) {
  if (rc != 0) return -1;
  if (address) *address = sa.sin_family == AF_INET ? ntohl(sa.sin_addr.s_addr) : 0;
  if (port) *port = sa.sin_family == AF_INET ? ntohs(sa.sin_port) : 0;
  return 0;
}

}  // namespace

// errno is per thread, so each thread sees its own last error.
int LastSocketError() { return errno; }
void ClearLastSocketError() { errno = 0; }
void SetLastSocketError(int error) { errno = error; }

bool IsWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

bool IsConnectionReset(int error) { return error == ECONNRESET; }

bool WasReset(SocketHandle socket) {
  // A reset closes the connection at once; a peer's FIN leaves it waiting
  // for this side's close.
  tcp_info info{};
  socklen_t length = sizeof(info);
  // Any getsockopt failure also gives false.
  return ::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_CLOSE;
}

bool IsConnectInProgress(int error) {
  // An interrupted non-blocking connect goes on in the background, exactly
  // like one that reported EINPROGRESS.
  return error == EINPROGRESS || error == EINTR || IsWouldBlock(error);
}

// ENOBUFS and ENOMEM, where the kernel lacks memory for a new socket, are grouped with the
// descriptor limits.
bool IsDescriptorExhaustion(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void IgnoreBrokenPipeSignal() {
  static std::once_flag once;
  // call_once installs the handler only once even when several threads create their first sockets
  // together.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

SocketHandle CreateTcpSocket() {
  IgnoreBrokenPipeSignal();
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

int CloseSocket(SocketHandle socket) {
  // A negative handle counts as already closed and is not passed to close.
  if (socket < 0) return 0;
  // Linux releases the descriptor even when close reports EINTR; retrying
  // could close a descriptor another thread has just been given.
  int rc = ::close(socket);
  return (rc == 0 || errno == EINTR) ? 0 : -1;
}

int SetNonBlocking(SocketHandle socket, bool on) {
  int flags = ::fcntl(socket, F_GETFL, 0);
  if (flags < 0) return -1;
  int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  // The second fcntl is skipped when the flag already has the wanted state.
  if (wanted == flags) return 0;
  return ::fcntl(socket, F_SETFL, wanted) == 0 ? 0 : -1;
}

int SetNoDelay(SocketHandle socket, bool on) {
  int value = on ? 1 : 0;
  return ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) == 0 ? 0 : -1;
}

int SetReuseAddress(SocketHandle socket, bool on) {
  int value = on ? 1 : 0;
  return ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value)) == 0 ? 0 : -1;
}

int GetTypeOfService(SocketHandle socket, int* tos) {
  int value = 0;
  socklen_t length = sizeof(value);
  if (::getsockopt(socket, IPPROTO_IP, IP_TOS, &value, &length) != 0) return -1;
  *tos = value;
  return 0;
}

int SetTypeOfService(SocketHandle socket, int tos) {
  return ::setsockopt(socket, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) == 0 ? 0 : -1;
}

bool IsPermissionDenied(int error) { return error == EPERM || error == EACCES; }

int Bind(SocketHandle socket, uint32_t address, uint16_t port) {
  sockaddr_in sa = MakeAddress(address, port);
  return ::bind(socket, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0 ? 0 : -1;
}

int Listen(SocketHandle socket) { return ::listen(socket, SOMAXCONN) == 0 ? 0 : -1; }

int SetAcceptWhenReadable(SocketHandle socket, int seconds) {
  // TCP_DEFER_ACCEPT takes the time-out in seconds.
  return ::setsockopt(socket, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof(seconds)) == 0 ? 0 : -1;
}

SocketHandle Accept(SocketHandle listener, uint32_t* peerAddress, bool nonBlocking) {
  IgnoreBrokenPipeSignal();
  for (;;) {
    sockaddr_in sa;
    socklen_t len = sizeof(sa);
    std::memset(&sa, 0, sizeof(sa));
    // accept4 sets close-on-exec and non-blocking together with creating the descriptor, so no
    // other thread's fork and exec can catch it without close-on-exec.
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&sa), &len, (nonBlocking ? SOCK_NONBLOCK : 0) | SOCK_CLOEXEC);
    if (fd >= 0) {
      if (peerAddress) *peerAddress = sa.sin_family == AF_INET ? ntohl(sa.sin_addr.s_addr) : 0;
      return fd;
    }
    // Only EINTR repeats the accept; EAGAIN on a non-blocking listener, for instance, returns
    // kInvalidSocket.
    if (errno != EINTR) return kInvalidSocket;
  }
}

int Connect(SocketHandle socket, uint32_t address, uint16_t port) {
  sockaddr_in sa = MakeAddress(address, port);
  // Not retried on EINTR: a second connect on the same socket would report
  // EALREADY; the first one goes on in the background.
  return ::connect(socket, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0 ? 0 : -1;
}

int64_t Send(SocketHandle socket, const void* data, size_t size) {
  for (;;) {
    // MSG_NOSIGNAL turns a send to a closed peer into EPIPE instead of SIGPIPE.
    ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL);
    if (n >= 0 || errno != EINTR) return n;
  }
}

int64_t Receive(SocketHandle socket, void* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::recv(socket, buffer, size, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

int Shutdown(SocketHandle socket) { return ::shutdown(socket, SHUT_RDWR) == 0 ? 0 : -1; }

int ShutdownSend(SocketHandle socket) { return ::shutdown(socket, SHUT_WR) == 0 ? 0 : -1; }

int SetResetOnClose(SocketHandle socket) {
  // Linger on with zero seconds makes close send a reset and discard the send queue.
  const linger abort{1, 0};
  return ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort)) == 0 ? 0 : -1;
}

int64_t UnacknowledgedBytes(SocketHandle socket) {
  int queued = 0;
  // On a TCP socket TIOCOUTQ counts bytes in the send queue not yet acknowledged by the peer.
  return ::ioctl(socket, TIOCOUTQ, &queued) == 0 ? queued : -1;
}

int64_t Peek(SocketHandle socket, void* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::recv(socket, buffer, size, MSG_PEEK);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Example: size 100, a signal ends the first recv after 40 bytes; the loop asks for the remaining
// 60 at offset 40. If the stream then ends, 40 is returned.
int64_t ReceiveAll(SocketHandle socket, void* buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::recv(socket, static_cast<char*>(buffer) + got, size - got, MSG_WAITALL);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    // A signal cuts MSG_WAITALL short: the bytes so far stay counted.
    if (n < 0 && errno == EINTR) continue;
    // An error after some bytes have arrived returns the partial count, leaving the error in
    // errno.
    if (n < 0 && got == 0) return -1;
    break;
  }
  return static_cast<int64_t>(got);
}

int64_t ReceiveNow(SocketHandle socket, void* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::recv(socket, buffer, size, MSG_DONTWAIT);
    if (n >= 0 || errno != EINTR) return n;
  }
}

int64_t SendNow(SocketHandle socket, const void* data, size_t size) {
  for (;;) {
    ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Slices beyond the first 1024 are left out of the call; the count returned is meant for
// ConsumeSlices to advance the caller's position.
int64_t SendGatherNow(SocketHandle socket, const SendSlice* slices, size_t count) {
  iovec pieces[kMaxGatherSlices];
  const size_t used = std::min(count, kMaxGatherSlices);
  for (size_t i = 0; i < used; ++i) {
    pieces[i].iov_base = const_cast<void*>(slices[i].data);
    pieces[i].iov_len = slices[i].size;
  }
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = used;
  for (;;) {
    const ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Example: sizes {3, 0, 5}, *next 0, n 4: the first slice gives 3 and is passed, the empty one is
// passed, the third gives 1 and keeps 4 bytes, so *next ends at 2.
void ConsumeSlices(SendSlice* slices, size_t count, size_t* next, uint64_t n) {
  for (; *next < count; ++*next) {
    SendSlice& slice = slices[*next];
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, slice.size));
    slice.data = static_cast<const uint8_t*>(slice.data) + take;
    slice.size -= take;
    n -= take;
    if (slice.size > 0) return;
  }
}

int SetReceiveTimeout(SocketHandle socket, uint32_t timeoutMs) {
  timeval tv;
  // Example: 1500 ms becomes 1 s and 500000 µs; 0 gives a zero timeval, which SO_RCVTIMEO reads as
  // no limit.
  tv.tv_sec = static_cast<time_t>(timeoutMs / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);
  return ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0 ? 0 : -1;
}

namespace {

// Shared by WaitReadable and WaitWritable. A negative time-out goes to poll unchanged (no limit)
// and 0 polls once; for a positive one each retry after EINTR waits only for what is left before
// the fixed deadline.
int WaitFor(SocketHandle socket, short events, int timeoutMs) {
  if (socket < 0) {
    errno = EBADF;
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    pollfd fd{socket, events, 0};
    int wait = timeoutMs;
    if (timeoutMs > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Truncation to whole milliseconds: with 0.9 ms left the final poll waits 0 and just checks.
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    const int rc = ::poll(&fd, 1, wait);
    if (rc > 0) {
      // poll reports a descriptor that is not open as ready with POLLNVAL, so it is turned into an
      // EBADF failure.
      if (fd.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
      }
      return 1;
    }
    if (rc == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

int WaitReadable(SocketHandle socket, int timeoutMs) { return WaitFor(socket, POLLIN, timeoutMs); }
int WaitWritable(SocketHandle socket, int timeoutMs) { return WaitFor(socket, POLLOUT, timeoutMs); }

bool PeerHasClosed(SocketHandle socket) {
  // POLLRDHUP is raised once the peer has shut down its sending side; the zero time-out makes this
  // a check without waiting.
  pollfd fd{socket, POLLRDHUP, 0};
  int rc;
  do {
    rc = ::poll(&fd, 1, 0);
  } while (rc < 0 && errno == EINTR);
  // A poll failure other than EINTR gives false.
  return rc > 0 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

int ResolveIpv4(const std::string& name, uint32_t* address) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  // Only the first entry of the list is used, and the list is freed on both paths.
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) == 0 && list) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
    *address = ntohl(sa->sin_addr.s_addr);
    ::freeaddrinfo(list);
    return 0;
  }
  if (list) ::freeaddrinfo(list);
  hostent entry;
  hostent* found = nullptr;
  int error = 0;
  std::vector<char> scratch(8192);
  // gethostbyname_r returns ERANGE while the scratch buffer is too small; it doubles from 8192
  // bytes until it reaches 1 MiB.
  while (::gethostbyname_r(name.c_str(), &entry, scratch.data(), scratch.size(), &found, &error) == ERANGE &&
         scratch.size() < (1u << 20)) {
    scratch.resize(scratch.size() * 2);
  }
  // An address of any family other than IPv4 counts as a failure.
  if (!found || found->h_addrtype != AF_INET || !found->h_addr_list || !found->h_addr_list[0]) return -1;
  uint32_t raw = 0;
  std::memcpy(&raw, found->h_addr_list[0], sizeof(raw));
  *address = ntohl(raw);
  return 0;
}

int LocalHostName(std::string* name) {
  char buffer[256] = {};
  // Passing one byte less than the zeroed buffer keeps a terminator even if the name is cut.
  if (::gethostname(buffer, sizeof(buffer) - 1) != 0) return -1;
  *name = buffer;
  return 0;
}

int Poll(PollEntry* entries, size_t count, int timeoutMs) {
  auto* fds = reinterpret_cast<pollfd*>(entries);
  for (;;) {
    int rc = ::poll(fds, static_cast<nfds_t>(count), timeoutMs);
    if (rc >= 0) return rc;
    int error = errno;
    // revents is cleared before both the retry and the failure return.
    for (size_t i = 0; i < count; ++i) fds[i].revents = 0;
    // A signal cut the wait short; waiting the full time again at most
    // doubles one wait, which every caller tolerates.
    if (error != EINTR) {
      errno = error;
      return -1;
    }
  }
}

int GetPendingError(SocketHandle socket, int* error) {
  int value = 0;
  socklen_t len = sizeof(value);
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &value, &len) != 0) return -1;
  *error = value;
  return 0;
}

int GetPeerAddress(SocketHandle socket, uint32_t* address, uint16_t* port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof(sa));
  socklen_t len = sizeof(sa);
  return ReadAddress(::getpeername(socket, reinterpret_cast<sockaddr*>(&sa), &len), sa, address, port);
}

int GetLocalAddress(SocketHandle socket, uint32_t* address, uint16_t* port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof(sa));
  socklen_t len = sizeof(sa);
  return ReadAddress(::getsockname(socket, reinterpret_cast<sockaddr*>(&sa), &len), sa, address, port);
}

uint16_t HostToNetwork16(uint16_t value) { return htons(value); }

bool EnsureOpenFileLimit(uint64_t wanted, uint64_t* limit) {
  rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    if (limit) *limit = 0;
    return false;
  }
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= wanted) {
    if (limit) *limit = rl.rlim_cur;
    return true;
  }
  // Example: soft 1024, hard 4096, wanted 10000: target 4096, *limit 4096 and false. With wanted
  // 2000 the target is 2000 and the result true. When setrlimit fails, the old soft limit is
  // reported.
  rlim_t target = (rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= wanted) ? static_cast<rlim_t>(wanted)
                                                                          : rl.rlim_max;
  rlimit raised = rl;
  raised.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl.rlim_cur = target;
  if (limit) *limit = rl.rlim_cur;
  return rl.rlim_cur >= wanted;
}

// EFD_NONBLOCK keeps Signal and Drain from blocking. An eventfd read returns the counter and
// resets it to zero, so one Drain clears any number of Signals.
WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeSignal::~WakeSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeSignal::Signal() {
  if (fd_ < 0) return;
  uint64_t one = 1;
  // A full counter (EAGAIN) is already readable, which is all a wake needs.
  while (::write(fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

void WakeSignal::Drain() {
  if (fd_ < 0) return;
  uint64_t value;
  // On an empty counter the read fails with EAGAIN, which ends the loop.
  while (::read(fd_, &value, sizeof(value)) < 0 && errno == EINTR) {
  }
}

static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT && EPOLLERR == POLLERR && EPOLLHUP == POLLHUP,
              "the poll bits are passed to epoll unchanged");

EventSet::EventSet() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

EventSet::~EventSet() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

int ControlEventSet(int set, int op, int fd, int16_t events, uint64_t key, bool oneShot) {
  epoll_event ev{};
  // Only the readable and writable bits are requested; epoll reports errors and hang-ups whether
  // asked or not. The key comes back unchanged in Wait.
  ev.events = (static_cast<uint16_t>(events) & (EPOLLIN | EPOLLOUT)) | (oneShot ? EPOLLONESHOT : 0u);
  ev.data.u64 = key;
  return ::epoll_ctl(set, op, fd, &ev) == 0 ? 0 : -1;
}

}  // namespace

int EventSet::Add(int fd, int16_t events, uint64_t key, bool oneShot) {
  return ControlEventSet(fd_, EPOLL_CTL_ADD, fd, events, key, oneShot);
}

int EventSet::Modify(int fd, int16_t events, uint64_t key, bool oneShot) {
  return ControlEventSet(fd_, EPOLL_CTL_MOD, fd, events, key, oneShot);
}

int EventSet::Remove(int fd) {
  // A non-null event is passed because Linux kernels before 2.6.9 reject a null one for
  // EPOLL_CTL_DEL.
  epoll_event unused{};
  return ::epoll_ctl(fd_, EPOLL_CTL_DEL, fd, &unused) == 0 ? 0 : -1;
}

int EventSet::Wait(Ready* out, int maxCount, int timeoutMs) {
  constexpr int kBatch = 256;
  epoll_event events[kBatch];
  // At most 256 events per call, kept on the stack; since the set is level-triggered, descriptors
  // still ready are reported again by the next Wait.
  int wanted = maxCount < kBatch ? maxCount : kBatch;
  int n = ::epoll_wait(fd_, events, wanted, timeoutMs);
  if (n < 0) return errno == EINTR ? 0 : -1;
  for (int i = 0; i < n; ++i) {
    out[i].key = events[i].data.u64;
    // Only the four kPoll* bits are kept; other epoll bits are dropped.
    out[i].events = static_cast<int16_t>(events[i].events & (EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP));
  }
  return n;
}

}  // namespace corvane::platform
