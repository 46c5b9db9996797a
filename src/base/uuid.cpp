#include "base/uuid.h"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace quorvane::uuid {
namespace {

void fill_random(uint8_t* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    const ssize_t n = getrandom(buf + got, len - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without a secure random source no credential or id can be made safely.
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
}

std::string to_text(const std::array<uint8_t, 16>& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

// The 42 bits after the version and variant bits count up within one
// millisecond; each new millisecond starts them at a random value with the
// top bit clear, so they cannot run out within it in practice.
constexpr int kCounterBits = 42;
constexpr uint64_t kCounterMask = (uint64_t{1} << kCounterBits) - 1;

// Row ids are not secrets: their random bits come from a pool the kernel
// fills a few hundred bytes at a time, where a call per id cost a batch of
// 100,000 rows two system calls each.
constexpr size_t kRandomPool = 512;

struct V7Clock {
  std::mutex mutex;
  uint64_t millis = 0;
  uint64_t counter = 0;
  std::array<uint8_t, kRandomPool> pool{};
  size_t used = kRandomPool;

  // Under `mutex`.
  void take(uint8_t* out, size_t len) {
    if (used + len > pool.size()) {
      fill_random(pool.data(), pool.size());
      used = 0;
    }
    std::memcpy(out, pool.data() + used, len);
    used += len;
  }
};

V7Clock& v7_clock() {
  static V7Clock* clock = [] {
    auto* c = new V7Clock();  // never destroyed: ids may be made during exit
    // A forked child must not hand out the parent's next random bits.
    (void)pthread_atfork(nullptr, nullptr, [] { v7_clock().used = kRandomPool; });
    return c;
  }();
  return *clock;
}

}  // namespace

std::string new_v4() {
  std::array<uint8_t, 16> b{};
  fill_random(b.data(), b.size());
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return to_text(b);
}

std::string new_v7() {
  V7Clock& clock = v7_clock();
  std::array<uint8_t, 16> b{};
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  uint64_t millis = now > 0 ? static_cast<uint64_t>(now) : 0;
  uint64_t counter = 0;
  {
    std::lock_guard lock(clock.mutex);
    clock.take(b.data() + 12, 4);
    // A clock set back keeps the last time: the ids must keep growing.
    if (millis <= clock.millis) {
      millis = clock.millis;
      counter = (clock.counter + 1) & kCounterMask;
      if (counter == 0) ++millis;
    } else {
      uint64_t seed = 0;
      clock.take(reinterpret_cast<uint8_t*>(&seed), sizeof seed);
      counter = seed & (kCounterMask >> 1);
    }
    clock.millis = millis;
    clock.counter = counter;
  }
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(millis >> (8 * (5 - i)));
  b[6] = static_cast<uint8_t>(0x70 | ((counter >> 38) & 0x0F));
  b[7] = static_cast<uint8_t>(counter >> 30);
  b[8] = static_cast<uint8_t>(0x80 | ((counter >> 24) & 0x3F));
  b[9] = static_cast<uint8_t>(counter >> 16);
  b[10] = static_cast<uint8_t>(counter >> 8);
  b[11] = static_cast<uint8_t>(counter);
  return to_text(b);
}

bool has_uuid_shape(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace quorvane::uuid
