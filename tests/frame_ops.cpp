// The three frame operations against one address, for tests that run them
// inside a network of their own: prints each result and how long the check
// took, one "name=value" per line.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "FrameTarget.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::strlen(argv[1]) >= sizeof CFrameTarget::m_szAddress) {
    std::fprintf(stderr, "usage: frame_ops ADDRESS\n");
    return 2;
  }
  static CFrameTarget frame;
  std::snprintf(frame.m_szAddress, sizeof frame.m_szAddress, "%s", argv[1]);
  const auto start = std::chrono::steady_clock::now();
  const int check = frame.CheckKernel();
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf("check=%d\ncheck_ms=%lld\n", check,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  if (check != CFrameTarget::kCheckFound) return 0;
  std::printf("delete=%d\n", frame.DeleteKernel());
  std::printf("write=%d\n", frame.WriteKernel());
  return 0;
}
