// One install's frame operations through the frame target against one
// address, in the order the install sequence calls them (the check, the
// read-through of the new kernel, the delete, the upload), for tests that
// run them inside a network of their own and for the benchmarks:
//   frame_ops ADDRESS [install|check|write|copy] [grow]
// "check" is the check alone, "write" the upload alone, "copy" the
// read-through alone. With "grow", SIGUSR2 makes the process take memory
// without end, so that a test can have it killed for want of memory in
// the middle of an operation. Prints each
// result and how long the check took, one "name=value" per line; exits 0
// when every operation succeeded.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FrameTarget.h"

CFrameTarget theFrame;

namespace {

void Grow(int) {
  constexpr std::size_t kStep = std::size_t{1} << 20;
  while (true) {
    void* more = ::mmap(nullptr, kStep, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (more == MAP_FAILED) std::abort();
    std::memset(more, 1, kStep);
  }
}

}  // namespace

int main(int argc, char** argv) {
  in_addr a{};
  if (argc < 2 || ::inet_pton(AF_INET, argv[1], &a) != 1) {
    std::fprintf(stderr, "usage: frame_ops ADDRESS [install|check|write|copy] [grow]\n");
    return 2;
  }
  unsigned char o[4];
  std::memcpy(o, &a, 4);
  theFrame.SetAddress(o[0], o[1], o[2], o[3]);
  const char* only = argc > 2 ? argv[2] : "install";
  if (argc > 3 && std::strcmp(argv[3], "grow") == 0) {
    struct sigaction grow{};
    grow.sa_handler = Grow;
    ::sigaction(SIGUSR2, &grow, nullptr);
  }
  if (std::strcmp(only, "copy") == 0) return theFrame.NewKernelReadable() ? 0 : 1;
  if (std::strcmp(only, "write") == 0) return theFrame.WriteKernel() == CFrameResults::kWriteDone ? 0 : 1;

  const auto start = std::chrono::steady_clock::now();
  const int check = theFrame.CheckKernel();
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf("check=%d\ncheck_ms=%lld\n", check,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  if (check != CFrameResults::kCheckFound) return 1;
  if (std::strcmp(only, "check") == 0) return 0;
  if (!theFrame.NewKernelReadable()) return 1;
  const int deleted = theFrame.DeleteKernel();
  std::printf("delete=%d\n", deleted);
  const int written = theFrame.WriteKernel();
  std::printf("write=%d\n", written);
  return deleted == CFrameResults::kDeleteDone && written == CFrameResults::kWriteDone ? 0 : 1;
}
