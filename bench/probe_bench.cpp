// The probes' two performance claims, measured against the local test
// hosts on the system clock:
//
//   probe_bench download <bytes>
//     One download test through the CONNECT proxy. Prints the peak of live
//     C++ heap bytes above what the set-up left (every allocation of the
//     client and the in-process hosts counts) and the process's peak
//     resident size. Run once per size, each in a process of its own: the
//     figures must not grow with the byte count.
//
//   probe_bench latency
//     Latency tests through the SOCKS5 server while the latency host delays
//     its answer by a known amount. The figure must move by exactly that
//     delay: expected = delay + the figure without delay, within
//     2 ms + 2 % of the expected value. Each figure is the smallest of
//     several runs, since a busy machine only ever adds time.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "app/core/probe_clients.h"
#include "app/loop/main_loop.h"
#include "tools/test_hosts/connect_proxy.h"
#include "tools/test_hosts/socks_server.h"
#include "tools/test_hosts/test_hosts.h"

namespace {

std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

void noteAllocation(void* p) {
  if (p == nullptr) return;
  const auto now = liveBytes.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  auto peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
}

void noteRelease(void* p) {
  if (p != nullptr) liveBytes.fetch_sub(malloc_usable_size(p));
}

}  // namespace

// Every C++ allocation of the process goes through these. Kept out of line,
// so the compiler does not see free() meet a pointer from operator new.
[[gnu::noinline]] void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  noteAllocation(p);
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
[[gnu::noinline]] void operator delete(void* p) noexcept {
  noteRelease(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace std::chrono_literals;
using velt::HttpClient;
using velt::loop::MainLoop;

template <typename T>
T runToEnd(MainLoop& loop, velt::asio::awaitable<T> op) {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  velt::asio::co_spawn(loop.executor(), std::move(op), [&](std::exception_ptr e, auto... result) {
    error = e;
    if (!e) value.emplace(std::move(result)...);
    done = true;
  });
  while (!done) loop.iterate(true);
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

// The process's peak resident size in KiB, from /proc.
long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

int download(std::uint64_t bytes) {
  MainLoop loop;
  velt::tools::TestHosts hosts;
  velt::tools::ConnectProxy proxy({.routes = hosts.routes()});
  HttpClient client({.extraTrustPem = hosts.certificates().caPem, .proxy = proxy.choice()});
  // A first download settles the allocator, the TLS contexts and the loop.
  runToEnd(loop, velt::sampleNodeDownload(client, [](double) {}, 1024, 20s));
  while (hosts.openConnections() > 0 || proxy.openConnections() > 0) loop.iterate(true);

  const std::size_t base = liveBytes.load();
  peakBytes.store(base);
  const long residentBefore = peakResidentKiB();
  const double rate = runToEnd(loop, velt::sampleNodeDownload(client, [](double) {}, bytes, 20s));
  std::printf("download %8llu bytes: %7.1f Mbit/s, peak heap above set-up %6.1f KiB, peak resident %ld KiB (%+ld KiB)\n",
              static_cast<unsigned long long>(bytes), rate, static_cast<double>(peakBytes.load() - base) / 1024.0,
              peakResidentKiB(), peakResidentKiB() - residentBefore);
  return 0;
}

int latency() {
  MainLoop loop;
  velt::tools::TestHosts hosts;
  velt::tools::SocksServer socks({.routes = hosts.routes()});
  auto client = velt::createNodeLatencyClient(socks.port(), {.extraTrustPem = hosts.certificates().caPem});
  constexpr int rounds = 11;

  // The figures of `rounds` latency tests with the host's head delayed, in
  // order. Scheduling on a busy machine only ever adds time, so the
  // smallest figure is the one compared.
  auto measure = [&](std::chrono::milliseconds delay) {
    hosts.clearScripts();
    hosts.script("/generate_204", {.status = 204, .headDelay = delay});
    std::vector<long> figures;
    for (int i = 0; i < rounds; ++i) figures.push_back(runToEnd(loop, velt::sampleNodeLatency(*client, 5s)).count());
    std::sort(figures.begin(), figures.end());
    return figures;
  };

  measure(0ms);  // warm-up
  const auto base = measure(0ms);
  std::printf("latency without delay: %ld ms (smallest of %d), median %ld ms\n", base.front(), rounds, base[rounds / 2]);
  bool within = true;
  for (const auto delay : {10ms, 25ms, 50ms, 100ms, 200ms, 400ms}) {
    const auto figures = measure(delay);
    const long figure = figures.front();
    const double expected = static_cast<double>(base.front() + delay.count());
    const double bound = 2.0 + 0.02 * expected;
    const double error = static_cast<double>(figure) - expected;
    const bool ok = std::abs(error) <= bound;
    within = within && ok;
    std::printf("delay %3ld ms: latency %4ld ms (median %4ld), expected %5.0f ms, error %+5.1f ms, bound %4.1f ms  %s\n",
                static_cast<long>(delay.count()), figure, figures[rounds / 2], expected, error, bound,
                ok ? "ok" : "OUTSIDE");
  }
  std::printf("latency figure within 2 ms + 2 %%: %s\n", within ? "yes" : "no");
  return within ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "download" && argc == 3) return download(std::strtoull(argv[2], nullptr, 10));
    if (mode == "latency" && argc == 2) return latency();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "probe_bench: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: probe_bench download <bytes> | probe_bench latency\n");
  return 2;
}
